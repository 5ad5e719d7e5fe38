#pragma once
// What a recorded chat-completions request carried back to the model for one tool call.

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv::test {

// The "tool" message answering the call `id` in the request body, or null.
inline const Json* tool_message(const Json& body, std::string_view id) {
  if (!body.is_object() || !body.contains("messages")) return nullptr;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return &m;
  return nullptr;
}

// That message's content as JSON text (a string keeps its quotes and escapes); "" without one.
inline std::string tool_content(const Json& body, std::string_view id) {
  const Json* m = tool_message(body, id);
  return m && m->contains("content") ? (*m)["content"].dump() : std::string();
}

// That message's content, a string as it stands; "" without one.
inline std::string tool_text(const Json& body, std::string_view id) {
  const Json* m = tool_message(body, id);
  if (!m || !m->contains("content")) return {};
  const Json& content = (*m)["content"];
  return content.is_string() ? content.get<std::string>() : content.dump();
}

}  // namespace qv::test
