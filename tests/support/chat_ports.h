#pragma once
// Fake chat ports for turn tests: each answers through the test's own function, and an empty
// function gives the quiet answer (nothing waits, nothing comes, nothing is told).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/background/tasks.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/ports.h"
#include "app/chat/turn/handoff.h"
#include "app/core/utf8.h"

namespace qv::test {

struct FakeBackgroundAcks final : chat::BackgroundAcknowledgment {
  std::function<void(const std::string& run_id)> on_acknowledge;
  std::function<void(const std::string& run_id)> on_abandon;
  std::function<void(const std::string& task_id, const std::string& intent)> on_intent;
  void acknowledge(const std::string& run_id) const override {
    if (on_acknowledge) on_acknowledge(run_id);
  }
  void abandon(const std::string& run_id) const override {
    if (on_abandon) on_abandon(run_id);
  }
  void intent(const std::string& task_id, const std::string& intent) const override {
    if (on_intent) on_intent(task_id, intent);
  }
};

// Starts each side turn as a task of the id `run` gives (empty: "task-1"), or refuses with
// its failure; `on_run_queue` hears the queue's worker asked for.
struct FakeHandOff final : chat::BackgroundHandOff {
  std::function<Result<std::string>(const chat::SideTaskRequest&)> run;
  std::function<void()> on_run_queue;
  Result<background::BackgroundTask> start(std::string_view thread_key, const chat::SideTaskRequest& side) const override {
    auto id = run ? run(side) : Result<std::string>(std::string("task-1"));
    if (!id) return std::move(id).error();
    background::BackgroundTask task;
    task.id = *id;
    task.companion_id = side.companion_id;
    task.parent_key = std::string(thread_key);
    task.conversation_id = "conversation-of-" + side.companion_id;
    task.child_key = task.parent_key + "#parallel:" + *id;
    task.title = cut_chars(side.origin ? side.origin->title() : side.prompt, chat::kSideTaskTitleChars);
    task.prompt = side.prompt;
    task.acknowledgment = side.acknowledgment;
    task.status = "queued";
    return task;
  }
  void run_queue() const override {
    if (on_run_queue) on_run_queue();
  }
};

struct FakeFollowUps final : chat::ChannelFollowUps {
  std::function<std::vector<std::pair<std::uint64_t, std::string>>(std::string_view)> on_take;
  std::function<bool(std::string_view)> on_new_request;
  std::function<bool(std::string_view)> on_follow_up;
  std::function<std::shared_ptr<StopSignal>(std::string_view)> on_next;
  std::vector<std::pair<std::uint64_t, std::string>> take(std::string_view key) const override {
    return on_take ? on_take(key) : std::vector<std::pair<std::uint64_t, std::string>>{};
  }
  bool new_request_waiting(std::string_view key) const override { return on_new_request && on_new_request(key); }
  bool follow_up_waiting(std::string_view key) const override { return on_follow_up && on_follow_up(key); }
  std::shared_ptr<StopSignal> next_message(std::string_view key) const override {
    return on_next ? on_next(key) : nullptr;
  }
};

// The registry of threads: each thread's record from `on_speaker` (empty: none speaks).
struct FakeSpeakers final : chat::ThreadSpeakers {
  std::function<std::optional<chat::ThreadSpeaker>(std::string_view)> on_speaker;
  std::optional<chat::ThreadSpeaker> speaker(std::string_view key) const override {
    return on_speaker ? on_speaker(key) : std::nullopt;
  }
};

// Routes each thread through `on_route` (empty: no thread is a channel chat's) and sends
// through `on_send` (empty: every send succeeds).
struct FakeChannelLines final : chat::ChannelLines {
  std::function<std::optional<chat::ChannelRoute>(std::string_view)> on_route;
  std::function<Task<Result<void>>(chat::ChannelRoute, std::string)> on_send;
  std::optional<chat::ChannelRoute> route(std::string_view key) const override {
    return on_route ? on_route(key) : std::nullopt;
  }
  Task<Result<void>> send(chat::ChannelRoute route, std::string line) const override {
    if (on_send) return on_send(std::move(route), std::move(line));
    return sent_anyway();
  }

 private:
  static Task<Result<void>> sent_anyway() { co_return ok(); }
};

}  // namespace qv::test
