#pragma once
// What areas below the rooms read of rooms and companion groups: the few fields of a room,
// a group and their messages that the oversight report looks at (the program fills them
// from the rooms area), and the name in a "could not answer" notice.
//
// Thread safety: plain records and a pure function.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::companions {

// What a source of rooms answers when it cannot list them.
inline constexpr std::string_view kRoomsUnavailable = "Rooms are not available in this version of Quonvelli.";

struct Room {
  std::string id;
  std::string name;
};

struct RoomMessage {
  std::optional<std::string> run_id;
  std::string author_kind;  // "user", "companion" or "system"
  std::string author_id;
  std::string text;
  std::int64_t created_at = 0;
};

struct CompanionGroup {
  std::string id;
  std::string name;
};

struct GroupMessage {
  std::string speaker_kind;
  std::string text;
  std::int64_t created_at = 0;
};

// The text before the first " could not answer: ", which may be empty; none without it.
std::optional<std::string> could_not_answer_name(std::string_view text);

}  // namespace qv::companions
