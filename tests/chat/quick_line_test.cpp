// The quick line against a real chat store and the scripted loopback provider: what its model
// is told, which answers are shown, and how the turn's own words stop it.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/humanizer.h"
#include "app/chat/quick_line.h"
#include "app/chat/run_guard.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_store.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

// Runs the line's task to its end.
void run_line_task(test::ProviderHarness& h, QuickLine q) {
  // The lambda captures nothing and takes the line as a parameter, so the coroutine's own frame
  // holds it. A capture would be gone with the closure at the end of this statement, before
  // test::run drives the task.
  auto done = [](QuickLine line) -> Task<bool> {
    co_await quick_line_task(std::move(line));
    co_return true;
  }(std::move(q));
  (void)test::run(h.rt, std::move(done));
}

// Reads the whole log as it stands now, and gives an empty string when the file cannot be opened.
// The log grows from case to case, so a caller notes the size first and looks only at what came
// after.
std::string read_log() {
  std::ifstream in(app_log_path());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The app holds raw pointers to the fixture's members, so these must live as long as it does.
// `dirs` is declared before `chat`, which keeps the temporary directories until the store opened
// in SetUp is closed.
class QuickLines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    // Stored under the same name as engine.key_name below, which is how the engine refers to its
    // key.
    ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
    settings::Settings s = settings::default_settings();
    shared = std::make_unique<settings::Shared>(s);
    app.runtime = &h.rt;
    app.companion_store = &companions_;
    app.events = &h.sink;
    app.shared = shared.get();
    app.chat = chat.get();
    app.abort = &abort;
    app.io = &h.io;
    app.starts = starts.get();
    engine.label = "Custom";
    engine.provider = "custom";
    engine.base_url = peer.base_url() + "/v1";
    engine.key_name = "provider-custom";
    engine.model = "gpt-test";
    engine.dialect = providers::kDialectOpenAi;
    ASSERT_TRUE(ensure_thread_conversation(*chat, key));
    // This state is what makes the thread count as having a running turn; once it is removed,
    // quick_line_for gives nothing. Its run id is found again on the stored line.
    chat->thread_states.put(key, ThreadState{"run-q1", "opening-" + key, std::nullopt});
  }

  // The quick line for `text`, run to its end.
  void run_line(std::string text, const std::function<void(QuickLine&)>& change = {}) {
    auto q = quick_line_for(app, engine, key, "\n\nYou are Nova.", text, "queued-7");
    ASSERT_TRUE(q);
    // The change is made before the task starts, so a test can raise the stop flag as if the turn
    // had already spoken.
    if (change) change(*q);
    run_line_task(h, std::move(*q));
  }
  // A message without the mark counts as false. The first line saved by the turn itself carries
  // the mark too, so it is counted here beside the quick lines.
  std::vector<StoredMessage> acks() {
    std::vector<StoredMessage> out;
    for (auto& m : cached_thread_messages(*chat, key))
      if (m.value("quonvelli_ack", false)) out.push_back(m);
    return out;
  }

  const std::string key = "nova:conversation";
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  std::unique_ptr<settings::Shared> shared;
  ChatAbort abort;
  std::shared_ptr<background::StartQueue> starts = std::make_shared<background::StartQueue>();
  companions::CompanionsStore companions_;
  ChatApp app;
  providers::ResolvedEngine engine;
};

TEST_F(QuickLines, TheModelIsToldTheRulesTheRecentLinesAndTheRunningWork) {
  for (int i = 0; i < 10; ++i) {
    StoredMessage m = StoredMessage::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    // The last of the ten is 2,000 characters long, to meet the cut at 1,500.
    m["content"] = i == 9 ? std::string(2'000, 'x') : "line " + std::to_string(i);
    append_message(*chat, key, std::move(m));
  }
  StoredMessage tool = StoredMessage::object();
  tool["role"] = "tool";
  tool["content"] = "tool output";
  append_message(*chat, key, std::move(tool));
  auto conversation = active_conversation_id(*chat, key);
  ASSERT_TRUE(conversation);
  // Only the completed task b is missing from the expected list; a paused task counts as running
  // work just as a running one does.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "paused"}, {"b", "completed"}, {"c", "running"}}) {
    background::BackgroundTask t;
    t.id = id;
    t.companion_id = "nova";
    t.parent_key = key;
    t.conversation_id = *conversation;
    t.child_key = key + "#parallel:" + id;
    t.title = "task " + id;
    t.prompt = "do " + id;
    t.status = status;
    t.created_at = static_cast<std::int64_t>(id[0]);
    t.updated_at = t.created_at;
    ASSERT_TRUE(starts->tasks().use([&](Db& db) { return background::insert_background_task(db, t); }));
  }
  // A hyphen means nothing to add, so this test stores no line and looks at the request alone.
  peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("-"); });
  run_line(std::string(1'600, 'm'));

  ASSERT_EQ(peer.request_count(), 1u);
  const Json body = Json::parse(peer.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 160);
  const std::string system = body["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("You are the quick first reply of this companion. The real work is running and its "
                                 "answer will follow."));
  // Searched as one joined string, so the rules, the short form and the persona must follow each
  // other in this order with nothing between them.
  EXPECT_NE(system.find("If a line would add nothing, reply with a single hyphen.\n\n" + trim(humanizer_short_form()) +
                        "\n\nThe companion:\n\nYou are Nova."),
            std::string::npos);
  std::string lines;
  // Of the messages 0 to 9 the last eight are kept, 2 to 9, oldest first; number 9 is the long one
  // added below.
  for (int i = 2; i < 9; ++i) lines += (i % 2 == 0 ? "user: line " : "assistant: line ") + std::to_string(i) + "\n";
  lines += "assistant: " + std::string(1'500, 'x');
  const std::string expected = "Work still running in the background (its result will be posted on its own):\n"
                               "- task a\n- task c\n\n" + lines + "\nuser: " + std::string(1'500, 'm');
  EXPECT_EQ(body["messages"][1]["content"], expected);
}

TEST_F(QuickLines, OnlyAUsableLineThatComesBeforeTheTurnSpeaksIsShown) {
  struct Case {
    std::string name;
    std::string answer;
    bool turn_spoke;
    std::string log;
    bool shown;
  };
  const Case cases[] = {
      {"hyphen", "-", false, "ui  quick line passed after ", false},
      {"two lines", "Looking.\nStill looking.", false, "ui  quick line passed after ", false},
      {"late", "Checking the trains now.", true, "ui  quick line arrived after the turn's own words (", false},
      {"shown", "Checking the trains now.", false, "ui  quick line shown after ", true},
  };
  // The stored lines pile up over the cases, so the one that is shown must stay last or the
  // expected count of zero would fail.
  for (const auto& k : cases) {
    peer.set_handler([&](const test::RecordedRequest&) { return FakeProvider::chat_completion(k.answer); });
    const std::size_t before = read_log().size();
    // The late and the shown case get the same answer; only this flag decides between them.
    run_line("what about trains", [&](QuickLine& q) { q.stop->store(k.turn_spoke); });
    // The expected text stops before the measured time, which differs from run to run.
    EXPECT_NE(read_log().substr(before).find(k.log), std::string::npos) << k.name << ": " << read_log().substr(before);
    EXPECT_EQ(acks().size(), k.shown ? 1u : 0u) << k.name;
  }
  const auto shown = acks().back();
  EXPECT_EQ(shown["content"], "Checking the trains now.");
  EXPECT_EQ(shown["quonvelli_ack_after"], "queued-7");
  EXPECT_EQ(shown["quonvelli_run_id"], "run-q1");
  EXPECT_EQ(chat->thread_states.find(key)->first_line, "Checking the trains now.");
  EXPECT_FALSE(h.sink.named("chat-history-changed").empty());
}

TEST_F(QuickLines, TheTurnsFirstLineStopsAQuickLineStillBeingWritten) {
  // The model would answer long after the turn spoke; the line must never be stored.
  peer.set_handler([](const test::RecordedRequest&) {
    auto slow = FakeProvider::chat_completion("Checking the trains now.");
    // Long enough that the first line below is saved while this request is still waiting.
    slow.stall_before_head = 4s;
    return slow;
  });
  auto q = quick_line_for(app, engine, key, "persona", "what about trains", "queued-7");
  ASSERT_TRUE(q);
  // The guard shares the stop flag and the cancel handle with the line, so it has to be made
  // before the line is moved into its task.
  ASSERT_TRUE(chat->thread_states.add_quick_line(key, QuickLineGuard{q->stop, q->cancel}));
  std::thread writer([&] { run_line_task(h, std::move(*q)); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (peer.request_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(peer.request_count(), 1u);
  // Saved only once the peer has the request, so the quick line is stopped in the middle of its
  // model call and not before it.
  save_first_line(*chat, &h.sink, key, "run-q1", "Looking at the timetable.");
  writer.join();
  auto stored = acks();
  // The single stored line is the turn's own, and its guard is no longer registered.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["content"], "Looking at the timetable.");
  EXPECT_TRUE(chat->thread_states.take_quick_lines(key).empty());
}

TEST_F(QuickLines, NoQuickLineWithoutARunningTurn) {
  chat->thread_states.remove(key);
  EXPECT_FALSE(quick_line_for(app, engine, key, "persona", "hi", "queued-1"));
  // The starting call must accept the same refusal quietly, without asking the model.
  start_quick_line(app, engine, key, "persona", "hi", "queued-1");
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace qv::chat
