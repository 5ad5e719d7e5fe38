#pragma once
// What the background tasks tell the windows, as these tests read it: a sink that hands the
// task of each "background-task-changed" back as a record, the entry of each "chat-progress"
// and any other event to the test's own handlers (an unset one drops the event).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/ports.h"
#include "app/background/run_origins.h"
#include "app/background/tasks.h"
#include "app/ipc/events.h"

namespace qv::test {

// The record an announced task was written from; the fields the announcement leaves out
// (prompt, result, resumed) stay empty.
inline background::BackgroundTask announced_task(const OrderedJson& j) {
  auto text = [&](const char* key) { return j.value(key, std::string()); };
  auto maybe_text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto maybe_at = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  background::BackgroundTask t;
  t.id = text("id");
  t.companion_id = text("companionId");
  t.parent_key = text("parentKey");
  t.conversation_id = text("conversationId");
  t.child_key = text("childKey");
  t.title = text("title");
  t.acknowledgment = text("acknowledgment");
  t.agent = text("agent");
  t.status = text("status");
  t.ack_run_id = maybe_text("ackRunId");
  t.detail = maybe_text("detail");
  t.created_at = maybe_at("createdAt").value_or(0);
  t.updated_at = maybe_at("updatedAt").value_or(0);
  t.started_at = maybe_at("startedAt");
  t.ended_at = maybe_at("endedAt");
  t.routine_id = maybe_text("routineId");
  return t;
}

class TaskEvents final : public ipc::EventSink {
 public:
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    if (event == "background-task-changed") {
      if (changed) changed(announced_task(payload.at("task")));
    } else if (event == "chat-progress") {
      if (progress) progress(payload);
    } else if (other) {
      other(event, payload);
    }
  }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override {
    emit_all(event, payload);
  }

  std::function<void(const background::BackgroundTask&)> changed;
  std::function<void(const OrderedJson& entry)> progress;
  std::function<void(std::string_view event, const OrderedJson& payload)> other;
};

// The chat path's side of a run's end, handed to the test: the steps come from `steps`, the
// delivery goes to `delivered_to` (a peer's answer to `answered`), the rest to `record` (an
// unset one drops it).
class RunEnds final : public background::RunConversation {
 public:
  std::function<void(std::string line)> record;
  std::function<std::vector<OrderedJson>(const background::BackgroundTask&)> steps;
  std::function<void(const background::BackgroundTask&, const std::string& text, const std::vector<OrderedJson>&)>
      delivered_to;
  std::function<void(const background::BackgroundTask&, const std::string& text)> answered;

  void drop_waiting_text(const std::string& key) const override {
    if (record) record("drop " + key);
  }
  std::vector<OrderedJson> worker_steps(const background::BackgroundTask& t) const override {
    return steps ? steps(t) : std::vector<OrderedJson>{};
  }
  void deliver(const background::BackgroundTask& t, const std::string& text,
               const std::vector<OrderedJson>& taken) const override {
    if (delivered_to) delivered_to(t, text, taken);
  }
  void deliver_peer_answer(const background::BackgroundTask& t, const std::string& text) const override {
    if (answered) answered(t, text);
  }
  void notify_conversation(const background::BackgroundTask& t) const override {
    if (record) record("notify " + t.status);
  }
};

// The reports back to where work was handed over, handed to `heard`.
class HeardReports final : public background::OriginReports {
 public:
  using Heard = std::function<void(const background::RunOrigin&, const background::BackgroundTask&,
                                   const std::string& report, const std::vector<OrderedJson>& steps)>;
  explicit HeardReports(Heard heard) : heard_(std::move(heard)) {}
  void report(const background::RunOrigin& origin, const background::BackgroundTask& final_copy,
              const std::string& report, const std::vector<OrderedJson>& steps) const override {
    heard_(origin, final_copy, report, steps);
  }

 private:
  Heard heard_;
};

}  // namespace qv::test
