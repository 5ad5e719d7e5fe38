// Side tasks of a conversation against a real chat store, tasks.db and the scripted loopback
// provider: what a task records, where it runs, what its turn is told, and the refusals that
// leave nothing behind.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/run_guard.h"
#include "app/chat/turn_loop.h"
#include "app/companions/companions.h"
#include "app/core/clock.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The system text and the first user text of a recorded chat-completions request.
struct SentTurn {
  std::string system;
  std::string user;
};

SentTurn sent_turn(const test::RecordedRequest& request) {
  SentTurn out;
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return out;
  for (const auto& m : body.value("messages", Json::array())) {
    if (!m.is_object() || !m.contains("content")) continue;
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      for (const auto& part : m["content"])
        if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
    }
    if (m.value("role", "") == "system") out.system += text;
    if (m.value("role", "") == "user" && out.user.empty()) out.user = text;
  }
  return out;
}

class SideTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
    settings::Settings s = settings::default_settings();
    s.custom_base_url = peer.base_url() + "/v1";
    s.custom_model = "gpt-test";
    s.app_language = "en-US";
    s.background_tasks_max = 1;
    ASSERT_TRUE(settings::write_settings(s));
    shared = std::make_unique<settings::Shared>(s);
    app.runtime = &h.rt;
    app.companion_store = &companions_;
    app.events = &h.sink;
    app.shared = shared.get();
    app.chat = chat.get();
    app.abort = &abort;
    app.io = &h.io;
    app.turn.tools = &tools;
    app.turn.sleep = [](std::chrono::nanoseconds) -> Task<void> { co_return; };
    app.starts = starts.get();
    app.background_runs = &runs;
    app.background_registries = &registries;
    companions::Companion c;
    c.name = "Comp";
    c.color = "#336699";
    c.theme = "luna";
    c.provider = "custom";
    auto saved = companions::save_companion(companions_, c, companions::CompanionSettings{});
    ASSERT_TRUE(saved) << saved.error().message;
    companion = saved->id;
    peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("Done."); });
  }
  void TearDown() override {
    for (const auto& t : all_tasks())
      if (t.status == "queued" || t.status == "running") (void)cancel_background_task(app, t.id);
    ASSERT_TRUE(eventually([&] { return starts->running_task_count() == 0; }, 15s));
    // A run lets go of its stop signal just after the queue counts it done; `stop` finds none
    // for a task that ran once its run has, and only then may the fixture's state go.
    ASSERT_TRUE(eventually([&] {
      for (const auto& t : all_tasks())
        if (t.started_at && runs.stop(t.id)) return false;
      return true;
    }, 15s));
  }

  std::vector<background::BackgroundTask> all_tasks() {
    auto rows = starts->tasks().use([](Db& db) { return background::query_task_rows(db, "ORDER BY created_at"); });
    return rows ? *rows : std::vector<background::BackgroundTask>{};
  }
  std::optional<background::BackgroundTask> row(const std::string& id) {
    for (auto& t : all_tasks())
      if (t.id == id) return t;
    return std::nullopt;
  }
  bool settled(const std::string& id) {
    auto t = row(id);
    return t && t->status == "completed" && !starts->knows(id);
  }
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
  ChatApp app;
  std::string companion;
};

TEST_F(SideTasks, EachTaskRunsOnAChildThreadOfTheConversationWithTheAdditionInItsSystemText) {
  const std::string addition = "\n\nThis work runs apart from the conversation.";
  std::vector<background::BackgroundTask> queued;
  for (const std::string prompt : {"sort the photos", "rename the invoices"}) {
    SideTaskRequest r = request(prompt);
    r.system_addition = addition;
    r.acknowledgment = "Started in parallel.";
    auto task = queue_parallel_conversation_task(app, std::move(r));
    ASSERT_TRUE(task) << task.error().message;
    queued.push_back(*task);
  }
  auto conversation = active_conversation_id(*chat, parent());
  ASSERT_TRUE(conversation);
  ASSERT_FALSE(conversation->empty()) << "the parent thread got no conversation";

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
    EXPECT_FALSE(t.ack_run_id);
  }
  const auto changed = h.sink.named("background-task-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front().payload["task"]["status"], "queued");

  for (const auto& t : queued) {
    ASSERT_TRUE(eventually([&] { return settled(t.id); })) << t.id;
    EXPECT_EQ(row(t.id)->result, "Done.");
    // The turn ran on the child thread, told why it runs apart, with the prompt as the
    // person's message.
    auto sent = turns_for(t.prompt);
    ASSERT_FALSE(sent.empty()) << t.prompt << "\n" << (peer.requests().empty() ? "" : peer.requests().back().body);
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
  origin.fifth = std::string(100, 't');
  struct Case {
    std::string name;
    std::string prompt;
    std::optional<background::RunOrigin> origin;
    std::optional<std::string> ack_run_id;
    std::string stored_prompt, title;
    std::optional<std::string> stored_ack;
  };
  const std::string long_prompt = std::string(19'999, 'p') + "é";
  const std::string wide = std::string(79, 'w') + "éz";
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
    auto stored = row(task->id);
    ASSERT_TRUE(stored) << k.name;
    EXPECT_EQ(stored->prompt, k.stored_prompt) << k.name;
    EXPECT_EQ(stored->title, k.title) << k.name;
    EXPECT_EQ(stored->ack_run_id, k.stored_ack) << k.name;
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
  auto unknown = companions::load_companion(companions_, "no-such-companion", companions::CompanionSettings{});
  ASSERT_FALSE(unknown);
  // In this order: each case keeps the change of the one before.
  const Case cases[] = {
      {"unknown companion", [](SideTaskRequest& r) { r.companion_id = "no-such-companion"; }, unknown.error().message},
      {"no key", [&](SideTaskRequest&) { ASSERT_TRUE(h.credentials.remove("provider-custom")); }, ""},
      {"paused",
       [&](SideTaskRequest&) {
         settings::Settings s = shared->settings();
         s.paused_all = true;
         shared->store(s);
       },
       std::string(kPausedEverything)},
  };
  for (const auto& k : cases) {
    SideTaskRequest r = request("sort the photos");
    k.change(r);
    auto task = queue_parallel_conversation_task(app, std::move(r));
    ASSERT_FALSE(task) << k.name;
    if (!k.error.empty()) {
      EXPECT_EQ(task.error().message, k.error) << k.name;
    }
    EXPECT_TRUE(all_tasks().empty()) << k.name;
    auto conversation = active_conversation_id(*chat, parent());
    ASSERT_TRUE(conversation) << k.name;
    EXPECT_EQ(*conversation, "") << k.name << ": a conversation was created";
    EXPECT_TRUE(h.sink.named("background-task-changed").empty()) << k.name;
    EXPECT_EQ(peer.request_count(), 0u) << k.name;
  }
}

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
      slow.stall_before_head = 30s;
      return slow;
    }
    return FakeProvider::chat_completion("Done.");
  });
  auto holder = queue_parallel_conversation_task(app, request("hold the line"));
  ASSERT_TRUE(holder) << holder.error().message;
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
  r.ack_run_id = "run-read-web";
  auto waiting = queue_parallel_conversation_task(app, std::move(r));
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ(row(waiting->id)->status, "queued");
  EXPECT_EQ(waiting->title, "first origin");
  auto kept = registries.turn_origins.find(waiting->child_key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->place_id(), "room-1");
  EXPECT_TRUE(chat->threads.outside_content_seen("background-" + waiting->child_key));

  // A second record under the same key replaces the first and hands it back.
  auto replaced = registries.turn_origins.insert(waiting->child_key, second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->place_id(), "room-1");
  EXPECT_EQ(registries.turn_origins.find(waiting->child_key)->place_id(), "room-2");
  EXPECT_EQ(registries.turn_origins.find(waiting->child_key)->kind, background::RunOrigin::Kind::group);

  SideTaskRequest clean = request("tidy the notes");
  clean.ack_run_id = "run-quiet";
  auto untouched = queue_parallel_conversation_task(app, std::move(clean));
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(chat->threads.outside_content_seen("background-" + untouched->child_key));

  // Once the waiting task runs, its origin is taken out.
  ASSERT_TRUE(cancel_background_task(app, holder->id));
  ASSERT_TRUE(eventually([&] { return settled(waiting->id); }));
  EXPECT_FALSE(registries.turn_origins.find(waiting->child_key));
}

}  // namespace
}  // namespace qv::chat
