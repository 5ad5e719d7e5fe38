// A Slack app through the real quonvelli binary, in a private network where Slack's Web API
// and its Socket Mode host answer under their own names: saved from Settings (the save proves
// the bot token), the socket opened with the app token, an envelope acknowledged before its
// direct message becomes a turn, and the reply posted with chat.postMessage.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The fields of a form body as Slack reads them.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  // A plus becomes a space and a percent escape one byte, so "Hello+from%20Quon." gives "Hello
  // from Quon.". A percent sign with fewer than two characters after it is kept as it stands.
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') out += ' ';
      else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else out += text[i];
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    // Fields are cut apart before they are decoded, so an escaped & or = inside a value stays part
    // of that value.
    const auto field = rest.substr(0, rest.find('&'));
    // The last field has no & after it, so the step is capped at what is left: for "text=Hi" it
    // removes 7 characters, not 8, and the loop ends.
    rest.remove_prefix(std::min(rest.size(), field.size() + 1));
    const auto eq = field.find('=');
    // A field without = keeps its whole text as the name and gets an empty value.
    fields.emplace_back(decode(field.substr(0, eq)), eq == std::string_view::npos ? "" : decode(field.substr(eq + 1)));
  }
  return fields;
}

class SlackEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(SlackEndToEnd, ASavedAppAcknowledgesAndAnswersADirectMessage) {
  // One peer answers for both names, so its certificate has to cover the Web API host and the host
  // in the socket URL it hands out.
  const std::vector<std::string> hosts = {"slack.com", "wss-primary.slack.com"};
  const auto cert = ca.issue(hosts);
  // The gate and the call log are captured by reference in the peer's callbacks. Declared before
  // the peer, they are destroyed after it.
  test::Gate gate;
  test::CallLog calls;
  test::GatewayOptions options;
  options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    calls.add(r);
    // A missing header reads as an empty string, which matches neither token and so gets
    // invalid_auth. Each of the two methods below accepts just its own token, so swapping the bot
    // and app tokens fails the run.
    const auto auth = r.header("authorization").value_or("");
    if (r.target == "/api/auth.test")
      return {200, auth == "Bearer xoxb-bot" ? R"({"ok":true,"user_id":"UBOT","team_id":"T1"})" : R"({"ok":false,"error":"invalid_auth"})"};
    if (r.target == "/api/apps.connections.open")
      return {200, auth == "Bearer xapp-app" ? R"({"ok":true,"url":"wss://wss-primary.slack.com/link/?ticket=t-1&app_id=A1"})"
                                             : R"({"ok":false,"error":"invalid_auth"})"};
    return {200, R"({"ok":true,"channel":"D42","ts":"1700000000.000200"})"};
  };
  options.on_open = [&]() -> std::vector<std::string> {
    // The frames are held back until the save below has returned, so U42's message cannot come in
    // while the connection is still being saved.
    gate.wait();
    const Json envelope = {{"envelope_id", "env-1"},
                           {"type", "events_api"},
                           {"accepts_response_payload", false},
                           {"payload",
                            {{"type", "event_callback"},
                             {"event",
                              {{"type", "message"}, {"channel_type", "im"}, {"user", "U42"}, {"text", " Hello Quon "},
                               {"channel", "D42"}, {"ts", "1700000000.000100"}}}}}};
    return {R"({"type":"hello","num_connections":1,"connection_info":{"app_id":"A1"}})", envelope.dump()};
  };
  test::GatewayPeer socket({}, nullptr, options);
  // The peer has to exist first, since its port is what the two host names are led to.
  start_at(hosts, socket.port());

  const Json draft = {{"provider", "slack"},
                      {"name", "Work"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", Json::object()},
                      {"secrets", {{"bot_token", "xoxb-bot"}, {"app_token", "xapp-app"}}}};
  ASSERT_FALSE(save_for_owner(draft, "U42").empty());
  gate.open();

  // The log is read afresh on each call, so the wait below sees posts that arrive while it polls.
  const auto posted = [&] { return calls.to("/api/chat.postMessage"); };
  ASSERT_TRUE(test::eventually([&] { return !posted().empty(); }, 60s)) << net->log();
  EXPECT_EQ(posted()[0].header("host"), "slack.com");
  EXPECT_EQ(posted()[0].header("authorization"), "Bearer xoxb-bot");
  // The comparison covers order and count too: channel, then text, and no further field.
  EXPECT_EQ(form_fields(posted()[0].body),
            (std::vector<std::pair<std::string, std::string>>{{"channel", "D42"}, {"text", "Hello from Quon."}}));
  const auto frames = socket.received();
  ASSERT_FALSE(frames.empty());
  // Compared as raw text, so the acknowledgement must have these two keys in this order, an empty
  // payload and no spaces.
  EXPECT_EQ(frames[0], R"({"envelope_id":"env-1","payload":{}})");
  const auto prompts = model_prompts();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Hello Quon") != std::string::npos; }));
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
