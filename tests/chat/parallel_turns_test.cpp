// Side tasks of a conversation against a real chat store, tasks.db and the scripted loopback
// provider: what a task records, where it runs, what its turn is told, and the refusals that
// leave nothing behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/chat/messages.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/run_guard.h"
#include "app/chat/turn_loop.h"
#include "app/companions/companions.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/memory/goals.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/providers/helpers.h"
#include "tests/support/custom_companions.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::SentTurn;
using test::sent_turn;

// The predicate runs before the clock is looked at, so it is tried at least once, and a slow check
// that ends true after the limit still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Wires a ChatApp by hand from real stores and a loopback provider. The app holds plain pointers
// to the other members, so they must outlive it and every run it started; TearDown therefore waits
// for the runs before the members go.
class SideTasks : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    // The key is needed for a task to be accepted; the refusal test removes it to show that.
    ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
    settings::Settings s = settings::default_settings();
    s.custom_base_url = peer.base_url() + "/v1";
    s.custom_model = "gpt-test";
    s.app_language = "en-US";
    // One background run at a time: a second task stays queued until the first ends. The origin
    // test depends on this to keep a task waiting.
    s.background_tasks_max = 1;
    ASSERT_TRUE(settings::write_settings(s));
    // The shared copy starts from the same values as the settings file, so code reading either one
    // sees the same provider and limit.
    shared = std::make_unique<settings::Shared>(s);
    app.runtime = &h.rt;
    app.companion_store = &companions_;
    app.events = &h.sink;
    app.shared = shared.get();
    app.chat = chat.get();
    app.abort = &abort;
    app.io = &h.io;
    app.turn.tools = &tools;
    app.turn.time = &instant_time;
    app.starts = starts.get();
    app.background_runs = &runs;
    app.background_registries = &registries;
    companion = qv::test::save_comp(companions_);
    ASSERT_FALSE(companion.empty());
    // The default reply for every request. Tests that need a stalled, failing or content-dependent
    // answer replace this handler before they queue anything.
    peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("Done."); });
  }
  // The order matters: cancel what is left, wait for the queue to count no runs, wait for the stop
  // signals to go, then end woken turns. Each step can still touch state that the next one waits
  // on.
  void TearDown() override {
    // A task may finish between the listing and its cancelling, so the result of the cancel is
    // ignored.
    for (const auto& t : all_tasks())
      if (t.status == "queued" || t.status == "running") (void)cancel_background_task(app, t.id);
    ASSERT_TRUE(eventually([&] { return starts->running_task_count() == 0; }, 15s));
    // A run lets go of its stop signal just after the queue counts it done; `stop` finds none
    // for a task that ran once its run has, and only then may the fixture's state go.
    ASSERT_TRUE(eventually([&] {
      // Tasks without a start time never ran, so they have no stop signal to wait for.
      for (const auto& t : all_tasks())
        if (t.started_at && runs.stop(t.id)) return false;
      return true;
    }, 15s));
    // A turn a finished task woke writes into the thread: it ends before the chat store goes.
    abort.stop.request();
    EXPECT_TRUE(h.rt.cancel_tasks(15s));
  }

  // Rows come oldest first. A failed query gives an empty list, which callers can't tell from a
  // store without tasks.
  std::vector<background::BackgroundTask> all_tasks() {
    auto rows = starts->tasks().use([](Db& db) { return background::query_task_rows(db, "ORDER BY created_at"); });
    return rows ? *rows : std::vector<background::BackgroundTask>{};
  }
  std::optional<background::BackgroundTask> row(const std::string& id) {
    for (auto& t : all_tasks())
      if (t.id == id) return t;
    return std::nullopt;
  }
  // The completed row alone is not enough: the queue must have let go of the task too. A failed or
  // cancelled task never settles, so waiting on one runs to the time limit.
  bool settled(const std::string& id) {
    auto t = row(id);
    return t && t->status == "completed" && !starts->knows(id);
  }
  // Sets only the companion and the prompt; each test adds the optional fields it is about, so an
  // unset field stays visible as unset.
  SideTaskRequest request(std::string prompt) {
    SideTaskRequest r;
    r.companion_id = companion;
    r.prompt = std::move(prompt);
    return r;
  }
  // The requests of the turns whose person's message is `prompt`.
  std::vector<SentTurn> turns_for(std::string_view prompt) {
    std::vector<SentTurn> out;
    for (const auto& r : peer.requests()) {
      SentTurn turn = sent_turn(r);
      if (turn.user == prompt) out.push_back(std::move(turn));
    }
    return out;
  }

  // The thread key of the companion's own conversation; child keys are built by adding a suffix to
  // it.
  std::string parent() const { return companion + ":conversation"; }

  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  std::unique_ptr<settings::Shared> shared;
  ChatAbort abort;
  ToolExecutors tools;
  std::shared_ptr<background::StartQueue> starts = std::make_shared<background::StartQueue>();
  BackgroundRuns runs;
  background::BackgroundRegistries registries;
  companions::CompanionsStore companions_;
  // Declared after the members it points to, so it is destroyed before them.
  ChatApp app;
  std::string companion;
};

TEST_F(SideTasks, EachTaskRunsOnAChildThreadOfTheConversationWithTheAdditionInItsSystemText) {
  // The leading blank line belongs to the expected text: the check below wants the system text to
  // end with exactly this string.
  const std::string addition = "\n\nThis work runs apart from the conversation.";
  std::vector<background::BackgroundTask> queued;
  for (const std::string prompt : {"sort the photos", "rename the invoices"}) {
    SideTaskRequest r = request(prompt);
    r.system_addition = addition;
    r.acknowledgment = "Started in parallel.";
    auto task = queue_parallel_conversation_task(app, std::move(r));
    ASSERT_TRUE(task) << task.error().message;
    // This is the task as it was returned at queueing. Its status soon goes stale, so later checks
    // on progress read the row again.
    queued.push_back(*task);
  }
  auto conversation = active_conversation_id(*chat, parent());
  ASSERT_TRUE(conversation);
  ASSERT_FALSE(conversation->empty()) << "the parent thread got no conversation";

  // The parent key is put into a pattern, so its special characters are escaped first: the
  // replacement writes a backslash before the matched character, turning "a.b" into "a\.b". Only
  // then is the suffix with 32 hex digits added.
  const std::regex child(std::regex_replace(parent(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                         "#parallel:[0-9a-f]{32}");
  const std::regex id("[0-9a-f]{32}");
  EXPECT_NE(queued[0].id, queued[1].id);
  EXPECT_NE(queued[0].child_key, queued[1].child_key);
  for (const auto& t : queued) {
    EXPECT_TRUE(std::regex_match(t.child_key, child)) << t.child_key;
    EXPECT_TRUE(std::regex_match(t.id, id)) << t.id;
    EXPECT_NE(t.child_key.substr(t.child_key.size() - 32), t.id) << "the child key and the id share one draw";
    EXPECT_EQ(t.parent_key, parent());
    EXPECT_EQ(t.conversation_id, *conversation);
    EXPECT_EQ(t.agent, "general");
    EXPECT_EQ(t.acknowledgment, "Started in parallel.");
    // The request named no acknowledging run, so none may be stored, even though an acknowledgment
    // text was given.
    EXPECT_FALSE(t.ack_run_id);
  }
  // The first event is the one looked at, because later ones may already report the task as
  // running or completed.
  const auto changed = h.sink.named("background-task-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front().payload["task"]["status"], "queued");

  for (const auto& t : queued) {
    // With one place to run, the second task may have to wait for the first, so each gets its own
    // wait.
    ASSERT_TRUE(eventually([&] { return settled(t.id); })) << t.id;
    EXPECT_EQ(row(t.id)->result, "Done.");
    // The turn ran on the child thread, told why it runs apart, with the prompt as the
    // person's message.
    auto sent = turns_for(t.prompt);
    ASSERT_FALSE(sent.empty()) << t.prompt << "\n" << (peer.requests().empty() ? "" : peer.requests().back().body);
    // Looks at the first request of the turn and requires the addition at the very end, after the
    // rest of the system text.
    EXPECT_TRUE(sent.front().system.ends_with(addition)) << sent.front().system;
    auto stored = cached_thread_messages(*chat, t.child_key);
    ASSERT_FALSE(stored.empty()) << t.child_key;
    EXPECT_EQ(stored.front()["role"], "user");
  }
}

TEST_F(SideTasks, PromptTitleAndAcknowledgingRunAreStoredByTheirRules) {
  background::RunOrigin origin;
  origin.first = "a";
  origin.place = "room-7";
  origin.run = "c";
  origin.member = "d";
  // At 100 characters this is longer than a title may be, so the origin case tests both where the
  // title comes from and its cut to 80.
  origin.fifth = std::string(100, 't');
  struct Case {
    std::string name;
    std::string prompt;
    std::optional<background::RunOrigin> origin;
    std::optional<std::string> ack_run_id;
    std::string stored_prompt, title;
    std::optional<std::string> stored_ack;
  };
  // 19,999 letters and one accented character make 20,000 characters. The stored prompt keeps the
  // first 16,000 and the title the first 80, so the task is shortened and not refused.
  const std::string long_prompt = std::string(19'999, 'p') + "é";
  // 81 characters in 82 bytes of UTF-8, as "é" takes two. The title keeps 80 characters, which is
  // 81 bytes: a cut at 80 bytes would split the "é", and the "z" is dropped.
  const std::string wide = std::string(79, 'w') + "éz";
  // The acknowledging run is trimmed, so "  run-4  " is stored as "run-4", and one of blanks alone
  // is stored as none. In the origin case the title comes from the origin's text and not from the
  // prompt.
  const Case cases[] = {
      {"long", long_prompt, std::nullopt, std::nullopt, long_prompt.substr(0, 16'000), std::string(80, 'p'), std::nullopt},
      {"characters", wide, std::nullopt, std::string("  run-4  "), wide, std::string(79, 'w') + "é", "run-4"},
      {"origin", "check the room", origin, std::string(" \t "), "check the room", std::string(80, 't'), std::nullopt},
  };
  for (const auto& k : cases) {
    SideTaskRequest r = request(k.prompt);
    r.origin = k.origin;
    r.ack_run_id = k.ack_run_id;
    auto task = queue_parallel_conversation_task(app, std::move(r));
    ASSERT_TRUE(task) << k.name << ": " << task.error().message;
    // Reads the stored row, not the returned task, because the rules concern what is kept.
    auto stored = row(task->id);
    ASSERT_TRUE(stored) << k.name;
    EXPECT_EQ(stored->prompt, k.stored_prompt) << k.name;
    EXPECT_EQ(stored->title, k.title) << k.name;
    EXPECT_EQ(stored->ack_run_id, k.stored_ack) << k.name;
    // The queue works on while the test reads, so the task may have got to any of these three
    // states; a failed or cancelled one would be wrong.
    EXPECT_EQ(stored->status == "queued" || stored->status == "running" || stored->status == "completed", true)
        << k.name << ": " << stored->status;
  }
}

TEST_F(SideTasks, RefusalsLeaveNoTaskRunOrConversationBehind) {
  struct Case {
    std::string name;
    std::function<void(SideTaskRequest&)> change;
    std::string error;
  };
  // The expected message is taken from the lookup itself, so the refusal must pass that error on
  // unchanged and the wording is not repeated here.
  auto unknown = companions::load_companion(companions_, "no-such-companion", companions::CompanionSettings{});
  ASSERT_FALSE(unknown);
  // In this order: each case keeps the change of the one before.
  const Case cases[] = {
      {"unknown companion", [](SideTaskRequest& r) { r.companion_id = "no-such-companion"; }, unknown.error().message},
      {"no key", [&](SideTaskRequest&) { ASSERT_TRUE(h.credentials.remove("provider-custom")); }, ""},
      {"paused",
       [&](SideTaskRequest&) {
         // Changes the shared settings only, not the file. The key is still gone from the case
         // before, so expecting the pause message also shows that the pause is reported ahead of
         // the missing key.
         settings::Settings s = shared->settings();
         s.paused_all = true;
         shared->store(s);
       },
       std::string(kPausedEverything)},
  };
  for (const auto& k : cases) {
    // The request is built anew in each round, so the unknown companion does not carry over, while
    // the removed key and the pause live in the fixture and do.
    SideTaskRequest r = request("sort the photos");
    k.change(r);
    auto task = queue_parallel_conversation_task(app, std::move(r));
    ASSERT_FALSE(task) << k.name;
    // An empty expected text means that only the refusal matters and its wording is not checked.
    if (!k.error.empty()) {
      EXPECT_EQ(task.error().message, k.error) << k.name;
    }
    EXPECT_TRUE(all_tasks().empty()) << k.name;
    // Reading the active id creates nothing: a thread without a conversation gives an empty
    // string, which is a success and not an error.
    auto conversation = active_conversation_id(*chat, parent());
    ASSERT_TRUE(conversation) << k.name;
    EXPECT_EQ(*conversation, "") << k.name << ": a conversation was created";
    EXPECT_TRUE(h.sink.named("background-task-changed").empty()) << k.name;
    EXPECT_EQ(peer.request_count(), 0u) << k.name;
  }
}

// With a child key given, no "#parallel:" key is drawn, and the task is filed under that thread's
// conversation instead of the parent's.
TEST_F(SideTasks, AGivenPeerThreadIsTheChildThreadAndItsConversationHoldsTheTask) {
  const std::string peer_key = parent() + "#peer:other";
  SideTaskRequest r = request("what did Nova ask?");
  r.child_key = peer_key;
  auto task = queue_parallel_conversation_task(app, std::move(r));
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(task->child_key, peer_key);
  auto peer_conversation = active_conversation_id(*chat, peer_key);
  ASSERT_TRUE(peer_conversation);
  EXPECT_EQ(task->conversation_id, *peer_conversation);
  auto parent_conversation = active_conversation_id(*chat, parent());
  ASSERT_TRUE(parent_conversation);
  EXPECT_EQ(*parent_conversation, "") << "only the given thread needed a conversation";
  ASSERT_TRUE(eventually([&] { return settled(task->id); }));
  EXPECT_FALSE(cached_thread_messages(*chat, peer_key).empty());
}

TEST_F(SideTasks, TheOriginWaitsWithItsTaskAndOutsideContentFollowsTheHandOff) {
  // The only place to run is taken, so the next task waits with its origin.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("hold the line") != std::string::npos) {
      auto slow = FakeProvider::chat_completion("too late");
      // The stall is longer than the 15 seconds the waits below allow, so the holder keeps the
      // only place until the test cancels it.
      slow.stall_before_head = 30s;
      return slow;
    }
    return FakeProvider::chat_completion("Done.");
  });
  auto holder = queue_parallel_conversation_task(app, request("hold the line"));
  ASSERT_TRUE(holder) << holder.error().message;
  // The next task may be queued only once the holder runs; before that, it is not certain which of
  // the two would get the place.
  ASSERT_TRUE(eventually([&] { return row(holder->id)->status == "running"; }));

  chat->threads.mark_outside_content("run-read-web", now_unix_ms());
  background::RunOrigin first, second;
  first.place = "room-1";
  first.fifth = "first origin";
  second.place = "room-2";
  second.fifth = "second origin";
  second.kind = background::RunOrigin::Kind::group;
  SideTaskRequest r = request("post the summary");
  r.origin = first;
  // This is the request's only tie to the run marked above; through it the mark has to reach the
  // new task.
  r.ack_run_id = "run-read-web";
  auto waiting = queue_parallel_conversation_task(app, std::move(r));
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ(row(waiting->id)->status, "queued");
  EXPECT_EQ(waiting->title, "first origin");
  // The origin is kept under the child thread's key, not the task id, so whoever looks it up needs
  // only the thread it runs on.
  auto kept = registries.turn_origins.find(waiting->child_key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->place_id(), "room-1");
  // The task's turn runs as a child of the task's run key and reads the mark there.
  chat->threads.record_run_parent("waiting-turn", background::background_run_key(waiting->id), now_unix_ms());
  EXPECT_TRUE(chat->threads.outside_content_seen("waiting-turn"));

  // A second record under the same key replaces the first and hands it back.
  auto replaced = registries.turn_origins.insert(waiting->child_key, second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->place_id(), "room-1");
  EXPECT_EQ(registries.turn_origins.find(waiting->child_key)->place_id(), "room-2");
  EXPECT_EQ(registries.turn_origins.find(waiting->child_key)->kind, background::RunOrigin::Kind::group);

  // The counterpart: its acknowledging run carries no mark, so a turn below this task must not be
  // seen as having read outside content.
  SideTaskRequest clean = request("tidy the notes");
  clean.ack_run_id = "run-quiet";
  auto untouched = queue_parallel_conversation_task(app, std::move(clean));
  ASSERT_TRUE(untouched);
  chat->threads.record_run_parent("untouched-turn", background::background_run_key(untouched->id), now_unix_ms());
  EXPECT_FALSE(chat->threads.outside_content_seen("untouched-turn"));

  // Once the waiting task runs, its origin is taken out.
  ASSERT_TRUE(cancel_background_task(app, holder->id));
  ASSERT_TRUE(eventually([&] { return settled(waiting->id); }));
  EXPECT_FALSE(registries.turn_origins.find(waiting->child_key));
}

// Every user text of a recorded chat-completions request, in order.
std::vector<std::string> user_texts(const test::RecordedRequest& request) {
  std::vector<std::string> out;
  // Parsing without exceptions turns a malformed body into a discarded value, which is not an
  // object, so such a request yields no texts.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return out;
  for (const auto& m : body.value("messages", Json::array()))
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
      out.push_back(m["content"].get<std::string>());
  return out;
}

// Builds the exact message a finished task sends to its companion. It is looked for inside parsed
// user texts, so every character counts, the runs of spaces included, while quotes need no JSON
// escaping. The title here equals the prompt, as these tasks have no origin.
std::string wake_text(std::string_view outcome, std::string_view title) {
  return fmt::format(
      "[Background task {}: \"{}\". Its report is already shown in the conversation.]         Continue the person's "
      "request from this result: take the next step only if the request asked for more than the task did,         "
      "otherwise give a short takeaway that adds what the report does not say (what it means for them, or the one "
      "next step worth offering). Never say the request is done or already answered, and never describe this "
      "message. The task already did its work: do not redo it, check it again or start it over with tools. Do not "
      "repeat the report.",
      outcome, title);
}

// Reads the whole log on each call, so lines written since the last call are seen; a log that
// can't be opened gives an empty string.
std::string read_app_log() {
  std::ifstream in(app_log_path());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A finished task of the conversation on screen wakes its companion, whose turn goes on from
// the report and passes the goal check again; when the person has moved to another
// conversation nobody is woken and the task's conversation's goal waits for them.
TEST_F(SideTasks, AFinishedTaskWakesItsCompanionOrPausesTheGoalOfAConversationLeft) {
  // Holds the last task's reply back until the test has changed conversations. Should an assertion
  // end the test early, destroying the promise makes the future ready, so the provider's handler
  // does not stay blocked.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The order of the tests matters. A wake message quotes the task's title, so the wake for
  // "rename the invoices" contains those words too; were the invoice test first, the woken turn
  // would get the 400 meant for the task.
  peer.set_handler([released](const test::RecordedRequest& request) {
    if (request.body.find("You are an independent goal checker") != std::string::npos)
      return FakeProvider::chat_completion(R"({"status":"met","reason":"The photos are sorted."})");
    if (request.body.find("Its report is already shown in the conversation.") != std::string::npos)
      return FakeProvider::chat_completion("Next, pick the album cover.");
    if (request.body.find("rename the invoices") != std::string::npos)
      return FakeProvider::error(400, "The invoices are locked.");
    if (request.body.find("check the prices") != std::string::npos)
      (void)released.wait_for(30s);
    return FakeProvider::chat_completion("Three folders made.");
  });
  // The goals table is created on demand before the goal is written, and the first error of the
  // two steps is returned.
  auto start_goal = [&](const std::string& conversation) {
    auto started = chat->store.use([&](Db& db) -> Result<void> {
      if (auto r = memory::ensure_goals_table(db); !r) return r;
      return memory::start_goal(db, conversation, "Sort every photo", "");
    });
    ASSERT_TRUE(started) << started.error().message;
  };
  // Gives a result around an optional: the read can fail, or succeed and find no goal. That is why
  // the waits below test both layers before looking at the status.
  auto goal_of = [&](const std::string& conversation) {
    return chat->store.use([&](Db& db) { return memory::read_goal(db, conversation); });
  };
  // Searches every request recorded since the test began, so the text looked for must name its
  // task; the title inside the wake text does that.
  auto woke = [&](const std::string& text) {
    for (const auto& r : peer.requests())
      for (const auto& user : user_texts(r))
        if (user.find(text) != std::string::npos) return true;
    return false;
  };

  struct Case {
    std::string name;
    std::string prompt;
    std::string outcome;  // the wake text's first word
    std::string status;
  };
  // A failed task wakes its companion just as a completed one does; only the outcome word in the
  // wake text and the stored status differ.
  const Case open_cases[] = {
      {"a completed task", "sort the photos", "finished", "completed"},
      {"a failed task", "rename the invoices", "failed", "failed"},
  };
  for (const auto& k : open_cases) {
    SCOPED_TRACE(k.name);
    // A goal belongs to a conversation id, so the thread needs a conversation before the goal can
    // be started.
    auto conversation = ensure_thread_conversation(*chat, parent());
    ASSERT_TRUE(conversation) << conversation.error().message;
    start_goal(*conversation);
    auto task = queue_parallel_conversation_task(app, request(k.prompt));
    ASSERT_TRUE(task) << task.error().message;
    ASSERT_TRUE(eventually([&] { return woke(wake_text(k.outcome, k.prompt)); }, 30s));
    // The goal checker always answers "met", so the goal turns complete once a reply has been put
    // to it.
    ASSERT_TRUE(eventually([&] {
      auto goal = goal_of(*conversation);
      return goal && *goal && (*goal)->status == "complete";
    }, 30s)) << "the woken turn's reply was not checked against the goal";
    EXPECT_EQ(row(task->id)->status, k.status);
    EXPECT_NE(read_app_log().find("ui  background task " + task->id + " woke its companion ("), std::string::npos);
    // The request being sent does not mean that its reply is stored, so the thread is polled until
    // the woken turn's answer appears.
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : cached_thread_messages(*chat, parent()))
        if (content_text(m.value("content", OrderedJson())) == "Next, pick the album cover.") return true;
      return false;
    }, 30s));
    // The wake turn is the app's own: the windows' queue never lists it.
    EXPECT_TRUE(chat->queue.snapshot().empty());
    // The turn must be over, in the queue as well as in the run slot, before the conversation is
    // changed; otherwise the change would happen under a turn still at work.
    ASSERT_TRUE(eventually([&] { return !chat->queue.pass_running() && !abort.busy.load(); }, 30s));
    // The next case gets a conversation of its own, and with it a goal apart from the one just
    // completed.
    auto fresh = new_conversation_for_thread(*chat, parent());
    ASSERT_TRUE(fresh) << fresh.error().message;
  }

  // The person opens another conversation while the task runs.
  auto left = ensure_thread_conversation(*chat, parent());
  ASSERT_TRUE(left);
  StoredMessage asked = StoredMessage::object();
  asked["role"] = "user";
  asked["content"] = "check the prices";
  // Puts the person's request into the conversation about to be left, so the task that follows
  // belongs to a conversation with a message in it.
  append_message(*chat, parent(), std::move(asked));
  start_goal(*left);
  auto task = queue_parallel_conversation_task(app, request("check the prices"));
  ASSERT_TRUE(task) << task.error().message;
  // The handler holds this task's reply, so once it is running it stays so while the conversation
  // is changed.
  ASSERT_TRUE(eventually([&] { return row(task->id)->status == "running"; }));
  auto other = new_conversation_for_thread(*chat, parent());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_NE(other->active_id, *left);
  // Released only after the change: a task finishing earlier would find its conversation still on
  // screen and wake the companion.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return settled(task->id); }, 30s));
  ASSERT_TRUE(eventually([&] {
    auto goal = goal_of(*left);
    return goal && *goal && (*goal)->status == "paused";
  }, 30s));
  EXPECT_EQ((*goal_of(*left))->note,
            "Background work finished while you were in another conversation. Resume the goal to continue.");
  // Looked at only after the goal is paused, when the finished task has been dealt with; checked
  // sooner, a missing wake could just mean that it had not come yet.
  EXPECT_FALSE(woke(wake_text("finished", "check the prices")));
  // The task's id is part of the searched line, so the wakes logged for the two earlier cases do
  // not match.
  EXPECT_EQ(read_app_log().find("ui  background task " + task->id + " woke its companion"), std::string::npos);
}

}  // namespace
}  // namespace qv::chat
