#pragma once
// Reading a companion persona that a model drafted: the one JSON object of its reply, every
// field cleaned, as the `CompanionDraft` the companion editor takes. Nothing is stored.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::companions {

inline constexpr std::string_view kDraftSystemText =
    "You design one assistant persona for a desktop app. Reply with one JSON object and nothing else. Keys: name "
    "(one or two words, a friendly first name, no emoji), role (under 60 characters), instructions (second "
    "person, 4 to 10 short lines on how to behave and what to focus on; never invent facts about the user), color "
    "(#RRGGBB), codingTools (true only if the work involves code or files), mcpTools (true if it needs connected "
    "apps such as Notion, GitHub or Linear), computerUse (true only if it must click around desktop apps), tags "
    "(up to 3 lowercase words). Write name, role and instructions in the language the description is written in.";
inline constexpr std::string_view kDraftTooShort = "Describe what the companion should help with.";
inline constexpr std::string_view kDraftUnreadable = "The draft came back in a shape Quonvelli can't read. Try again.";
inline constexpr std::string_view kDraftIncomplete = "The draft came back without a name or instructions. Try again.";
inline constexpr std::string_view kDefaultDraftColor = "#7C5CFF";

// A text value without control characters, trimmed, cut to `limit` characters; any other
// value gives the empty text.
std::string clean_draft_text(const Json& value, std::size_t limit);
// Keeps line feeds and every non-control character, up to `limit` kept characters.
std::string clean_draft_instructions(std::string_view text, std::size_t limit);
// Up to three lower-case tags of letters, digits and hyphens, 24 characters each.
std::vector<std::string> normalise_draft_tags(const Json& value);

// The description checked (4 characters at least after trimming), cut to 2,000 characters
// and wrapped in <description> tags as the request's user text.
Result<std::string> draft_request_text(std::string_view description);

// The `CompanionDraft` from the model's reply: name, role, instructions, expression, skin,
// color, codingTools, mcpTools, computerUse, tags.
Result<OrderedJson> read_companion_draft(std::string_view reply);

}  // namespace qv::companions
