#pragma once
// The texts the companions' models get in group discussions and rooms: the group member's
// and the lead's prompts with their transcript, the reply preface, and the room text of
// one reply.
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rooms/records.h"

namespace qv::rooms {

// Trimmed; longer than n characters: its first n-1 and "…".
std::string clip_chars(std::string_view text, std::size_t n);
std::string group_transcript_line(std::size_t position, const GroupMessage& message,
                                  const std::vector<companions::GroupMember>& members);
std::string reply_context_text(const GroupMessage& earlier, std::string_view message);
std::string group_member_prompt(const CompanionGroup& group, const std::vector<GroupMessage>& messages,
                                const companions::Companion& speaker, std::string_view current);
std::string group_lead_prompt(const CompanionGroup& group, const std::vector<GroupMessage>& messages,
                              std::string_view current);

struct RoomTextInput {
  const Room* room = nullptr;
  std::string companion_name;
  std::vector<RoomMessage> recent;  // the room's top-level messages, oldest first
  std::optional<RoomMessage> reply_to;
  std::string text;                          // the new message
  std::optional<std::string> sender_name;    // another companion's reply; none for the person
};
std::string room_reply_text(const RoomTextInput& input);
// The word PASS alone, in any case, wrapped in punctuation or markup at most.
bool is_pass_reply(std::string_view text);

}  // namespace qv::rooms
