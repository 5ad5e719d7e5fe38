#pragma once
// What an "@meetings" chat message brings into the companion's turn: excerpts of the saved
// meetings (passages, the user's notes, summaries and their items) ranked against the
// question, one line each; and the answer to a question about one saved meeting.
//
// Thread safety: stateless; each call opens its own connection and blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::meetings {

struct MeetingRecord;

struct MentionQuestion {
  std::string lower;
  bool recency = false;
  std::vector<std::string> terms;  // in order, repeats kept
  std::optional<int> month;        // 1-12
  std::optional<int> year;         // 1970-2100
  bool decisions = false;
  bool actions = false;
};
MentionQuestion analyse_mention_question(std::string_view question);

// Writes to_lower(text) into `out` a character at a time, without its conversions to and from
// UTF-16; false, leaving `out` unspecified, for text that to_lower must lower itself (invalid
// UTF-8, or a character whose lower case grows or depends on its neighbours).
bool lower_by_character(std::string_view text, std::string& out);

// The store engine's "%Y-%m-%d %H:%M:%S UTC" of the whole seconds of Unix milliseconds;
// none for a year outside 0000-9999.
std::optional<std::string> meeting_time_text(std::int64_t unix_ms);

// The excerpt lines (empty, or starting with a line break), or the store's sentence.
Result<std::string> answer_meetings_mention(std::string_view question);

// The source-labelled lines of a meeting's final passages (at most 60,000 characters), then
// the user's note; empty when no passage is usable.
std::string meeting_question_transcript(const MeetingRecord& meeting);

void register_question_commands(ipc::CommandRegistry& registry);

}  // namespace qv::meetings
