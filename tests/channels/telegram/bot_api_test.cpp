// The Bot API call form and reply pieces against a loopback server speaking Telegram's JSON:
// the failure sentences by status and body, and replies cut after every 3,500th character.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/channels/telegram/bot_api.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/fake_provider.h"

namespace qv::channels {
using namespace telegram;
namespace {

using namespace std::chrono_literals;

// Spawns the task on the runtime's executor and blocks the calling thread until it ends. The
// future rethrows from get() whatever the coroutine throws, so a throw fails the test at the call.
// Call it from the test thread: a thread that runs the executor would wait for work it should be
// doing.
template <class T>
T run_on(AsyncRuntime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// Points the calls at a loopback server. The proxy setting is given a default-built value here, so
// the tests name it themselves and do not leave it to the field's initial state.
TelegramApi api_at(std::string base) {
  TelegramApi api;
  api.base = std::move(base);
  api.options.proxy = platform::SystemProxy{};
  return api;
}

// Counts whole pieces, not bytes: 3,501 times a four-byte emoji is 14,004 bytes but 3,501
// characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TelegramBotApi, FailuresSaySentencesByStatusAndBody) {
  // Longer than the 160 characters a failure sentence keeps, so the cut is visible.
  const std::string long_description(200, 'd');
  // An empty want marks a call that must succeed; its want_status is then not compared. Otherwise
  // want is the whole error message, matched exactly.
  struct Case {
    std::string name;
    std::string method;
    int status;
    std::string body;
    std::string want;
    int want_status;
  };
  // Success depends on the body's ok flag and not on the status alone: ok false at 200 is still a
  // failure. The same 409 body gives two different sentences, depending on the method called.
  const std::vector<Case> cases{
      {"success gives the result", "getMe", 200, R"({"ok":true,"result":{"id":1}})", "", 200},
      {"ok false at 200", "sendMessage", 200, R"({"ok":false,"description":"Bad Request: chat not found"})",
       "Telegram 200 OK: Bad Request: chat not found", 200},
      {"400 without a description", "sendMessage", 400, R"({"ok":false})", "Telegram 400 Bad Request: request failed",
       400},
      {"401 is the token", "getMe", 401, R"({"ok":false,"description":"Unauthorized"})",
       "Telegram rejected this bot token. Paste only the token from @BotFather, not a bot link or username.", 401},
      {"404 is the token", "getMe", 404, R"({"ok":false,"description":"Not Found"})",
       "Telegram rejected this bot token. Paste only the token from @BotFather, not a bot link or username.", 404},
      {"409 of getUpdates is the webhook", "getUpdates", 409, R"({"ok":false,"description":"Conflict"})",
       "Telegram cannot poll this bot while a webhook or another bot process is active. Remove its webhook or stop "
       "the other process.",
       409},
      {"409 of another method", "sendMessage", 409, R"({"ok":false,"description":"Conflict"})",
       "Telegram 409 Conflict: Conflict", 409},
      {"an HTML page", "getMe", 502, "<html>Bad gateway</html>", "Telegram returned invalid JSON.", 502},
      {"a long description is cut", "sendMessage", 403,
       OrderedJson({{"ok", false}, {"description", long_description}}).dump(),
       "Telegram 403 Forbidden: " + long_description.substr(0, 160), 403},
      {"a status without a phrase", "sendMessage", 520, R"({"ok":false,"description":"x"})",
       "Telegram 520 <unknown status code>: x", 520},
      {"a proxy's own code has no standard phrase", "sendMessage", 499, R"({"ok":false,"description":"x"})",
       "Telegram 499 <unknown status code>: x", 499},
  };
  AsyncRuntime runtime(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so the count of one and requests()[0] below speak of this case's
    // call alone.
    test::FakeProvider peer;
    peer.enqueue(test::FakeProvider::json(c.status, c.body));
    const TelegramApi api = api_at(peer.base_url());
    auto answer = run_on(runtime, telegram_request(api, "1:abc", c.method, OrderedJson::object()));
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/bot1:abc/" + c.method);
    EXPECT_EQ(peer.requests()[0].header("content-type"), "application/json");
    if (c.want.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ((*answer)["id"], 1);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, c.want);
    EXPECT_EQ(answer.error().status, c.want_status);
    // Only 400 and 403 count as permanent, which tells a caller that trying again is pointless.
    // The token failures 401 and 404, the conflict, the 5xx replies and a refusal at status 200 do
    // not.
    EXPECT_EQ(answer.error().permanent(), c.want_status == 400 || c.want_status == 403);
  }
  // Nothing is expected to listen on port 1, so the connection fails before there is any HTTP
  // status or body. That failure has its own sentence and stays retryable.
  auto unreachable = run_on(runtime, telegram_request(api_at("http://127.0.0.1:1"), "1:abc", "getMe", OrderedJson::object()));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message, "Could not reach Telegram.");
  EXPECT_FALSE(unreachable.error().permanent());
}

TEST(TelegramBotApi, RepliesGoOutInPiecesOf3500Characters) {
  struct Case {
    std::string name;
    std::string text;
    // The expected length of each message in order; the size of the list is the expected number of
    // messages.
    std::vector<std::size_t> piece_chars;
  };
  // One character but four bytes in UTF-8. A cut after 3,500 bytes would put 875 of them in a
  // piece, so the emoji case fails if bytes are counted.
  const std::string emoji = "\U0001F600";
  const std::vector<Case> cases{
      {"empty sends nothing", "", {}},
      {"exactly 3500", std::string(3500, 'a'), {3500}},
      {"3501 leaves one", std::string(3501, 'a'), {3500, 1}},
      {"7000 is two full pieces", std::string(7000, 'a'), {3500, 3500}},
      {"characters, not bytes", repeat(emoji, 3501), {3500, 1}},
      {"accented letters", repeat("\u00e9", 3500) + "x", {3500, 1}},
  };
  AsyncRuntime runtime(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TelegramPeer bot;
    auto sent = run_on(runtime, telegram_send(api_at(bot.base_url()), bot.token(), -100123, c.text));
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    const auto texts = bot.texts_to(-100123);
    // Stops the case on a wrong count, since the loop below indexes piece_chars by the position in
    // texts.
    ASSERT_EQ(texts.size(), c.piece_chars.size());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(utf8_length(texts[i]), c.piece_chars[i]);
      joined += texts[i];
    }
    // The pieces joined give the text back exactly, so the cut neither drops characters nor adds a
    // marker.
    EXPECT_EQ(joined, c.text);
    for (const auto& call : bot.calls("sendMessage")) {
      std::vector<std::string> keys;
      for (auto it = call.body.begin(); it != call.body.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"chat_id", "text"})) << "no parse mode, keyboard or reply";
      EXPECT_EQ(call.body["chat_id"], -100123);
    }
  }

  // The first failing piece ends the send; the pieces before it stay delivered.
  test::FakeProvider peer;
  peer.enqueue(test::FakeProvider::json(200, R"({"ok":true,"result":{"message_id":1}})"));
  // Replies are used in the order they are queued. The 7,001 characters below need three pieces
  // (3,500, 3,500 and 1), and the second one meets this 429.
  peer.enqueue(test::FakeProvider::json(429, R"({"ok":false,"description":"Too Many Requests: retry after 5"})"));
  auto cut = run_on(runtime, telegram_send(api_at(peer.base_url()), "1:abc", 5, std::string(7001, 'b')));
  ASSERT_FALSE(cut.ok());
  // The phrase appears twice because the sentence is built from the status line and then the
  // description, which here begins with the same words.
  EXPECT_EQ(cut.error().message, "Telegram 429 Too Many Requests: Too Many Requests: retry after 5");
  EXPECT_EQ(peer.request_count(), 2u) << "the third piece is never tried";
}

TEST(TelegramBotApi, KeyboardsAndChatIds) {
  // The outer list holds rows and each inner list the buttons of one row: two buttons side by
  // side, then one below them.
  const OrderedJson markup = telegram_inline_keyboard({{{"Allow once", "ap:1:allow"}, {"Deny", "ap:1:deny"}}, {{"Back", "mb"}}});
  EXPECT_EQ(markup.dump(),
            R"({"inline_keyboard":[[{"text":"Allow once","callback_data":"ap:1:allow"},{"text":"Deny","callback_data":"ap:1:deny"}],[{"text":"Back","callback_data":"mb"}]]})");
  // A group id is negative and does not fit in 32 bits.
  EXPECT_EQ(*telegram_chat_id("-1001234567890"), -1001234567890);
  // The whole text must be a number: no trailing letters, no leading space, no name.
  // 9223372036854775808 is one more than the largest signed 64-bit value and must be refused, not
  // wrapped.
  for (std::string_view bad : {"", "12a", " 12", "9223372036854775808", "@channel"}) {
    SCOPED_TRACE(bad);
    auto id = telegram_chat_id(bad);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message, "Telegram chat identifier was invalid.");
  }
}

}  // namespace
}  // namespace qv::channels
