// The settings check on save through the real quonvelli binary over the IPC, each service a
// loopback peer at the address the draft gives: a Photon sidecar that takes only POST, a
// Nextcloud server without Talk, and servers that take the connection and then say nothing
// (no WebSocket upgrade for SimpleX, no TLS handshake for e-mail), whose saves end at their
// checks' limits with the checks' own sentences.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/core/json.h"
#include "tests/support/line_server.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json draft(std::string provider, Json config, Json secrets) {
  return Json{{"provider", std::move(provider)}, {"name", "Checked"}, {"companionId", "quon"}, {"enabled", false},
              {"config", std::move(config)}, {"secrets", std::move(secrets)}};
}

// The save's refusal, "" when it was saved.
std::string refusal(const Json& answer) {
  if (!answer.is_object()) return "no answer in time";
  if (answer.contains("ok")) return "";
  return answer.value("error", "no sentence: " + answer.dump());
}

test::RawReply json_reply(int status, std::string body) {
  return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

class SaveChecksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program.started());
    settings = program.connect("settings");
    ASSERT_TRUE(settings);
  }
  std::string save(Json d) { return refusal(settings->call("channel_save", {{"draft", std::move(d)}}, 30s)); }

  test::ProgramHome home;
  test::RunningProgram program{home};
  std::unique_ptr<test::WsClient> settings;
};

TEST_F(SaveChecksEndToEnd, ThePhotonCheckPostsTheSidecarsHealthCall) {
  // A sidecar as its protocol says: POST only, the token in its header, a JSON body.
  test::RawHttpServer sidecar([](const test::RawRequest& r) {
    if (r.method != "POST") return test::RawReply::text(405, "use POST");
    if (r.header("x-dozize-sidecar-token") != "side-token") return json_reply(401, R"({"ok":false})");
    if (r.body != "{}") return json_reply(400, R"({"ok":false,"error":"no body"})");
    return json_reply(200, R"({"ok":true})");
  });
  const Json config{{"url", sidecar.url("")}};
  EXPECT_EQ(save(draft("photon", config, {{"token", "wrong"}})), "The Photon sidecar rejected this token.");
  EXPECT_EQ(save(draft("photon", config, {{"token", "side-token"}})), "");
  for (const auto& r : sidecar.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/healthz");
  }
  EXPECT_EQ(sidecar.requests().size(), 2u);
}

TEST_F(SaveChecksEndToEnd, ANextcloudServerWithoutTalkIsNamed) {
  test::RawHttpServer server([](const test::RawRequest& r) {
    if (r.target == "/ocs/v2.php/cloud/user?format=json") return json_reply(200, R"({"ocs":{"data":{"id":"quonbot"}}})");
    return json_reply(404, R"({"ocs":{"meta":{"status":"failure"}}})");
  });
  EXPECT_EQ(save(draft("nextcloud-talk", {{"url", server.url("")}, {"username", "quonbot"}}, {{"app_password", "pw"}})),
            "Nextcloud Talk is not installed on this server.");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/ocs/v2.php/apps/spreed/api/v4/room");
}

TEST_F(SaveChecksEndToEnd, ServersThatTakeTheConnectionAndSayNothingEndTheSaveAtItsLimit) {
  test::SilentPeer simplex_cli, mail_server;
  const Json simplex = draft("simplex", {{"ws_url", "ws://127.0.0.1:" + std::to_string(simplex_cli.port())}}, Json::object());
  const Json mail = draft("email",
                          {{"address", "quon@example.com"}, {"imap_host", "127.0.0.1"}, {"imap_port", mail_server.port()},
                           {"smtp_host", "127.0.0.1"}, {"smtp_port", 587}},
                          {{"password", "secret"}});
  // Both at once: the one waiting does not hold the other, nor the commands after them.
  const auto started = Clock::now();
  const long long simplex_save = settings->send("channel_save", {{"draft", simplex}});
  const long long mail_save = settings->send("channel_save", {{"draft", mail}});
  EXPECT_TRUE(settings->call("channel_list").contains("ok"));
  EXPECT_LT(Clock::now() - started, 5s);

  EXPECT_EQ(refusal(settings->answer(simplex_save, 40s)),
            "The SimpleX CLI did not answer within 10 seconds. Check that simplex-chat is running with -p 5225.");
  const auto simplex_took = Clock::now() - started;
  EXPECT_EQ(refusal(settings->answer(mail_save, 40s)), "The email server did not answer within 15 seconds.");
  const auto mail_took = Clock::now() - started;
  EXPECT_GE(simplex_took, 9s);
  EXPECT_LT(simplex_took, 20s);
  EXPECT_GE(mail_took, 14s);
  EXPECT_LT(mail_took, 25s);
  // The upgrade was asked for and never answered; the mail client waited for a handshake.
  ASSERT_EQ(simplex_cli.sessions().size(), 1u);
  ASSERT_FALSE(simplex_cli.sessions()[0].empty());
  EXPECT_EQ(simplex_cli.sessions()[0][0], "GET / HTTP/1.1");
  EXPECT_EQ(mail_server.sessions().size(), 1u);
  // Nothing was saved.
  EXPECT_EQ(settings->call("channel_list")["ok"].size(), 0u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A NAS with its own certificate is reached through the proxy the environment names, like
// every other address: the proxy is asked to connect to the NAS (and here refuses).
TEST(SaveChecksThroughAProxy, ASelfSignedNasIsReachedThroughTheSystemProxy) {
  test::RawHttpServer proxy([](const test::RawRequest&) { return test::RawReply::text(502, "no tunnel"); });
  const std::string at = proxy.url("");
  test::ProgramHome home;
  test::RunningProgram program(home, {"HTTPS_PROXY=" + at, "https_proxy=" + at, "NO_PROXY=", "no_proxy="});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  for (const bool self_signed : {true, false}) {
    SCOPED_TRACE(self_signed ? "the NAS certificate accepted" : "the certificate checked");
    const std::size_t before = proxy.requests().size();
    const Json answer = settings->call(
        "channel_save",
        {{"draft", draft("synology-chat", {{"self_signed", self_signed}},
                         {{"token", "out-token"},
                          {"incoming_url", "https://nas.example:5001/webapi/entry.cgi?api=SYNO.Chat.External&"
                                           "method=chatbot&version=2&token=%22t%22"}})}},
        30s);
    EXPECT_EQ(refusal(answer),
              "Could not reach the Synology NAS. Check the incoming URL, and the certificate toggle for a self-signed NAS.");
    const auto asked = proxy.requests();
    ASSERT_EQ(asked.size(), before + 1) << "the check went around the proxy";
    EXPECT_EQ(asked.back().method, "CONNECT");
    EXPECT_EQ(asked.back().target, "nas.example:5001");
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
