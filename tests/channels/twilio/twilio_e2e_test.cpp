// SMS and voice-call connections through the real quonvelli binary, Twilio's REST API a
// scripted loopback peer the program is pointed at with QUONVELLI_TWILIO_URL: both saved
// from Settings over the IPC (the save checks the account and its number), each pointing the
// number's webhook at the program; a stranger's text is answered with a pairing code, the
// owner approves it over the IPC and the next text gets the companion's reply by SMS, woken
// by Twilio's signed call; a caller is greeted and the companion's answer is spoken.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/twilio_peer.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAna = "+15552223333";

std::string rfc2822_now(int ahead) {
  const std::time_t t = std::time(nullptr) + ahead;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

// The connection's listed endpoint once its status is `status`.
std::string wait_for_status(test::WsClient& settings, const std::string& id, std::string_view status) {
  std::string endpoint;
  Json listing;
  const bool shown = test::eventually([&] {
    listing = settings.call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == id && test::channel_status_is(c, status) && c["endpoint"].is_string()) endpoint = c["endpoint"];
    return !endpoint.empty();
  }, 30s);
  if (!shown) ADD_FAILURE() << id << " never showed " << status << ": " << listing.dump();
  return endpoint;
}

std::string pairing_code(test::WsClient& settings, const std::string& id, std::string_view sender) {
  std::string code;
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& p : settings.call("channel_pairings").value("ok", Json::array()))
      if (p["connectionId"] == id && p["senderId"] == sender) code = p["code"];
    return !code.empty();
  }, 30s));
  return code;
}

Json draft(std::string provider, std::string name) {
  return {{"provider", provider},
          {"name", name},
          {"companionId", "quon"},
          {"enabled", true},
          {"config", {{"account_sid", std::string(test::kTwilioSid)},
                      {"number", std::string(test::kTwilioNumber)},
                      {"public_url", "https://tunnel.example"}}},
          {"secrets", {{"auth_token", std::string(test::kTwilioToken)}}}};
}

TEST(TwilioEndToEnd, TextsAndCallsReachTheCompanionThroughTheSavedConnections) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello from Quon."); });
  test::TwilioPeer twilio;
  test::ProgramHome home;
  ASSERT_TRUE(test::seed_loopback_companion(home, model.base_url()));
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_web_chat(home, "cccccccccccccccccccccccccccccccc", "00112233445566778899aabbccddeeff", port));
  test::RunningProgram program(home, {"QUONVELLI_TWILIO_URL=" + twilio.base()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  auto saved = settings->call("channel_save", {{"draft", draft("sms", "Shop texts")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string sms = saved["ok"]["id"];
  const std::string hook = wait_for_status(*settings, sms, "Connected · Twilio calls this computer for each text");
  ASSERT_TRUE(hook.starts_with("https://tunnel.example/hooks/" + sms + "/")) << hook;
  auto registered = twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].form, (test::FormPairs{{"SmsUrl", hook}, {"SmsMethod", "POST"}}));
  ASSERT_TRUE(test::eventually([&] { return !twilio.calls_to("GET", "/Messages.json").empty(); }, 30s));

  AsyncRuntime runtime{1, 1};
  http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
  // Twilio calls the public address, which a tunnel leads to the inbound server here.
  auto post = [&](const std::string& url, const test::FormPairs& fields) {
    const auto form = test::twilio_signed_form(url, fields);
    http::HttpRequest request{.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(port) + url.substr(22)};
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Twilio-Signature", form.signature}};
    request.body = form.body;
    request.total_timeout = 30s;
    auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    return answer.ok() ? std::to_string(answer->status) + " " + answer->body : std::string("unreachable");
  };
  const std::string empty_twiml = R"(200 <?xml version="1.0" encoding="UTF-8"?><Response></Response>)";

  // A stranger's text is answered with a pairing code that the owner approves in Settings.
  twilio.add_message("SM1", std::string(kAna), "Hello Quon", rfc2822_now(1));
  EXPECT_EQ(post(hook, {{"MessageSid", "SM1"}, {"From", std::string(kAna)}, {"Body", "Hello Quon"}}), empty_twiml);
  const std::string code = pairing_code(*settings, sms, kAna);
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(test::eventually([&] { return !twilio.sent().empty(); }, 30s));
  EXPECT_EQ(twilio.sent()[0].first, kAna);
  EXPECT_NE(twilio.sent()[0].second.find(code), std::string::npos) << twilio.sent()[0].second;
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));

  twilio.add_message("SM2", std::string(kAna), "What do you sell?", rfc2822_now(2));
  EXPECT_EQ(post(hook, {{"MessageSid", "SM2"}, {"From", std::string(kAna)}, {"Body", "What do you sell?"}}), empty_twiml);
  ASSERT_TRUE(test::eventually([&] { return twilio.sent().size() >= 2; }, 60s));
  EXPECT_EQ(twilio.sent()[1], (std::pair<std::string, std::string>{std::string(kAna), "Hello from Quon."}));

  // A call: the number's voice webhook is pointed here, the stranger hears the code, and
  // once approved is greeted and hears the companion.
  saved = settings->call("channel_save", {{"draft", draft("voice-call", "Shop phone")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string voice = saved["ok"]["id"];
  const std::string voice_hook = wait_for_status(*settings, voice, "Listening · calls to +15550001111 ring here");
  ASSERT_TRUE(voice_hook.ends_with("/voice")) << voice_hook;
  registered = twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[1].form, (test::FormPairs{{"VoiceUrl", voice_hook}, {"VoiceMethod", "POST"}}));

  const std::string caller = "+15557778888";
  const std::string refused = post(voice_hook, {{"CallSid", "CA1"}, {"From", caller}});
  const std::string call_code = pairing_code(*settings, voice, caller);
  ASSERT_FALSE(call_code.empty());
  EXPECT_NE(refused.find("The approval code is " + std::string(1, call_code[0]) + ", "), std::string::npos) << refused;
  EXPECT_NE(refused.find("<Hangup/>"), std::string::npos);
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", call_code}, {"approve", true}}).contains("ok"));

  const std::string greeted = post(voice_hook, {{"CallSid", "CA2"}, {"From", caller}});
  EXPECT_NE(greeted.find("<Say language=\"en-US\">Hello. How can I help?</Say></Gather>"), std::string::npos) << greeted;
  const std::string address = voice_hook.substr(0, voice_hook.size() - 6);
  std::string heard = post(address + "/speech", {{"CallSid", "CA2"}, {"From", caller}, {"SpeechResult", "Are you open?"}});
  // A slow model keeps the caller waiting on /wait until the reply is ready.
  for (int i = 0; i < 20 && heard.find("<Redirect") != std::string::npos; ++i)
    heard = post(address + "/wait", {{"CallSid", "CA2"}, {"From", caller}});
  EXPECT_NE(heard.find("<Say language=\"en-US\">Hello from Quon.</Say></Gather>"), std::string::npos) << heard;
  runtime.shutdown(5s);
}

}  // namespace
}  // namespace qv
