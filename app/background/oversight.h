#pragma once
// The oversight report: where the companions' own work went wrong (stalls) or made noise
// during the last seven days, from rooms, groups, background tasks and the runs the autonomy
// limit held. It is computed on demand from its sources and keeps nothing.
//
// Thread safety: pure over its sources; each source is called once per list it feeds, from
// the calling thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/ports.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::background {

inline constexpr std::int64_t kOversightWindowMs = 604'800'000;
inline constexpr std::string_view kOversightWindows = "Only Settings or the Workspace can read this.";

// Whether a companion's room message says nothing: thanks, okays and the like, alone or
// with a word or two, or a few symbols without letters.
bool is_noise_message(std::string_view text);

// {"since", "stalls", "noise"}, each list newest first and at most 30 long; with no source,
// every list is empty.
OrderedJson build_oversight_report(const OversightSource* source, std::int64_t now_ms);

}  // namespace qv::background
