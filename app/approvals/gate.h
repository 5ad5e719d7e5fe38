#pragma once
// The approval gate in front of every companion action that can change something outside the
// conversation. Phase 1 decides without the person (pause, review rules, policy, the guard for
// turns that read outside content); phase 2 shows a card, waits at most 108 s on its `Pending`
// entry and turns the answer into a go-ahead or a refusal text for the model. Every decision
// is written to approvals.jsonl.
//
// Thread safety: any number of gates may wait at once. `ApprovalCards` has one lock, held only
// for one map operation; no lock is held across the wait or while an event is sent.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/approvals/action.h"
#include "app/approvals/log.h"
#include "app/approvals/pending.h"
#include "app/approvals/ports.h"
#include "app/async/runtime.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/settings/settings.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::approvals {

inline constexpr std::chrono::seconds kApprovalWait{108};

// The cards that are waiting, by request id, and the id counter (shared with the ids of the
// rules the gate saves). Managed state, one per program.
class ApprovalCards {
 public:
  void put(const std::string& id, OrderedJson card);
  void erase(const std::string& id);
  // The cards in the order they were put.
  std::vector<OrderedJson> list() const;
  std::uint64_t next_id() { return counter_.fetch_add(1) + 1; }

 private:
  mutable qv::Mutex mu_;
  std::vector<std::pair<std::string, OrderedJson>> cards_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> counter_{0};
};

// What the gate reaches beyond its arguments. Null pieces do nothing.
struct GateServices {
  ApprovalCards* cards = nullptr;
  Pending* pending = nullptr;
  settings::Shared* shared = nullptr;  // freshly read settings and the rules an "always" saves
  ipc::EventSink* events = nullptr;
  // The asking turn's outside content and channel origin; null: neither is known.
  RunOrigins* origins = nullptr;
  const LogSink* log = &app_log();
  std::filesystem::path log_path;
  // The log's clock and the card's deadline.
  const TimeSource* time = &system_time();
  std::uint32_t process_id = 0;
};

struct GateOutcome {
  bool proceed = false;
  std::string refusal;                     // the text for the model when not proceeding
  std::optional<settings::ReviewRule> rule;  // the Allow rule an "always" answer saved
  bool person_answered = false;              // the go-ahead came from a person's answer
};

// The phase-1 outcome ("allow" or "ask"), for tests and the log.
struct GateDecision {
  std::string text;
  std::optional<std::string> rule_id;
  bool allow = false;
  std::string source;
};

GateDecision decide_without_person(const ApprovalAction& action, const settings::Settings& settings,
                                   const std::optional<std::string>& companion, bool guard_armed);

// Whether the guard for outside content holds this allowed action.
bool guard_holds(const ApprovalAction& action);

// The Allow rule an "always" answer makes; none for actions that cannot be remembered.
std::optional<settings::ReviewRule> rule_for_always(const ApprovalAction& action, const std::optional<TurnScope>& scope,
                                                    std::uint64_t id_number, std::uint64_t now_ms);

Task<GateOutcome> approval_gate(const GateServices& services, ApprovalAction action, OrderedJson input,
                                settings::Settings settings, std::optional<TurnScope> scope);

}  // namespace qv::approvals
