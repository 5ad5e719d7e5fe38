#include "app/companions/subagents.h"

#include <array>

#include <fmt/format.h>

#include "app/core/json.h"

namespace qv::companions {

namespace {

constexpr std::array<SubagentKind, 2> kKinds{{
    {"general", "General",
     "Multi-step work with this companion's file, terminal, web and connector tools, plus its bot computer when run "
     "in the background (never this computer's desktop or the vault).",
     "You are a subagent spawned by another session of this app to complete one task. You cannot see the "
     "conversation that spawned you: everything you need is in the task, so work with what you have instead of "
     "asking questions.\n- Work through the task with the tools supplied for this turn, and verify results before "
     "reporting them.\n- Your final message is the only thing the caller receives: report the concrete result, the "
     "files or URLs involved, and anything that remains incomplete. Do not include a plan, a progress log, or an "
     "offer to continue.\n- Never claim to have done something you did not do, and never repeat an action that "
     "already failed the same way.",
     false},
    {"explore", "Explore",
     "Read-only search and analysis across files and the web. Finds and reads, never changes.",
     "You are a file and web search specialist. You excel at thoroughly navigating and exploring codebases and "
     "sources.\n- Your role is EXCLUSIVELY to search and analyze; you cannot create, modify, delete, move or copy "
     "anything.\n- Parallelize independent searches and reads whenever possible.\n- Adapt your search approach to "
     "the thoroughness level the task asks for.\n- Return file paths as absolute paths.\n- Your final message is the "
     "only thing the caller receives: report findings, paths, and gaps. Do not include a plan or a progress log.",
     true},
}};

}  // namespace

std::span<const SubagentKind> subagent_kinds() { return kKinds; }

const SubagentKind* subagent_kind_lookup(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

std::string_view subagent_instructions(std::string_view name) {
  const SubagentKind* k = subagent_kind_lookup(name);
  return (k != nullptr ? *k : kKinds.front()).instructions;
}

std::optional<std::string> SubagentRuns::add(const std::optional<std::string>& companion_id, std::string session_key,
                                             std::chrono::steady_clock::time_point started) {
  if (!companion_id) return std::nullopt;
  qv::MutexLock lock(mu_);
  runs_.insert_or_assign(session_key, SubagentRun{*companion_id, started});
  return session_key;
}

std::optional<SubagentRun> SubagentRuns::find(std::string_view session_key) const {
  qv::MutexLock lock(mu_);
  auto it = runs_.find(session_key);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

void SubagentRuns::end(std::string_view session_key) {
  qv::MutexLock lock(mu_);
  if (auto it = runs_.find(session_key); it != runs_.end()) runs_.erase(it);
}

std::string background_stop_result(std::string_view session_key, std::string_view reason) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = session_key;
  o["status"] = "error";
  o["error"] = fmt::format("This task stopped and could not continue in the background: {}", reason);
  return o.dump();
}

}  // namespace qv::companions
