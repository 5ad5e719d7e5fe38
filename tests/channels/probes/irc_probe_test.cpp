// The IRC settings check and the client under it, against a loopback IRC server that
// registers clients as ircds do: what the client sends, and how each answer of the server
// becomes a pass or the sentence the person reads.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <tuple>

#include "app/async/runtime.h"
#include "app/channels/irc/irc.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/settings_check.h"
#include "tests/support/irc_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace irc;
namespace {

using namespace std::chrono_literals;

ChannelSettings irc_settings(OrderedJson config, std::map<std::string, std::string> secrets = {}) {
  return ChannelSettings{"irc", std::move(config), std::move(secrets)};
}

class IrcCheck : public ::testing::Test {
 protected:
  IrcCheck() { EXPECT_TRUE(add_messenger_probes(state).ok()); }
  ~IrcCheck() override { runtime.shutdown(5s); }

  // The check's sentence, "" when it passed.
  std::string check(ChannelSettings settings) {
    auto done = asio::co_spawn(runtime.executor(), check_channel_settings(state.probes, std::move(settings)),
                               asio::use_future);
    const auto r = done.get();
    return r ? std::string() : r.error().message;
  }
  OrderedJson plain(const test::IrcPeer& peer, std::string nickname = "quon") {
    return {{"server", "127.0.0.1"}, {"port", peer.port()}, {"tls", false}, {"nickname", std::move(nickname)}};
  }

  AsyncRuntime runtime{2, 2};
  ChannelsState state;
};

TEST(IrcLines, NicknamesPortsAndLinesAreReadAsTheServerMeansThem) {
  const std::string spaces = "Enter a nickname without spaces.", controls = "The nickname contains control characters.";
  const std::vector<std::pair<std::string, std::string>> nicknames = {
      {"  quon-bot ", "quon-bot"},
      {"\u3000quon\u00a0", "quon"},
      {"quon bot", spaces},
      {"quon\tbot", spaces},
      {"quon\u2003bot", spaces},
      {"\u2028", spaces},
      {"quon\x01", controls},
      {"quon\rNICK", spaces},  // a line break is white space, and that test comes first
      {"quon\x7f", controls},
      {"quon\u0085bot", spaces},  // NEXT LINE is white space as well as a C1 control
      {"quon\u0090", controls},
      {"quon\u009f", controls},
      {"quon\u00a1", "quon\u00a1"},
  };
  for (const auto& [nickname, expected] : nicknames) {
    auto checked = check_irc_nickname(nickname);
    EXPECT_EQ(checked ? *checked : checked.error().message, expected) << nickname;
  }

  const std::string wrong_port = "Enter a port between 1 and 65535.";
  const std::vector<std::pair<OrderedJson, std::string>> ports = {
      {OrderedJson::object(), wrong_port}, {{{"port", "  "}}, wrong_port}, {{{"port", nullptr}}, wrong_port},
      {{{"port", 7000}}, "7000"},          {{{"port", "+6668"}}, "6668"},    {{{"port", 0}}, wrong_port},
      {{{"port", 65536}}, wrong_port},     {{{"port", 70000}}, wrong_port},  {{{"port", "66x"}}, wrong_port},
      {{{"port", -1}}, wrong_port},
  };
  for (const auto& [config, expected] : ports) {
    auto port = irc_port(irc_settings(config));
    EXPECT_EQ(port ? std::to_string(*port) : port.error().message, expected) << config.dump();
  }

  EXPECT_FALSE(split_irc_tags("PING :x"));
  auto split = split_irc_tags("@account=quon;time=1   :n!u@h PRIVMSG #a :hi");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->tags, "account=quon;time=1");
  EXPECT_EQ(split->rest, ":n!u@h PRIVMSG #a :hi");
  EXPECT_EQ(split_irc_tags("@lonely")->rest, "");

  auto line = irc_parse_line("@a=b :nick!user@host privmsg #chan :hello there :)");
  EXPECT_EQ(line.tags, "a=b");
  EXPECT_EQ(line.prefix, "nick!user@host");
  EXPECT_EQ(line.command, "PRIVMSG");
  EXPECT_EQ(line.params, (std::vector<std::string>{"#chan", "hello there :)"}));
  auto ping = irc_parse_line("ping :abc");
  EXPECT_EQ(ping.command, "PING");
  EXPECT_EQ(ping.params, std::vector<std::string>{"abc"});
  EXPECT_EQ(irc_parse_line(":irc.test 433 * quon :Nickname is already in use").params,
            (std::vector<std::string>{"*", "quon", "Nickname is already in use"}));
}

TEST_F(IrcCheck, AWholeRegistrationPassesAndEndsWithQuit) {
  test::IrcPeer peer;
  EXPECT_EQ(check(irc_settings(plain(peer))), "");
  ASSERT_TRUE(peer.wait_for_close());
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], (std::vector<std::string>{"CAP REQ :account-tag", "NICK quon", "USER quon 0 * :Quonvelli",
                                                   "CAP END", "QUIT :bye"}));
}

// A server that registers a client at its USER line has welcomed it before it reads a later
// CAP request: the request goes first, so the account tag is on all the same.
TEST_F(IrcCheck, TheAccountTagIsOnWithAServerThatRegistersAtUser) {
  for (const bool at_user : {false, true}) {
    SCOPED_TRACE(at_user ? "registers at USER" : "registers after the batch");
    test::IrcPeer peer({.register_at_user = at_user});
    auto done = asio::co_spawn(runtime.executor(),
                               irc_connect({.server = "127.0.0.1", .port = static_cast<std::uint16_t>(peer.port()),
                                            .tls = false, .nickname = "quon"}),
                               asio::use_future);
    auto session = done.get();
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE((*session)->account_tags());
    EXPECT_EQ((*session)->nickname(), "quon");
  }
}

// The server's ACK turns the account tag on when it names the capability in any letter case,
// alone or among others; a NAK leaves it off.
TEST_F(IrcCheck, TheAccountTagIsOnWhenTheAckNamesItInAnyLetterCase) {
  const std::vector<std::tuple<std::string, test::IrcPeerRules, bool>> cases = {
      {"the capability asked for", {}, true},
      {"in capitals among others", {.ack = "multi-prefix ACCOUNT-TAG  away-notify"}, true},
      {"another capability only", {.ack = "account-notify"}, false},
      {"refused", {.refuse_caps = true}, false},
  };
  for (const auto& [name, rules, tagged] : cases) {
    SCOPED_TRACE(name);
    test::IrcPeer peer(rules);
    auto session = asio::co_spawn(runtime.executor(),
                                  irc_connect({.server = "127.0.0.1", .port = static_cast<std::uint16_t>(peer.port()),
                                               .tls = false, .nickname = "quon"}),
                                  asio::use_future)
                       .get();
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ((*session)->account_tags(), tagged);
  }
}

// A server answers each registration its own way; the person reads one sentence for each.
TEST_F(IrcCheck, EachAnswerOfTheServerBecomesAPassOrItsSentence) {
  struct Case {
    std::string name;
    test::IrcPeerRules rules;
    std::map<std::string, std::string> secrets;
    std::string expected;
    std::vector<std::string> sent_in_order;  // among what the client sent, in this order
  };
  const std::string in_use =
      "The IRC server says the nickname quon_1 is already in use. Choose a different nickname in Quonvelli settings.";
  const std::vector<Case> cases = {
      {"server password", {.password = "s3cret"}, {{"password", "s3cret"}}, "", {"PASS s3cret", "NICK quon"}},
      {"password with a space", {.password = "two words"}, {{"password", "two words"}}, "", {"PASS :two words"}},
      {"wrong password", {.password = "s3cret"}, {{"password", "guess"}}, "The IRC server rejected the server password.", {}},
      {"no password", {.password = "s3cret"}, {}, "The IRC server rejected the server password.", {"NICK quon"}},
      {"banned", {.banned = true}, {}, "The IRC server banned this address.", {}},
      {"nickname taken twice", {.taken_nicknames = {"quon", "quon_"}}, {}, "",
       {"CAP REQ :account-tag", "NICK quon", "USER quon 0 * :Quonvelli", "NICK quon_", "NICK quon_1", "QUIT :bye"}},
      {"nickname taken three times", {.taken_nicknames = {"quon", "quon_", "quon_1"}}, {}, in_use, {}},
      {"ping before the welcome", {.ping_first = true}, {}, "", {}},
      {"capabilities refused", {.refuse_caps = true}, {}, "", {}},
      {"closed by the server", {.error_after_nick = "Too many connections from your host"}, {},
       "The IRC server closed the connection: Too many connections from your host", {}},
      {"closed without a word", {.close_at_user = true}, {}, "The IRC server closed the connection.", {}},
      // Only ERROR in capitals ends the registration; another writing is any other line.
      {"a lower-case error", {.before_welcome = "error :only a notice"}, {}, "", {}},
      {"a mixed-case error", {.before_welcome = "Error :only a notice"}, {}, "", {}},
      {"a password holding line breaks", {.password = "s3cret"}, {{"password", std::string("s3\r\ncr\0et", 9)}}, "",
       {"PASS s3cret", "NICK quon"}},
  };
  for (const auto& c : cases) {
    test::IrcPeer peer(c.rules);
    EXPECT_EQ(check(irc_settings(plain(peer), c.secrets)), c.expected) << c.name;
    ASSERT_TRUE(peer.wait_for_close()) << c.name;
    const auto sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1u) << c.name;
    const auto& sent = sessions[0];
    auto at = sent.begin();
    for (const auto& expected : c.sent_in_order) {
      at = std::find(at, sent.end(), expected);
      ASSERT_NE(at, sent.end()) << c.name << ": " << expected;
    }
    if (c.rules.ping_first) {
      EXPECT_NE(std::find(sent.begin(), sent.end(), "PONG :token-7"), sent.end());
    }
    if (c.expected.empty()) {
      EXPECT_EQ(sent.back(), "QUIT :bye") << c.name;
    }
  }
}

TEST_F(IrcCheck, MissingOrWrongSettingsAreSaidBeforeAnyConnection) {
  test::IrcPeer peer;
  const std::vector<std::pair<OrderedJson, std::string>> cases = {
      {{{"nickname", "quon"}}, "Enter the Server."},
      {{{"server", "127.0.0.1"}, {"nickname", "  "}}, "Enter the Nickname."},
      {{{"server", "127.0.0.1"}, {"nickname", "two words"}}, "Enter a nickname without spaces."},
      {{{"server", "127.0.0.1"}, {"nickname", "quon"}, {"port", 70000}}, "Enter a port between 1 and 65535."},
      {{{"server", "127.0.0.1"}, {"nickname", "quon"}, {"tls", false}}, "Enter a port between 1 and 65535."},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(check(irc_settings(config)), expected) << config.dump();
  EXPECT_TRUE(peer.sessions().empty());
}

TEST_F(IrcCheck, ASilentServerOrNoServerEndsTheRegistrationWithItsSentence) {
  test::IrcPeer silent({.silent = true});
  auto session = asio::co_spawn(runtime.executor(),
                                irc_connect({.server = "127.0.0.1", .port = static_cast<std::uint16_t>(silent.port()),
                                             .tls = false, .nickname = "quon", .registration_limit = 200ms}),
                                asio::use_future)
                     .get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "The IRC server did not finish registration within 15 seconds.");

  // A port nobody listens on: taken and let go again.
  asio::io_context io;
  asio::ip::tcp::acceptor free_port(io, {asio::ip::address_v4::loopback(), 0});
  const int port = free_port.local_endpoint().port();
  free_port.close();
  const std::string refused = check(irc_settings({{"server", "127.0.0.1"}, {"port", port}, {"tls", false}, {"nickname", "quon"}}));
  EXPECT_EQ(refused, fmt::format("Could not reach 127.0.0.1:{}: Connection refused", port));
}

// The registration's limit runs from the USER line: a slow TLS handshake before it does not
// eat into the time the server has to welcome the client.
TEST_F(IrcCheck, TheRegistrationLimitStartsOnceUserIsSent) {
  test::TrustedTestCa trusted;
  const auto cert = trusted.issue({"localhost"});
  // Each wait is two thirds of the limit: together they outlast it, each alone does not.
  test::IrcPeer slow({.welcome_delay = 2s}, test::PeerCertificate{cert.cert_pem, cert.key_pem, 2s});
  auto session = asio::co_spawn(runtime.executor(),
                                irc_connect({.server = "localhost", .port = static_cast<std::uint16_t>(slow.port()),
                                             .tls = true, .nickname = "quon", .registration_limit = 3s}),
                                asio::use_future)
                     .get();
  EXPECT_TRUE(session) << session.error().message;
}

TEST_F(IrcCheck, OverTlsTheServersCertificateMustBeTrustedAndNameTheServer) {
  test::TrustedTestCa trusted;

  const auto cert = trusted.issue({"localhost"});
  test::IrcPeer good({}, test::PeerCertificate{cert.cert_pem, cert.key_pem});
  EXPECT_EQ(check(irc_settings({{"server", "localhost"}, {"port", good.port()}, {"nickname", "quon"}})), "");
  ASSERT_TRUE(good.wait_for_close());
  ASSERT_FALSE(good.sessions().empty());
  EXPECT_EQ(good.sessions()[0].back(), "QUIT :bye");

  // Issued by an authority nobody trusts, or for another name: refused before a line is sent.
  test::TestCa stranger("Somebody Else");
  const auto untrusted = stranger.issue({"localhost"});
  const auto other_name = trusted.issue({"irc.example.net"});
  for (const auto& c : {untrusted, other_name}) {
    test::IrcPeer bad({}, test::PeerCertificate{c.cert_pem, c.key_pem});
    const std::string sentence = check(irc_settings({{"server", "localhost"}, {"port", bad.port()}, {"nickname", "quon"}}));
    // The server was reached: its certificate is what failed.
    EXPECT_TRUE(sentence.starts_with("TLS handshake with localhost failed: ")) << sentence;
    EXPECT_NE(sentence.find("certificate verify failed"), std::string::npos) << sentence;
    ASSERT_TRUE(bad.wait_for_close());
    for (const auto& s : bad.sessions()) EXPECT_TRUE(s.empty());
  }
  // A server no certificate can name is refused before a connection is made.
  EXPECT_EQ(check(irc_settings({{"server", "irc server"}, {"port", good.port()}, {"nickname", "quon"}})),
            "irc server is not a valid TLS server name.");
}

}  // namespace
}  // namespace qv::channels
