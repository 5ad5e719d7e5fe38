#pragma once
// Subagents: the kinds a companion can hand one task to, with each kind's instructions, and
// the table of foreground subagents that may later move to the background.
//
// Thread safety: the kinds are constant; a `SubagentRuns` keeps its table behind its own lock,
// held only for one insert, lookup or removal.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/mutex.h"

namespace qv::companions {

struct SubagentKind {
  std::string_view name;
  std::string_view label;
  std::string_view description;
  std::string_view instructions;
  bool read_only = false;
};

// "general", then "explore".
std::span<const SubagentKind> subagent_kinds();
// The row named `name` exactly, or null.
const SubagentKind* subagent_kind_lookup(std::string_view name);
// The kind's instructions; an unknown name gets those of "general".
std::string_view subagent_instructions(std::string_view name);

struct SubagentRun {
  std::string companion_id;
  std::chrono::steady_clock::time_point started;
};

// The foreground subagents running now, by session key.
class SubagentRuns {
 public:
  // Stores the run under its session key (replacing an entry there) when a companion id is
  // given and answers the key; without one nothing is stored.
  std::optional<std::string> add(const std::optional<std::string>& companion_id, std::string session_key,
                                 std::chrono::steady_clock::time_point started);
  std::optional<SubagentRun> find(std::string_view session_key) const;
  void end(std::string_view session_key);

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, SubagentRun, std::less<>> runs_ GUARDED_BY(mu_);
};

// {"session_id", "status": "error", "error": "This task stopped and could not continue in the
// background: {reason}"} as compact JSON.
std::string background_stop_result(std::string_view session_key, std::string_view reason);

}  // namespace qv::companions
