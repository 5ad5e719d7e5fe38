// A WhatsApp Cloud connection through the real quonvelli binary: saved from Settings over the
// IPC (the save checks the number at Meta), verified by Meta's GET, and answering a signed
// message from a person paired from Settings, the reply posted to Meta's messages endpoint.
// Meta's Graph API is a loopback peer the program is pointed at with QUONVELLI_WHATSAPP_CLOUD_URL.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/digest.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A real program process is driven from outside, with `Meta` standing in for the Graph API and a
// fake model provider giving a fixed answer. The home is seeded before the program starts, then
// the connection is saved, verified by GET, and sent signed messages on its hook. A message from
// an unknown sender leads to a pairing code, approval unlocks the model's answer, and `Meta`
// collects the texts the program sends. The steps build on each other, so their order matters.
constexpr std::string_view kAna = "351912345678";
constexpr std::string_view kAppSecret = "meta-app-secret";

struct Meta {
  // The handler locks `mu` and fills the vectors, so `server` is declared after them: they exist
  // before it starts to answer and outlast it at the end.
  Meta()
      : server([this](const test::RawRequest& r) {
          std::lock_guard lock(mu);
          if (r.method == "GET") {
            checks.push_back(r.target);
            return test::RawReply::text(200, R"({"display_phone_number":"+351 900"})");
          }
          const Json body = Json::parse(r.body, nullptr, false);
          // A text counts only when it carries the saved access token, yet the answer is 200
          // either way. A reply sent with the wrong token therefore shows up as a text that never
          // arrives in `sent`.
          if (body.value("type", "") == "text" && r.header("authorization") == "Bearer meta-token")
            texts.push_back(body["text"]["body"].get<std::string>());
          return test::RawReply::text(200, R"({"messages":[{"id":"wamid.out"}]})");
        }) {}
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::mutex mu;
  std::vector<std::string> checks, texts;
  test::RawHttpServer server;
};

// The phone number id matches the one in the saved draft, tying the message to that connection.
// The timestamp is the current time in seconds, written as a string.
Json notification(std::string id, std::string text) {
  const Json message = {{"from", std::string(kAna)}, {"id", id}, {"timestamp", std::to_string(std::time(nullptr))},
                        {"type", "text"}, {"text", {{"body", text}}}};
  const Json value = {{"metadata", {{"phone_number_id", "1098765"}}},
                      {"contacts", Json::array({{{"wa_id", std::string(kAna)}, {"profile", {{"name", "Ana"}}}}})},
                      {"messages", Json::array({message})}};
  return {{"object", "whatsapp_business_account"},
          {"entry", Json::array({{{"changes", Json::array({{{"field", "messages"}, {"value", value}}})}}})}};
}

TEST(WhatsAppCloudEndToEnd, ASavedConnectionIsVerifiedByMetaAndAnswersAPairedPerson) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Olá from Quon."); });
  Meta meta;
  test::ProgramHome home;
  ASSERT_TRUE(test::seed_loopback_companion(home, peer.base_url()));
  // The port is chosen before the start because it is written into the home, and the hook address
  // below is built from the same number.
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_web_chat(home, "cccccccccccccccccccccccccccccccc", "00112233445566778899aabbccddeeff", port));
  test::RunningProgram program(home, {"QUONVELLI_WHATSAPP_CLOUD_URL=" + meta.server.url("/v24.0")});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const Json draft = {{"provider", "whatsapp-cloud"},
                      {"name", "Shop number"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"phone_number_id", "1098765"}, {"public_url", "https://shop.example"}}},
                      {"secrets", {{"access_token", "meta-token"}, {"app_secret", std::string(kAppSecret)},
                                   {"verify_token", "verify-me"}}}};
  auto saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  const std::string shown = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_TRUE(shown.starts_with("https://shop.example/hooks/")) << shown;
  // Meta calls the public address, which a tunnel leads to the inbound server here.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + shown.substr(20);
  {
    // The save has already made its check by now, so the list can be read without waiting. The
    // block releases the lock before further calls need the handler.
    std::lock_guard lock(meta.mu);
    ASSERT_FALSE(meta.checks.empty());
    EXPECT_EQ(meta.checks[0], "/v24.0/1098765?fields=display_phone_number");
  }

  AsyncRuntime runtime{1, 1};
  http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
  auto call = [&](std::string method, std::string url, std::string body, std::vector<http::HttpHeader> headers) {
    http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = 30s;
    // The coroutine runs on the runtime's own threads, so the test thread can block here until the
    // answer is in.
    return asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
  };
  // The verify token equals the one in the draft, and the challenge has to come back as the bare
  // body, 77.
  auto verified = call("GET", endpoint + "?hub.mode=subscribe&hub.verify_token=verify-me&hub.challenge=77", "", {});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->body, "77");
  auto deliver = [&](std::string message_id, std::string text, std::string secret = std::string(kAppSecret)) {
    // The body is dumped once, and that same string is both signed and sent, because the signature
    // covers the exact bytes.
    const std::string body = notification(std::move(message_id), std::move(text)).dump();
    auto answer = call("POST", endpoint, body, {{"X-Hub-Signature-256", "sha256=" + channels::hmac_sha256_hex(secret, body)}});
    return answer.ok() ? answer->status : 0;
  };
  // The signature is well formed but made with another secret, so a 401 here means the digest
  // itself was compared.
  EXPECT_EQ(deliver("wamid.forged", "Hello", "not the app secret"), 401);

  // A stranger is asked to wait for the owner's approval, on WhatsApp.
  EXPECT_EQ(deliver("wamid.1", "Hello Quon"), 200);
  std::string code;
  ASSERT_TRUE(test::eventually([&] {
    auto pairings = settings->call("channel_pairings");
    // Matching on both connection and sender picks out this person's request. `code` stays empty
    // until it appears, which keeps the wait going.
    for (const auto& p : pairings.value("ok", Json::array()))
      if (p["connectionId"] == id && p["senderId"] == kAna) code = p["code"];
    return !code.empty();
  }, 30s));
  ASSERT_TRUE(test::eventually([&] { return !meta.sent().empty(); }, 30s));
  EXPECT_NE(meta.sent().at(0).find(code), std::string::npos) << meta.sent().at(0);
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));

  // A fresh id is needed, since wamid.1 was already used up by the pairing request. The first text
  // sent was the pairing message, so the model's answer is the second.
  EXPECT_EQ(deliver("wamid.2", "Now, hello Quon"), 200);
  ASSERT_TRUE(test::eventually([&] { return meta.sent().size() >= 2; }, 60s));
  EXPECT_EQ(meta.sent().back(), "Olá from Quon.");
  // Meta's retry of the same message is not answered again.
  EXPECT_EQ(deliver("wamid.2", "Now, hello Quon"), 200);
  // An answer that must not come cannot be waited for, so the test allows half a second for a
  // wrong one, which would make a third text.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(meta.sent().size(), 2u);
  runtime.shutdown(5s);
}

}  // namespace
}  // namespace qv
