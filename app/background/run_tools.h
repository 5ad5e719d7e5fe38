#pragma once
// The tools of a delegated run: a companion turn that runs while nobody watches (a
// background task, a routine run, a parallel turn, a subagent's child) keeps only the tools
// that are safe to use unattended, picked by the traits each tool's owner declares.
//
// Thread safety: pure functions; the list passed in belongs to the caller.

#include <optional>
#include <string_view>

#include "app/tools/tool_list.h"

namespace qv::background {

// A copy of `list` without the tools a delegated run may not use: never those offered in the
// companion's own turns only (the computer, device, secrets, skill-workshop, companion,
// messaging, card, memory, control, wiki and check-back tools); connector tools only when
// `connectors_allowed`; in a read-only run only the tools that declare they explore (the web
// tools, `skill_read`, `quonvelli_guide`, the coding tools' `file_read` and `file_search`).
// The copy drives no bot computer and keeps the turn's skills. A tool that declares neither
// stays in a normal run.
tools::ToolList tool_definitions_for_run(const tools::ToolList& list, bool read_only, bool connectors_allowed);

// A background run that is not read-only drives the companion's own computer, phone and
// browser as its turns do: the device tools of `turn` (the list the run was cut from) join
// `run`, with the bot computer they were added for and their note.
void add_bot_device_tools(const tools::ToolList& turn, tools::ToolList& run);

// Whether a background task may get its companion's connector tools back for its turn: not
// for an "explore" agent, nor for a routine's task unless it is a check-back's look.
bool background_run_may_use_connectors(std::string_view agent, const std::optional<std::string>& routine_id,
                                       bool companion_mcp_tools);

}  // namespace qv::background
