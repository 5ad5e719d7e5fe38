/*
 * Matches text alone to decide whether a candidate is a thread key, the subagent marker and
 * digits: with key "a", "a#subagent:12" passes, "a#subagent:" and "a#subagent:1x" fail.
 */
#include "app/background/subagent_key.h"

namespace qv::background {

bool is_subagent_thread(std::string_view thread_key, std::string_view candidate) {
  constexpr std::string_view kMarker = "#subagent:";
  if (!candidate.starts_with(thread_key)) return false;
  std::string_view rest = candidate.substr(thread_key.size());
  if (!rest.starts_with(kMarker)) return false;
  rest.remove_prefix(kMarker.size());
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace qv::background
