#pragma once
// The reply mode of a channel message, kept for its thread's turn.

#include <cstdint>

namespace qv::chat {

// How much work the decision model judged a channel message to take. The values are the
// model's answers in order ("direct", "quick_work", "long_work", "desktop"); `none` is no
// decision.
enum class ReplyRoute : std::uint8_t { direct = 0, quick_work = 1, long_work = 2, desktop = 3, none = 255 };

}  // namespace qv::chat
