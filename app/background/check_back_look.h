#pragma once
// The end of a check-back's look: a background task whose routine id is "check:" and the
// check-back's id reads the verdict the companion wrote on the last line of its reply (not
// yet, done, or needs you) and records it with the check-back instead of posting into a
// conversation.
//
// Thread safety: `read_check_back_verdict` is pure; `check_back_look_route` runs on the
// runner's thread and reaches the check-back store only through its port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/background/ports.h"
#include "app/background/tasks.h"
#include "app/core/result.h"

namespace qv::background {

inline constexpr std::string_view kCheckRoutinePrefix = "check:";

struct CheckBackLook {
  enum class Verdict { not_yet, done, needs_you, none };
  Verdict verdict = Verdict::none;
  std::string text;  // the note of not yet, the summary of done and needs you; at most 2,000 characters
  bool operator==(const CheckBackLook&) const = default;
};

// The verdict of the reply's last non-empty line, with the note or the summary.
CheckBackLook read_check_back_verdict(std::string_view reply);

// Records the look of `final_copy` ("completed", "cancelled" or "failed") with its check-back.
void check_back_look_route(const CheckBackLooks& looks, const BackgroundTask& final_copy, std::string_view outcome,
                           std::int64_t now_ms);

}  // namespace qv::background
