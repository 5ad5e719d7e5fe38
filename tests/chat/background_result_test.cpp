// A background task's outcome coming back into the conversation that scheduled it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/chat/append.h"
#include "app/chat/background_result.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "tests/chat/chat_store_fixture.h"

namespace qv::chat {
namespace {

// Delivers a finished task's outcome into a chat store and reads back where it landed. The task
// names the conversation that scheduled it, and the tests set that id against the active one: the
// same, a saved one, or one that does not exist. Results are looked for both in the store and in
// the cached messages of the thread, since a saved conversation must gain the message while the
// screen does not. Where delivery is impossible, the log file is the evidence.
constexpr std::string_view kKey = "quon:conversation";

class BackgroundResult : public ChatStoreTest {
 protected:
  // Only the conversation and the companion vary between tests. The fixed child_key and ack_run_id
  // come back in the stored message as the task's session and quonvelli_run_id.
  BackgroundResultTask task(const std::string& conversation, std::string companion = "quon") {
    return {.id = "task-1",
            .title = "Find flights",
            .companion_id = std::move(companion),
            .parent_key = std::string(kKey),
            .conversation_id = conversation,
            .child_key = std::string(kKey) + "#subagent:7",
            .ack_run_id = "run-9"};
  }
  // A helper that returns a value cannot use ASSERT, so a failed read is recorded and "" is
  // returned.
  std::string active() {
    auto id = active_conversation_id(chat(), kKey);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }
  // Reads by conversation id from the store rather than the cache, so it also works for a
  // conversation that is no longer active.
  std::vector<StoredMessage> stored(const std::string& conversation) {
    auto read = chat().store.read_thread_messages(kKey, conversation);
    EXPECT_TRUE(read.ok()) << read.error().message;
    return read.ok() ? *read : std::vector<StoredMessage>{};
  }
  std::size_t results_in(const std::vector<StoredMessage>& messages) {
    std::size_t n = 0;
    // contains gives a bool, so each message that carries a task adds one.
    for (const auto& m : messages) n += m.contains("quonvelli_background_task");
    return n;
  }
  std::string log_text() {
    std::ifstream in(dirs_.local() / "quonvelli.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(BackgroundResultText, TheTrimmedResultOrTheStatusSentence) {
  struct Case {
    const char* result;
    const char* status;
    const char* text;
  };
  // Whitespace alone counts as no result: " " with completed gives "Task completed." A status
  // without a sentence of its own, here paused, falls back to "Task finished."
  for (const Case& c : {Case{"  Found three.\n", "completed", "Found three."}, Case{" ", "completed", "Task completed."},
                        Case{"", "failed", "The task failed."}, Case{"", "cancelled", "The task was cancelled."},
                        Case{"", "interrupted", "The task was interrupted when the app closed."},
                        Case{"", "paused", "Task finished."}})
    EXPECT_EQ(background_result_text(c.result, c.status), c.text) << c.status;
}

TEST_F(BackgroundResult, LandsOnceInTheConversationOnScreenAnsweringTheRequest) {
  const companions::CompanionsStore store;
  // The returned message is kept for its generated ids, which the outcome must point back to. The
  // assistant's message appended next names task-1, and that mention ties the outcome to this
  // request.
  auto asked = append_message(chat(), kKey, J(R"({"role":"user","content":"Look for flights"})"));
  (void)append_message(chat(), kKey, J(R"({"role":"assistant","content":"Started task-1."})"));
  const std::string conversation = active();

  const std::vector<OrderedJson> steps{J(R"({"tool":"web_search"})")};
  deliver_background_result(store, chat(), task(conversation), "completed", " Two options. ", steps);
  // The same task delivered again with other text must add nothing and must not replace the first
  // result.
  deliver_background_result(store, chat(), task(conversation), "completed", "Again", {});

  const auto messages = stored(conversation);
  // The request, the assistant's answer and one result; a second delivery that got through would
  // make four.
  ASSERT_EQ(messages.size(), 3u);
  const auto& result = messages.back();
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 6u);
  // The JSON type keeps insertion order, so this fixes the order of the first six keys. Later
  // keys, such as quonvelli_request_id, are left free.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"role", "content", "quonvelli_background_task", "quonvelli_worker_steps",
                                      "quonvelli_run_id", "quonvelli_reply_to"}));
  EXPECT_EQ(result["content"], "Two options.");
  EXPECT_EQ(result["quonvelli_background_task"],
            J(R"({"id":"task-1","title":"Find flights","status":"completed",)"
              R"("session":"quon:conversation#subagent:7","result":true})"));
  EXPECT_EQ(result["quonvelli_run_id"], "run-9");
  EXPECT_EQ(result["quonvelli_reply_to"]["messageId"], asked["quonvelli_message_id"]);
  EXPECT_EQ(result["quonvelli_reply_to"]["content"], "Look for flights");
  // The request had no attachment; the name is null.
  EXPECT_TRUE(result["quonvelli_reply_to"]["attachmentName"].is_null());
  EXPECT_EQ(result["quonvelli_request_id"], asked["quonvelli_request_id"]);
  // The conversation is still on screen, so the cached thread must hold the result as well as the
  // store.
  EXPECT_EQ(results_in(cached_thread_messages(chat(), kKey)), 1u);
}

TEST_F(BackgroundResult, AfterASwitchItGoesToTheSavedConversationAndNotOnScreen) {
  const companions::CompanionsStore store;
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"Look for flights"})"));
  // Taken before the switch, because active() answers with the new conversation afterwards.
  const std::string scheduled = active();
  ASSERT_TRUE(new_conversation_for_thread(chat(), kKey).ok());
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"Something else"})"));
  // If the switch had not happened, the rest would only repeat the on-screen case.
  ASSERT_NE(active(), scheduled);

  // An empty result with the status failed, so the stored content is the status sentence.
  deliver_background_result(store, chat(), task(scheduled), "failed", "", {});
  const auto saved = stored(scheduled);
  ASSERT_EQ(results_in(saved), 1u);
  EXPECT_EQ(saved.back()["content"], "The task failed.");
  EXPECT_FALSE(saved.back().contains("quonvelli_reply_to"));  // no message names the task
  // The new conversation must stay free of the result both in the store and in the cache.
  EXPECT_EQ(results_in(stored(active())), 0u);
  EXPECT_EQ(results_in(cached_thread_messages(chat(), kKey)), 0u);
}

TEST_F(BackgroundResult, AConversationThatIsGoneGetsALogLineAndAtMostAFallback) {
  const companions::CompanionsStore store;
  struct Case {
    const char* name;
    const char* status;
    const char* companion;
    bool fallback;
  };
  // The fallback needs a completed task and a companion that exists: an interrupted task gets
  // none, and neither does the companion "ghost".
  for (const Case& c : {Case{"interrupted", "interrupted", "quon", false}, Case{"completed", "completed", "quon", true},
                        Case{"companion gone", "completed", "ghost", false}}) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so the "Hi" appended next is the only message before
    // delivery and the counts below hold for each case.
    delete_provider_conversations(chat(), kKey);
    (void)append_message(chat(), kKey, J(R"({"role":"user","content":"Hi"})"));
    deliver_background_result(store, chat(), task("gone-conversation", c.companion), c.status, "Done.", {});

    EXPECT_NE(log_text().find("ui  background result for task-1 could not reach conversation gone-conversation: "
                              "Conversation no longer exists."),
              std::string::npos);
    const auto live = stored(active());
    // "Hi" alone makes one message, and the fallback makes two.
    ASSERT_EQ(live.size(), c.fallback ? 2u : 1u);
    if (!c.fallback) continue;
    // The fallback puts its explanation first, then a blank line, then the result text as it would
    // have been delivered.
    EXPECT_EQ(live.back()["content"], "The conversation that scheduled this task no longer exists.\n\nDone.");
    EXPECT_EQ(live.back()["quonvelli_background_task"]["status"], "completed");
  }
}

TEST(BackgroundResultWithoutStore, LogsAndStoresNothing) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  // A chat built without a database, so delivery has no store to write to.
  Chat chat(std::nullopt);
  deliver_background_result(store, chat, {.id = "t", .parent_key = std::string(kKey), .conversation_id = "c"}, "completed",
                            "x", {});
  std::ifstream in(dirs.local() / "quonvelli.log");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("chat storage is unavailable; a background result could not be delivered"),
            std::string::npos);
  // The cache must not gain the message either, or the screen would show a result that was never
  // stored.
  EXPECT_TRUE(cached_thread_messages(chat, kKey).empty());
}

}  // namespace
}  // namespace qv::chat
