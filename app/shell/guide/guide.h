#pragma once
// The app guide: seven fixed topics about the program itself that companions read through
// the `quonvelli_guide` tool, so an answer about Quonvelli names real screens and steps.
// The lookup reads no settings, store or window; the same input always gives the same answer.
//
// Thread safety: pure functions over constant data.

#include <span>
#include <string_view>

#include "app/core/json.h"
#include "app/core/shared_json.h"

namespace qv::shell::guide {

struct GuideTopic {
  std::string_view key;
  std::string_view summary;
  std::string_view content;  // Markdown
};

// The seven topics, in order: overview, setup, chat, coding-agents, apps, reach, troubleshooting.
std::span<const GuideTopic> guide_topics();

// The running platform's name as the guide's answers give it ("linux", "windows", "macos").
std::string_view guide_platform();

// A tool call's input: {"topic": key} gives {topic, platform, content}; anything else gives
// {"error": "Unknown topic. Use one of: overview, setup, ...."}. Never fails.
OrderedJson app_guide_topic(const Json& input);

// The `quonvelli_guide` tool as a companion's turn declares it: `name`, `description`
// (every topic as "key: summary") and `input_schema` (one `topic` from the seven keys).
SharedJson guide_tool_definition();

}  // namespace qv::shell::guide
