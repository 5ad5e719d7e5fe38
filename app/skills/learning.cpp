/*
 * Vets and renders the text of a learned skill. The description is trimmed, then tested for
 * presence, length and opening words, and only then goes on with the body and files to the shared
 * content check; rendering is separate and repeats none of these tests.
 */
#include "app/skills/learning.h"

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/skills/skill_guard.h"

namespace qv::skills {

std::optional<std::string> validate_learned_description(std::string_view description, std::string_view body,
                                                        const std::map<std::string, std::string>& files) {
  const std::string trimmed = trim(description);
  if (trimmed.empty()) return std::string("a learned skill needs a description so the companion knows when to load it");
  // The limit applies to the trimmed text and counts characters, not bytes: 160 pass, 161 are
  // refused.
  if (const std::size_t n = utf8_length(trimmed); n > 160)
    return fmt::format("its description is {} characters; a learned skill must fit {} so the always-on index stays small",
                       n, 160);
  const std::string lowered = to_lower(trimmed);
  static constexpr std::string_view kPrefixes[] = {
      "use when", "use ao", "use quando", "use para", "use before", "use after", "use se", "use isto",
      "when ", "whenever ", "quando ", "sempre que ", "aplica-se", "applies when", "for when", "para quando"};
  bool triggered = false;
  // Compared with the lowered text, so "USE WHEN" also counts; entries ending in a space match a
  // whole word only.
  for (auto prefix : kPrefixes) triggered = triggered || lowered.starts_with(prefix);
  if (!triggered)
    return std::string(
        "its description must start with the situation that loads it, for example 'Use when \u2026' or 'Use ao "
        "\u2026'. An untriggered skill is dead weight.");
  return check_learned_skill_text(trimmed, body, files);
}

std::string render_skill_md(std::string_view name, std::string_view description, std::string_view body) {
  std::string d(description);
  // Each double quote or line break becomes an apostrophe, so the description stays on its one
  // quoted line: say "hi" turns into say 'hi'.
  for (char& c : d)
    if (c == '"' || c == '\n' || c == '\r') c = '\'';
  return fmt::format("---\nname: {}\ndescription: \"{}\"\n---\n\n{}\n", name, trim(d), trim(body));
}

}  // namespace qv::skills
