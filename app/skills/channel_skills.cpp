/*
 * Answers a chat message with a companion's skills as a numbered list, or switches one of them on
 * or off. Each call builds its own sorted list from the catalog, and both the printed numbers and
 * the number or name sent back are resolved against such a list. So a number means the position at
 * the time of the switch, not at the time the list was sent. The switch then reads the store
 * again, finds the chosen skill by id, saves it if its state differs and announces the change.
 */
#include "app/skills/channel_skills.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/channels/chat_commands.h"
#include "app/core/code_points.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/skills/store.h"

namespace qv::skills {

namespace {

// A whole number with an optional leading "+", none otherwise.
std::optional<std::size_t> whole_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nine digits stay below 1,000,000,000, so `n` cannot overflow even a 32-bit size_t. A longer
  // run of digits gives none, and the caller then tries it as a name or id.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Where the first word of `text` ends: at its first Unicode white space, as the command word does.
std::size_t first_word_end(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint c = code_point_at(text, at);
    if (is_unicode_space(c.value)) break;
    // Steps at least one byte, so the loop ends even if a code point is reported with size 0.
    at += std::max<std::size_t>(c.size, 1);
  }
  return at;
}

}  // namespace

std::string skills_chat_command(SkillLibrary& library, ipc::EventSink& events, std::string_view companion_id,
                                std::string_view companion_name, std::string_view argument) {
  auto catalog = load_skill_catalog(library);
  if (!catalog) return fmt::format("Could not read the skills: {}", catalog.error().message);
  std::vector<std::pair<std::string, Skill>> listed;
  // `std::move` only casts here: the lower-case key is made from the name before the pair takes
  // over the skill.
  for (auto& s : *catalog)
    if (std::find(s.companion_ids.begin(), s.companion_ids.end(), companion_id) != s.companion_ids.end())
      listed.emplace_back(to_lower(s.name), std::move(s));
  // Stable, so names that differ only in case keep their catalog order and their numbers do not
  // swap between calls while that order holds.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::string arg = trim(argument);
  if (arg.empty()) {
    if (listed.empty()) return fmt::format("{} has no skills yet. Add them in Quonvelli under Skills.", companion_name);
    std::string out = fmt::format("{}'s skills", companion_name);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const Skill& s = listed[i].second;
      out += fmt::format("\n{}. {} ({}) \u2014 {}", i + 1, s.name, s.enabled ? "on" : "off", cut_chars(s.description, 80));
    }
    out += "\n\nSend /skills on 2 or /skills off 2 to switch one.";
    return out;
  }
  const std::size_t space = first_word_end(arg);
  const auto on = channels::parse_on_off(std::string_view(arg).substr(0, space));
  if (!on) return "Send /skills to list them, or /skills on or off with a number or name.";
  const std::string rest = trim(std::string_view(arg).substr(space));
  const Skill* chosen = nullptr;
  // Text that reads as a number is only ever a position: "0" or a number past the end chooses
  // nothing, and a skill named "7" is not looked up by that name.
  if (auto n = whole_number(rest)) {
    if (*n >= 1 && *n <= listed.size()) chosen = &listed[*n - 1].second;
  } else {
    // Walks the sorted list, so when two skills share a name the one with the lower number is
    // taken.
    for (const auto& [key, s] : listed)
      if (ascii_iequals(s.id, rest) || ascii_iequals(s.name, rest)) {
        chosen = &s;
        break;
      }
  }
  if (chosen == nullptr) return "No skill has that number or name. Send /skills for the list.";

  auto db = skills_schema();
  if (!db) return fmt::format("Could not change {}: {}", chosen->name, db.error().message);
  auto current = read_skill_documents(*db);
  if (!current) return fmt::format("Could not change {}: {}", chosen->name, current.error().message);
  // `chosen` comes from the earlier catalog read; the id finds the same skill in the fresh
  // documents even if it was renamed since.
  auto again = std::find_if(current->begin(), current->end(), [&](const Skill& s) { return s.id == chosen->id; });
  if (again == current->end()) return fmt::format("Could not change {}: This skill was removed.", chosen->name);
  // A skill already in the wanted state is not written, yet the event and the reply still go out.
  if (again->enabled != *on) {
    Skill next = *again;
    next.enabled = *on;
    if (auto saved = save_skill(*db, std::move(next)); !saved)
      return fmt::format("Could not change {}: {}", again->name, saved.error().message);
  }
  events.emit_all("skills-changed", OrderedJson());
  // `again` still holds the state before the save, so the word comes from `on`.
  return fmt::format("{} is now {}{}.", again->name, *on ? "on" : "off",
                     again->companion_ids.size() >= 2 ? " for every companion that uses it" : "");
}

}  // namespace qv::skills
