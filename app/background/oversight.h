#pragma once
// The oversight report: where the companions' own work went wrong (stalls) or made noise
// during the last seven days, from rooms, groups, background tasks and the runs the autonomy
// limit held. It is computed on demand from its sources and keeps nothing.
//
// Thread safety: pure over its sources; each source is called once per list it feeds, from
// the calling thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/tasks.h"
#include "app/companions/rooms.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::background {

inline constexpr std::int64_t kOversightWindowMs = 604'800'000;
inline constexpr std::string_view kOversightWindows = "Only Settings or the Workspace can read this.";

struct HeldRunSeen {
  std::string kind;
  std::string label;
  std::int64_t at = 0;
};

// Where the report reads; an unset source, or one that fails, counts as empty.
struct OversightSources {
  std::function<Result<std::vector<companions::Room>>()> rooms;
  std::function<Result<std::vector<companions::RoomMessage>>(const std::string& room_id)> room_messages;
  std::function<Result<std::vector<companions::CompanionGroup>>()> groups;
  std::function<Result<std::vector<companions::GroupMessage>>(const std::string& group_id, std::size_t limit)>
      group_messages;
  std::function<Result<std::vector<std::string>>()> companion_ids;
  // A companion's newest tasks, at most 50.
  std::function<Result<std::vector<BackgroundTask>>(const std::string& companion_id)> companion_tasks;
  std::function<std::vector<HeldRunSeen>()> held_runs;
};

// Whether a companion's room message says nothing: thanks, okays and the like, alone or
// with a word or two, or a few symbols without letters.
bool is_noise_message(std::string_view text);

// {"since", "stalls", "noise"}, each list newest first and at most 30 long.
OrderedJson build_oversight_report(const OversightSources& sources, std::int64_t now_ms);

}  // namespace qv::background
