#pragma once
// The two skill tools of a companion's turn: `skill_read` reads a skill of the turn's
// catalogue, `skill_workshop` lists, views, creates, patches and deletes the companion's
// own skills through the store. A turn that read outside content may only propose a new
// skill; its patches and deletes are refused.
//
// Thread safety: no state between calls; the reads go through the given library's connection,
// every write opens its own store connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/skills/bundle.h"
#include "app/tools/tool_list.h"

namespace qv::skills {

class SkillLibrary;

SharedJson skill_workshop_definition();
SharedJson skill_read_definition();

// Puts the companion's turn list into the tool list (the full records, for `skill_read`)
// and adds `skill_workshop`, and `skill_read` when the list holds a skill.
void install_skill_tools(SkillLibrary& library, tools::ToolList& list, std::string_view companion_id,
                         const extension::ToolFamily* family = nullptr);

// The turn's catalogue back from the tool list.
std::vector<Skill> turn_skill_catalog(const tools::ToolList& list);

// [{id, name, description}] of the companion's turn list.
OrderedJson skill_catalog_json(SkillLibrary& library, std::string_view companion_id);

const Skill* find_skill_by_id(const std::vector<Skill>& list, std::string_view id);
Result<std::string> replace_once_in_skill_md(std::string_view text, std::string_view old_text, std::string_view new_text);

// `held`: the turn read outside content.
Result<OrderedJson> skill_workshop_tool(SkillLibrary& library, std::string_view companion_id,
                                        const OrderedJson& arguments, bool held, std::uint64_t now_ms);
// The read answer, or its sentence.
Result<OrderedJson> skill_read_tool(SkillLibrary& library, const std::vector<Skill>& catalog,
                                    const OrderedJson& arguments);

// The references of "@skill:" names in a message: none, the text for the turn's context, or
// the sentence that refuses the message.
Result<std::optional<std::string>> skill_references_context(SkillLibrary& library, std::string_view text,
                                                             std::string_view companion_id);

}  // namespace qv::skills
