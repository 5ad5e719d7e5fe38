#pragma once
// A skill: one SKILL.md (front matter with `name` and `description`, then instructions) and
// up to 64 supporting text files, kept as one `Skill` record. Here the record's JSON form,
// the SKILL.md grammar and its limits, identifiers, supporting-file paths and the measure
// that finds near-duplicate skills. Pure functions, safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::skills {

inline constexpr std::size_t kSkillMdBytes = 65536;
inline constexpr std::size_t kSkillFileBytes = 65536;
inline constexpr std::size_t kSkillFiles = 64;
inline constexpr std::size_t kSkillBundleBytes = 524288;
inline constexpr std::uint64_t kMaxRevisionBeforeSave = 9007199254740990ULL;

struct Skill {
  std::string id;  // 32 hex digits; empty before the first save
  std::string name;
  std::string description;
  std::string content;                       // the whole SKILL.md
  std::map<std::string, std::string> files;  // path -> text, byte order
  bool enabled = true;
  std::vector<std::string> companion_ids;
  std::uint64_t revision = 0;
  std::optional<std::string> created_by;  // "agent" for skills a companion or a review wrote
  std::optional<std::uint64_t> learned_at;
  std::optional<std::string> source;
  std::optional<std::string> source_path;
  bool operator==(const Skill&) const = default;
};

// The twelve keys in their order, absent values as null.
OrderedJson skill_to_json(const Skill& skill);
// The stored document; fails on a missing required key, a key given twice or a wrong type.
Result<Skill> skill_from_document(std::string_view document);

struct SkillMd {
  std::string name;
  std::string description;
  std::string instructions;  // trimmed text after the front matter
};

Result<SkillMd> parse_skill_md(std::string_view text);
bool is_valid_skill_resource_path(std::string_view path);
std::string new_skill_id();
bool is_skill_id(std::string_view id);

double skill_similarity(const Skill& a, const Skill& b);
struct NearDuplicate {
  const Skill* skill = nullptr;
  double similarity = 0;
};
std::optional<NearDuplicate> find_near_duplicate_skill(const Skill& candidate, const std::vector<Skill>& list);

// The byte size that the turn list's budget counts: SKILL.md plus every supporting file.
std::size_t skill_bytes(const Skill& skill);

// The instructions part of a stored SKILL.md, line endings as stored: the text after the
// closing front-matter line when there is one, else the whole text.
std::string_view skill_body(std::string_view content);

}  // namespace qv::skills
