#pragma once
// Small texts and checks that turn preparation and the turn loop share: the plain text of a
// tool result, the label of a provider with its model, the read-only calls light enough to
// run ahead of the loop, and the normal form of a web address.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "app/extension/tools.h"
#include "app/core/json.h"

namespace qv::chat {

// A text gives itself; a list gives the `text` of its text parts (type "text" or none)
// joined with "\n"; anything else gives "".
std::string value_plain_text(const OrderedJson& value);
// "[tool result: {}]" with the first 700 characters of the plain text, then trimmed.
std::string tool_result_note(const OrderedJson& content);
// "{display name} · {model}", or the display name alone for a blank model.
std::string provider_model_label(std::string_view provider_id, std::string_view model);
// Whether a call of that prefetch trait may run together with the other light calls of its
// answer, ahead of the one-by-one pass.
bool is_light_tool_call(extension::Prefetch prefetch, const Json& arguments);
// The https form of an http(s) address without its fragment; none for anything else.
std::optional<std::string> parse_web_url(std::string_view text);

}  // namespace qv::chat
