// BlueBubbles against a scripted server on loopback speaking its REST API (the password as
// the "password" query value), with the channel core's real store and gate: which messages
// are one-to-one texts to answer, replies in pieces of 4000 characters, and the poll: the
// history before the first start skipped, a poll fetched again after a failed reply
// answering only what it had not answered, a message whose reply keeps failing given up
// after three attempts, and the password kept out of every log line and status.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/channels/bluebubbles/bluebubbles.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/reply_turn.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace bluebubbles;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

constexpr std::string_view kPassword = "p w+d~secret";
constexpr std::string_view kChat = "iMessage;-;+15552223333";

// A BlueBubbles server: the query answers the messages created after "after"; sends are
// recorded and refused for the chats in `refusing`.
class Server {
 public:
  Server() {
    server.set_handler([this](const test::RecordedRequest& r) {
      std::lock_guard lock(mu);
      targets.push_back(r.target);
      if (r.path() == "/api/v1/message/query") {
        const json q = json::parse(r.body, nullptr, false);
        asked.push_back(q);
        const std::uint64_t after = q.value("after", std::uint64_t{0});
        json data = json::array();
        for (const auto& m : messages)
          if (m.value("dateCreated", std::uint64_t{0}) > after) data.push_back(m);
        return test::FakeProvider::json(200, json{{"status", 200}, {"data", data}}.dump());
      }
      if (r.path() == "/api/v1/message/text") {
        sends.push_back(OrderedJson::parse(r.body, nullptr, false));
        if (failing_sends.contains(static_cast<int>(sends.size())))
          return test::FakeProvider::json(failing_status, R"({"status":500,"message":"AppleScript failed"})");
        return test::FakeProvider::json(200, R"({"status":200})");
      }
      return test::FakeProvider::json(404, "{}");
    });
  }
  void push(std::string guid, std::uint64_t created, std::string text, std::string from = "+15552223333") {
    std::lock_guard lock(mu);
    messages.push_back(json{{"guid", guid}, {"dateCreated", created}, {"isFromMe", false}, {"text", text},
                            {"handle", {{"address", from}}},
                            {"chats", json::array({{{"guid", kChat}, {"participants", json::array({json::object()})}}})}});
  }
  std::vector<OrderedJson> sent() {
    std::lock_guard lock(mu);
    return sends;
  }
  std::vector<json> queries() {
    std::lock_guard lock(mu);
    return asked;
  }

  std::mutex mu;
  std::vector<json> messages;        // guarded by mu
  std::vector<OrderedJson> sends;    // guarded by mu
  std::vector<json> asked;           // guarded by mu; the query bodies
  std::vector<std::string> targets;  // guarded by mu
  std::set<int> failing_sends;       // guarded by mu; numbers of the sends refused, from 1
  int failing_status = 500;          // guarded by mu; what they are refused with
  test::FakeProvider server;
};

json chat_message(json chat, std::string text = "Hi", std::string address = "+1 (555) 222-3333") {
  return json{{"guid", "m1"}, {"dateCreated", 5}, {"isFromMe", false}, {"text", text},
              {"handle", {{"address", address}}}, {"chats", json::array({chat})}};
}

TEST(BlueBubblesMessages, OnlyOneToOneTextsFromOthersAreAnswered) {
  const json direct{{"guid", std::string(kChat)}};
  json from_me = chat_message(direct);
  from_me["isFromMe"] = true;
  json subject = chat_message(direct, " ");
  subject["subject"] = " Hi ";
  json no_handle = chat_message(direct);
  no_handle.erase("handle");
  json single_chat = chat_message(direct);
  single_chat.erase("chats");
  single_chat["chat"] = {{"chatGuid", "iMessage;-;ana@example.org"}};
  const struct {
    const char* name;
    json message;
    std::optional<std::string> sender;
  } cases[] = {
      {"a direct text", chat_message(direct), "+1 (555) 222-3333"},
      {"the subject of an empty text", subject, "+1 (555) 222-3333"},
      {"the guid's last piece as sender", no_handle, "+15552223333"},
      {"a single chat object", [&] { json m = single_chat; m.erase("handle"); return m; }(), "ana@example.org"},
      {"a mail address", chat_message(direct, "Hi", "ana@example.org"), "ana@example.org"},
      {"a group guid", chat_message({{"guid", "iMessage;+;chat1234"}}), std::nullopt},
      {"three participants", chat_message({{"guid", std::string(kChat)}, {"participants", json::array({1, 2, 3})}}),
       std::nullopt},
      {"from me", from_me, std::nullopt},
      {"no text", chat_message(direct, "  "), std::nullopt},
      {"a mail address without a dot", chat_message(direct, "Hi", "ana@example"), std::nullopt},
      {"four digits", chat_message(direct, "Hi", "+1 234"), std::nullopt},
      {"letters in a number", chat_message(direct, "Hi", "+1555abc2223"), std::nullopt},
      {"no chat", json{{"guid", "m1"}, {"text", "Hi"}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = bluebubbles_message(tc.message);
    ASSERT_EQ(m.has_value(), tc.sender.has_value());
    if (!m) continue;
    EXPECT_EQ(m->inbound.sender_id, *tc.sender);
    EXPECT_EQ(m->inbound.text, "Hi");
    EXPECT_EQ(m->key, "m1");
  }
}

TEST(BlueBubblesSend, RepliesGoInPiecesOf4000WithThePasswordInTheQuery) {
  Server bb;
  AsyncRuntime runtime{1, 1};
  ASSERT_TRUE(run_on(runtime, bluebubbles_send(bb.server.base_url() + "//", std::string(kPassword), std::string(kChat),
                                               std::string(9000, 'b')))
                  .ok());
  const auto sent = bb.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["message"], std::string(1000, 'b'));
  EXPECT_NE(sent[0]["tempGuid"], sent[1]["tempGuid"]);
  EXPECT_EQ(sent[0]["tempGuid"].get<std::string>().size(), 32u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chatGuid", "tempGuid", "message", "method"}));
  {
    std::lock_guard lock(bb.mu);
    EXPECT_EQ(bb.targets[0], "/api/v1/message/text?password=p%20w%2Bd~secret");
  }
  EXPECT_EQ(bluebubbles_refusal(403, "{\"message\":\"ok really\"}"), "BlueBubbles rejected this server password.");
  const std::string html = "<html>" + std::string(200, 'x');
  EXPECT_EQ(bluebubbles_refusal(404, html), "BlueBubbles 404 Not Found: " + html.substr(0, 120));
  runtime.shutdown(std::chrono::seconds(5));
}

// A refusal tells the outbox whether it stands: a 4xx other than 408 and 429 does, a server
// in trouble or a rejected password (fixed, the text goes) does not.
TEST(BlueBubblesSend, ARefusalSaysWhetherItStands) {
  Server bb;
  AsyncRuntime runtime{1, 1};
  const struct {
    int status;
    bool for_good;
  } cases[] = {{400, true}, {404, true}, {401, false}, {403, false}, {429, false}, {500, false}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    {
      std::lock_guard lock(bb.mu);
      bb.failing_sends = {++n};
      bb.failing_status = tc.status;
    }
    auto sent =
        run_on(runtime, bluebubbles_send(bb.server.base_url(), std::string(kPassword), std::string(kChat), "hi"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().status, tc.status);
    EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(std::chrono::seconds(5));
}

// The password travels in the address's query: a failure names the server, never the address.
TEST(BlueBubblesSend, AServerThatCannotBeReachedIsNamedWithoutThePassword) {
  AsyncRuntime runtime{1, 1};
  auto sent = run_on(runtime, bluebubbles_send("http://127.0.0.1:1", std::string(kPassword), std::string(kChat), "hi"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "Could not reach the BlueBubbles server at http://127.0.0.1:1.");
  EXPECT_EQ(sent.error().message.find("secret"), std::string::npos) << sent.error().message;
  runtime.shutdown(std::chrono::seconds(5));
}

class BlueBubblesPollTest : public test_support::ChannelFixture {
 protected:
  BlueBubblesPollTest() {
    allow("+15552223333", "owner");
    conn = connection("bluebubbles", json{{"server", bb.server.base_url()}}.dump());
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    paused = true;  // the gate answers each message itself
  }
  Result<void> poll() {
    TransportPass pass{.state = state, .context = context, .connection = conn,
                       .settings = ChannelSettings{"bluebubbles", json{{"server", bb.server.base_url()}},
                                                   {{"password", std::string(kPassword)}}}};
    return run_on(runtime, run_bluebubbles_poll(attempts, pass));
  }
  OrderedJson stored_state() { return *load_connection_state(state.store, kConn); }

  Server bb;
  BlueBubblesAttempts attempts;
  ChannelConnection conn;
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "bluebubbles",
                        .connection_id = std::string(kConn), .generation = 1};
};

TEST_F(BlueBubblesPollTest, TheFirstStartSkipsHistoryAndARepeatedPollAnswersOnlyWhatWasLeft) {
  now_ms = 1'000'000;
  bb.push("old", 999'999, "from before");
  ASSERT_TRUE(poll().ok());
  EXPECT_TRUE(bb.sent().empty());
  EXPECT_EQ(stored_state()["after"], 1'000'000);

  for (int i = 1; i <= 3; ++i) bb.push("new" + std::to_string(i), 1'000'000 + i, "message");
  {
    std::lock_guard lock(bb.mu);
    bb.failing_sends = {3};
  }
  const auto failed = poll();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "BlueBubbles 500 Internal Server Error: {\"status\":500,\"message\":\"AppleScript failed\"}");
  EXPECT_EQ(stored_state()["after"], 1'000'000);
  ASSERT_TRUE(poll().ok());
  const auto sent = bb.sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s["message"], paused_notice(true));
  EXPECT_EQ(stored_state()["after"], 1'000'003);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

// The cursor is kept as "after", the name the server's query gives it; a state an earlier
// build saved under "since" keeps its place.
TEST_F(BlueBubblesPollTest, TheCursorIsStoredAsAfterAndAnEarlierSinceIsTakenOver) {
  const struct {
    std::string stored;
    std::uint64_t cursor;
  } cases[] = {
      {"{}", 1'000'000},
      {R"({"after":500})", 500},
      {R"({"since":700,"seen":["m0"]})", 700},
      {R"({"after":600,"since":700})", 600},
  };
  now_ms = 1'000'000;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored);
    ASSERT_TRUE(save_connection_state(state.store, kConn, *parse_ordered_json(tc.stored)).ok());
    ASSERT_TRUE(poll().ok());
    const OrderedJson saved = stored_state();
    EXPECT_EQ(saved["after"], tc.cursor);
    EXPECT_FALSE(saved.contains("since")) << saved.dump();
    ASSERT_FALSE(bb.queries().empty());
    EXPECT_EQ(bb.queries().back().value("after", std::uint64_t{0}), tc.cursor);
  }
}

TEST_F(BlueBubblesPollTest, AMessageWhoseReplyKeepsFailingIsGivenUpAndTheNextIsAnswered) {
  ASSERT_TRUE(poll().ok());  // the first start
  const std::uint64_t start = stored_state()["after"];
  bb.push("poison", start + 1, "first");
  bb.push("fine", start + 2, "second");
  {
    std::lock_guard lock(bb.mu);
    bb.failing_sends = {1, 2, 3};
  }
  for (int attempt = 1; attempt <= kBlueBubblesAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = poll();
    ASSERT_FALSE(r.ok());
    // The password reaches neither the status nor the log.
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  }
  ASSERT_TRUE(poll().ok());
  const auto sent = bb.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(log_text().find("BlueBubbles message poison given up after 3 failed attempts."), std::string::npos);
  EXPECT_EQ(stored_state()["after"], start + 2);
  EXPECT_EQ(log_text().find("secret"), std::string::npos);
  EXPECT_EQ(state.status.get(kConn).value_or("").find("secret"), std::string::npos);
}

// A message the gate cannot take (here the store refuses the stranger's pairing) ends the
// poll before the cursor moves: nothing is sent for it, and the next poll brings it again and
// answers it.
TEST_F(BlueBubblesPollTest, AFailedGateEndsThePollAndTheNextPollAnswersTheMessage) {
  ASSERT_TRUE(poll().ok());  // the first start
  const std::uint64_t start = stored_state()["after"];
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER refused BEFORE INSERT ON channel_pairings BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  bb.push("m1", start + 1, "Hello Quon", "+15559998888");
  const auto failed = poll();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("refused"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(bb.sent().empty());
  EXPECT_EQ(stored_state()["after"], start);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_EQ(log_text().find("BlueBubbles channel turn failed"), std::string::npos);

  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("DROP TRIGGER refused"));
  }
  ASSERT_TRUE(poll().ok());
  const auto sent = bb.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0]["message"].get<std::string>().find("approve code"), std::string::npos) << sent[0].dump();
  EXPECT_EQ(stored_state()["after"], start + 1);
}

}  // namespace
}  // namespace qv::channels
