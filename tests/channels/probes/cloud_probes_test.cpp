// The checks of Telegram, Discord and Slack connections against their real host names, served
// from loopback over TLS with a test authority: what each sends and how each answer of the
// service becomes a pass or the sentence the person reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/probes/cloud_probes.h"
#include "app/core/base64.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;

std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

class CloudProbes : public ::testing::Test {
 protected:
  ~CloudProbes() override { runtime.shutdown(5s); }

  // A service at `host`, answering every request with `status` and `body`.
  void serve(const std::string& host, int status, std::string body) {
    auto served = test::serve_hosts(ca, {host}, [status, body](const test::RawRequest&) {
      return test::RawReply::text(status, body, {{"Content-Type", "application/json"}});
    });
    server = std::move(served.server);
    options = std::move(served.options);
  }
  template <class Check>
  std::string run(Check check, ChannelSettings settings) {
    auto done = asio::co_spawn(runtime.executor(), check(std::move(settings), options), asio::use_future);
    return outcome(done.get());
  }

  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  AsyncRuntime runtime{1, 1};
};

TEST_F(CloudProbes, TelegramChecksTheTokensShapeThenCallsGetMe) {
  const std::string token = "123456:AA-bb_CC";
  const struct {
    std::string token;
    int status;
    std::string body, expected;
  } cases[] = {
      {token, 200, R"({"ok":true,"result":{"id":123456,"is_bot":true}})", ""},
      {token, 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
       "Telegram rejected this bot token. Paste only the token from @BotFather, not a bot link or username."},
      {token, 409, R"({"ok":false,"description":"Conflict: terminated by other getUpdates request"})",
       "Telegram 409 Conflict: Conflict: terminated by other getUpdates request"},
      {token, 200, R"({"ok":false})", "Telegram 200 OK: request failed"},
      {token, 502, "<html>bad gateway</html>", "Telegram returned invalid JSON."},
      {"123456", 200, "{}", "Paste the bot token from @BotFather. It has a numeric ID, a colon, and a secret."},
      {"123456:AA:BB", 200, "{}", "Paste only the bot token from @BotFather, not a bot link, username, or full message."},
      {"https://t.me/bot:x", 200, "{}", "Paste only the bot token from @BotFather, not a bot link, username, or full message."},
      {":abc", 200, "{}", "Paste only the bot token from @BotFather, not a bot link, username, or full message."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token + " " + tc.body);
    serve("api.telegram.org", tc.status, tc.body);
    EXPECT_EQ(run(&check_telegram_settings, ChannelSettings{"telegram", OrderedJson::object(), {{"token", tc.token}}}),
              tc.expected);
    const auto requests = server->requests();
    if (tc.token != token) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/bot" + token + "/getMe");
    EXPECT_EQ(requests[0].body, "{}");
  }
  EXPECT_EQ(run(&check_telegram_settings, ChannelSettings{"telegram", OrderedJson::object(), {}}), "Enter the Bot token.");
}

TEST_F(CloudProbes, DiscordAsksForTheBotsOwnUser) {
  const struct {
    int status;
    std::string body, expected;
  } cases[] = {
      {200, R"({"id":"80351110224678912","username":"quon","bot":true})", ""},
      {200, R"({"id":""})", "Discord returned an unexpected response for this bot token."},
      {200, "[]", "Discord returned an unexpected response for this bot token."},
      {401, R"({"message":"401: Unauthorized","code":0})", "Discord rejected this bot token."},
      {403, R"({"message":"Missing Access","code":50001})", "Discord 403 Forbidden: Missing Access"},
      {500, "  upstream failed  ", "Discord 500 Internal Server Error: upstream failed"},
      {500, "   ", "Discord 500 Internal Server Error: request failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    serve("discord.com", tc.status, tc.body);
    EXPECT_EQ(run(&check_discord_settings, ChannelSettings{"discord", OrderedJson::object(), {{"token", "tok"}}}),
              tc.expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v10/users/@me");
    EXPECT_EQ(requests[0].header("Authorization"), "Bot tok");
  }
}

TEST_F(CloudProbes, SlackRunsAuthTestWithTheBotToken) {
  const struct {
    int status;
    std::string body, expected;
  } cases[] = {
      {200, R"({"ok":true,"user_id":"U012AB3CD","team":"Quon"})", ""},
      {200, R"({"ok":true})", "Slack did not report the bot's own user id."},
      {200, R"({"ok":false,"error":"invalid_auth"})", "Slack rejected this bot token: invalid_auth."},
      {200, R"({"ok":false})", "Slack rejected this bot token: unknown_error."},
      {503, R"({"ok":false})", "Slack auth.test failed with HTTP 503 Service Unavailable."},
      {200, "not json", "Slack returned invalid JSON from auth.test."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    serve("slack.com", tc.status, tc.body);
    EXPECT_EQ(run(&check_slack_settings, ChannelSettings{"slack", OrderedJson::object(), {{"bot_token", "xoxb-1"}}}),
              tc.expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/auth.test");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer xoxb-1");
  }
}

TEST_F(CloudProbes, TwitchValidatesTheTokenAndItMustBelongToTheBotsLogin) {
  const struct {
    std::string username, token;
    int status;
    std::string body, expected;
  } cases[] = {
      {"quonbot", "abc123", 200, R"({"client_id":"x","login":"quonbot","scopes":["chat:read"]})", ""},
      {" @@QuonBot ", " OAuth:abc123 ", 200, R"({"login":"quonbot"})", ""},
      {"quonbot", "abc123", 200, R"({"client_id":"x"})", ""},
      {"quonbot", "abc123", 200, R"({"login":"quonbot2"})", "This Twitch token belongs to quonbot2, not quonbot."},
      {"quonbot", "abc123", 401, R"({"status":401,"message":"invalid access token"})", "Twitch rejected this access token."},
      {"quonbot", "abc123", 400, R"({"status":400})", "Twitch token check failed (400 Bad Request)."},
      {"quonbot", "abc123", 200, "oops", "Twitch returned invalid JSON."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.username + " " + tc.body);
    serve("id.twitch.tv", tc.status, tc.body);
    EXPECT_EQ(run(&check_twitch_settings,
                  ChannelSettings{"twitch", {{"username", tc.username}}, {{"access_token", tc.token}}}),
              tc.expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/oauth2/validate");
    EXPECT_EQ(requests[0].header("Authorization"), "OAuth abc123");
  }
  EXPECT_EQ(run(&check_twitch_settings, ChannelSettings{"twitch", {{"username", "@@"}}, {{"access_token", "a"}}}),
            "Enter the Twitch account login the bot chats as.");
}

TEST_F(CloudProbes, TwilioChecksTheAccountThenFindsItsNumber) {
  const std::string sid = "AC0123456789abcdef0123456789ABCDEF";
  const auto sms = [&](OrderedJson extra = OrderedJson::object()) {
    OrderedJson config{{"account_sid", sid}, {"number", "+1 (555) 123-4567"}};
    config.update(extra);
    return ChannelSettings{"sms", config, {{"auth_token", " secret "}}};
  };
  const struct {
    std::string name;
    int account_status;
    std::string numbers, expected;
  } cases[] = {
      {"found", 200, R"({"incoming_phone_numbers":[{"sid":"PN1"}]})", ""},
      {"no such number", 200, R"({"incoming_phone_numbers":[]})", "This Twilio account has no number +15551234567."},
      {"rejected", 401, "", "Twilio rejected this Account SID and Auth token."},
      {"busy", 429, "", "Twilio is busy (HTTP 429). Retrying."},
      {"down", 503, "", "Twilio is busy (HTTP 503). Retrying."},
      {"refused", 403, "", "Twilio refused the request (HTTP 403): Account suspended"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto served = test::serve_hosts(ca, {"api.twilio.com"}, [&](const test::RawRequest& r) {
      if (r.target.find("/IncomingPhoneNumbers.json") != std::string::npos) return test::RawReply::text(200, tc.numbers);
      return test::RawReply::text(tc.account_status, tc.account_status == 403 ? R"({"message":"Account suspended"})" : "{}");
    });
    server = std::move(served.server);
    options = std::move(served.options);
    EXPECT_EQ(run([](ChannelSettings s, http::HttpClientOptions o) { return check_twilio_settings(std::move(s), false, std::move(o)); },
                  sms()),
              tc.expected);
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/2010-04-01/Accounts/" + sid + ".json");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + base64_encode(sid + ":secret"));
    if (tc.account_status == 200) {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].target, "/2010-04-01/Accounts/" + sid + "/IncomingPhoneNumbers.json?PhoneNumber=%2B15551234567");
    }
  }
  // The settings are read before anything is sent; a voice call needs its public address.
  const auto voice = [&](ChannelSettings s) {
    return run([](ChannelSettings s, http::HttpClientOptions o) { return check_twilio_settings(std::move(s), true, std::move(o)); },
               std::move(s));
  };
  const auto before = server->requests().size();
  EXPECT_EQ(voice(sms()), "Enter the Public URL.");
  for (const char* language : {"english", "en-", "e-US", "en-US-x-y", "en_US", "en-123456789"})
    EXPECT_EQ(voice(sms({{"public_url", "https://calls.example"}, {"language", language}})),
              "Enter the Language as a code like en-US or pt-BR.")
        << language;
  EXPECT_EQ(voice(sms({{"public_url", "https://calls.example"}, {"voice", "Polly Camila"}})),
            "Enter the Voice as a Twilio voice name like Polly.Camila, or leave it empty.");
  EXPECT_EQ(voice(sms({{"account_sid", "AC123"}})), "Enter the Account SID from the Twilio Console. It starts with AC and has 34 characters.");
  EXPECT_EQ(voice(sms({{"number", "555-1234"}})), "Enter the Twilio number in international format, like +15551234567.");
  EXPECT_EQ(server->requests().size(), before);
  // Good settings reach the account (the last service above refuses it).
  EXPECT_EQ(voice(sms({{"public_url", "https://calls.example"}, {"language", "pt-BR"}, {"voice", "Polly.Camila"}})),
            "Twilio refused the request (HTTP 403): Account suspended");
}

TEST_F(CloudProbes, AServiceThatCannotBeReachedIsSaidByName) {
  serve("api.telegram.org", 200, "{}");
  server.reset();  // nothing listens there any more
  EXPECT_EQ(run(&check_telegram_settings, ChannelSettings{"telegram", OrderedJson::object(), {{"token", "1:a"}}}),
            "Could not reach Telegram.");
}

}  // namespace
}  // namespace qv::channels
