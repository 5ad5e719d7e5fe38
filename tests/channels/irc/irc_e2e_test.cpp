// Through the real quonvelli binary against a real ngircd: an IRC connection saved from
// Settings is checked by registering with the server (a wrong server password refused on
// save), joins its channel, pairs a new person with a code the Settings window approves, and
// then answers the person's line addressed to it in the channel; back from another host, with
// the same nick and user name, they are asked to pair again. On InspIRCd with services, which registers a client at its USER line, a
// person is known by their NickServ account.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/core/json.h"
#include "tests/channels/irc/ircd.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/irc_peer.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReply = "Hello from Quon on IRC.";

std::string program_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json listed(test::WsClient& settings, const std::string& id) {
  const Json listing = settings.call("channel_list");
  for (const auto& c : listing.value("ok", Json::array()))
    if (c["id"] == id) return c;
  return Json();
}

// A server that answers over TLS with a certificate nobody vouches for was reached: the save
// is refused with the handshake's sentence, not as a server that could not be reached.
TEST(IrcEndToEnd, ASaveOverTlsToAnUntrustedCertificateNamesTheHandshake) {
  test::TestCa stranger("Somebody Else");
  const auto cert = stranger.issue({"localhost"});
  test::IrcPeer server({}, test::PeerCertificate{cert.cert_pem, cert.key_pem});
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const Json draft{{"provider", "irc"}, {"name", "Test network"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"server", "localhost"}, {"port", server.port()}, {"tls", true}, {"nickname", "quon"}}}};
  const Json refused = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const std::string error = refused["error"];
  EXPECT_TRUE(error.starts_with("TLS handshake with localhost failed: ")) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

TEST(IrcEndToEnd, ASavedConnectionJoinsItsChannelAndAnswersAnApprovedPerson) {
  test::Ngircd server({.password = "s3cret"});
  ASSERT_NE(server.port(), 0) << server.log();
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  Json draft{{"provider", "irc"}, {"name", "Test network"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"server", "127.0.0.1"}, {"port", server.port()}, {"tls", false}, {"nickname", "quon"},
                         {"channels", "#room"}}},
             {"secrets", {{"password", "guess"}}}};
  const Json refused = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("The IRC server closed the connection: Access denied: Bad password?"),
            std::string::npos) << refused.dump();

  draft["secrets"]["password"] = "s3cret";
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*settings, id), "Connected"); }, 30s))
      << listed(*settings, id).dump() << program_log(home);

  test::IrcUser ana(server.port(), "ana", "s3cret");
  ASSERT_TRUE(ana.registered());
  ana.send("JOIN #room");
  ASSERT_TRUE(ana.wait_for(" 366 ").has_value());
  // ngircd paces a new client's commands, so the bot's JOIN may come after Ana's.
  ASSERT_TRUE(test::eventually([&] {
    ana.send("NAMES #room");
    const auto names = ana.wait_for(" 353 ", 1s);
    return names && names->find("quon") != std::string::npos;
  }, 15s));
  ana.send("PRIVMSG #room :quon: hello");
  const auto pairing = ana.wait_for("PRIVMSG #room :");
  ASSERT_TRUE(pairing.has_value()) << program_log(home);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(*pairing, code, std::regex("code ([A-Z2-9]{8})"))) << *pairing;
  const Json decided = settings->call("channel_pairing_decide", {{"code", code[1].str()}, {"approve", true}});
  ASSERT_TRUE(decided.contains("ok")) << decided.dump();

  ana.send("PRIVMSG #room :quon: hello again");
  const auto answer = ana.wait_for("PRIVMSG #room :" + std::string(kReply), 60s);
  ASSERT_TRUE(answer.has_value()) << program_log(home);
  EXPECT_TRUE(answer->starts_with(":quon!"));

  // Back from another address, so another host: the nick and user name alone, which any client
  // may send, do not make them the person who was approved.
  ana.send("QUIT :moving");
  ASSERT_TRUE(ana.wait_for("ERROR").has_value());
  test::IrcUser moved(server.port(), "ana", "s3cret", 0x7f000002);
  ASSERT_TRUE(moved.registered());
  moved.send("JOIN #room");
  ASSERT_TRUE(moved.wait_for(" 366 ").has_value());
  moved.send("PRIVMSG #room :quon: hello from the laptop");
  const auto seen = moved.wait_for("PRIVMSG #room :", 60s);
  ASSERT_TRUE(seen.has_value()) << program_log(home);
  EXPECT_TRUE(std::regex_search(*seen, code, std::regex("code ([A-Z2-9]{8})"))) << *seen;
  EXPECT_EQ(seen->find(std::string(kReply)), std::string::npos) << *seen;
  const Json pending = settings->call("channel_pairings");
  EXPECT_EQ(pending.value("ok", Json::array()).size(), 1u) << pending.dump();
}

// InspIRCd here has no ident or host lookups, so it registers a client as soon as it has NICK
// and USER: the account tag is only on when it was asked for before them.
TEST(IrcEndToEnd, APersonPairedByTheirServicesAccountIsAnsweredAsTheOwner) {
  test::InspircdWithServices network;
  ASSERT_TRUE(network.port() != 0 && network.services_linked()) << network.log();
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  test::IrcUser ana(network.port(), "ana");
  ASSERT_TRUE(ana.registered());
  ana.send("PRIVMSG NickServ :REGISTER ana-pass ana@example.org");
  ASSERT_TRUE(ana.wait_for("registered").has_value()) << network.log();

  Json draft{{"provider", "irc"}, {"name", "Services network"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"server", "127.0.0.1"}, {"port", network.port()}, {"tls", false}, {"nickname", "quon"}}}};
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*settings, id), "Connected"); }, 30s))
      << listed(*settings, id).dump() << program_log(home);

  // Ana speaks from her account, Cid from his nick, user and host: both approved as the owner.
  test::IrcUser cid(network.port(), "cid");
  ASSERT_TRUE(cid.registered());
  for (test::IrcUser* person : {&ana, &cid}) {
    const std::string nick = person == &ana ? "ana" : "cid";
    person->send("PRIVMSG quon :hello");
    const auto pairing = person->wait_for("PRIVMSG " + nick + " :", 30s);
    ASSERT_TRUE(pairing.has_value()) << program_log(home);
    std::smatch code;
    ASSERT_TRUE(std::regex_search(*pairing, code, std::regex("code ([A-Z2-9]{8})"))) << *pairing;
    const Json decided =
        settings->call("channel_pairing_decide", {{"code", code[1].str()}, {"approve", true}, {"role", "owner"}});
    ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  }
  std::set<std::string> ids;
  const Json senders = settings->call("channel_senders");
  for (const auto& sender : senders.value("ok", Json::array())) ids.insert(sender.value("senderId", ""));
  EXPECT_EQ(ids, (std::set<std::string>{"account:ana", "cid!cid@127.0.0.1"}));

  for (test::IrcUser* person : {&ana, &cid}) {
    const std::string nick = person == &ana ? "ana" : "cid";
    person->send("PRIVMSG quon :hello again");
    ASSERT_TRUE(person->wait_for("PRIVMSG " + nick + " :" + std::string(kReply), 60s).has_value()) << program_log(home);
  }
  EXPECT_EQ(program_log(home).find("without proof of sender"), std::string::npos) << program_log(home);
}

}  // namespace
}  // namespace qv
