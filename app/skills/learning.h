#pragma once
// What skill learning writes must meet: a learned skill's description says when it loads,
// stays short, and its text passes the content check. Pure functions.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::skills {

// None when the description and body are fit for a learned skill, else the sentence.
std::optional<std::string> validate_learned_description(std::string_view description, std::string_view body,
                                                        const std::map<std::string, std::string>& files = {});

// "---\nname: {}\ndescription: \"{}\"\n---\n\n{}\n".
std::string render_skill_md(std::string_view name, std::string_view description, std::string_view body);

}  // namespace qv::skills
