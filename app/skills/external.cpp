/*
 * Finds skill folders under the coding agents' home folders and turns a chosen one into an unsaved
 * `Skill`. Listing is lenient: entries that cannot be read or parsed are skipped. Importing is
 * strict: it resolves the path, requires it to lie under one of the same homes, and then one bad
 * supporting file fails the whole import.
 */
#include "app/skills/external.h"

#include <system_error>

#include "app/coding/skill_homes.h"

namespace qv::skills {

namespace fs = std::filesystem;

OrderedJson external_skill_json(const ExternalSkill& s) {
  OrderedJson o = OrderedJson::object();
  o["source"] = s.source;
  o["name"] = s.name;
  o["description"] = s.description;
  o["path"] = s.path;
  return o;
}

void scan_external_skills(const std::string& source, const fs::path& folder, int depth,
                          std::vector<ExternalSkill>& found) {
  // The count is checked only on entering a folder, so the cap is soft: a folder entered with 199
  // found that holds ten skills ends at 209. Roots start at depth 0, and folders at depth 4 are
  // the last ones read.
  if (depth > 4 || found.size() >= 200) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    // The link test must come first, because `is_directory` follows links. `kind_ec` is separate
    // from the iterator's `ec`, so an entry that cannot be examined is skipped without ending the
    // scan.
    if (entry.is_symlink(kind_ec) || kind_ec || !entry.is_directory(kind_ec) || kind_ec) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    const fs::path skill_md = entry.path() / "SKILL.md";
    std::error_code exists_ec;
    // A folder with a SKILL.md is a leaf: nothing below it is searched, even when its SKILL.md
    // cannot be read or parsed.
    if (fs::exists(fs::symlink_status(skill_md, exists_ec)) && !exists_ec) {
      auto text = coding::read_skill_import_file(skill_md);
      if (!text) continue;
      auto md = parse_skill_md(*text);
      if (!md) continue;
      found.push_back({source, md->name, md->description, entry.path().string()});
      continue;
    }
    scan_external_skills(source, entry.path(), depth + 1, found);
  }
}

std::vector<ExternalSkill> list_external_skills() {
  std::vector<ExternalSkill> found;
  for (const auto& [source, folder] : coding::coding_agent_homes()) scan_external_skills(source, folder, 0, found);
  return found;
}

// `files` and `total` are shared by the whole recursion, so both limits apply to the bundle and
// not to each folder. On failure they keep what was collected so far.
Result<void> collect_skill_resources(const fs::path& skill_folder, const fs::path& folder,
                                     std::map<std::string, std::string>& files, std::size_t& total, int depth) {
  // The skill folder is depth 0, so a/b/c/d/e/f/x.txt is still accepted, while a seventh nested
  // folder fails even when empty.
  if (depth >= 7) return fail("Skill folders may nest at most six levels.");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Could not read skill resources.");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Could not read a skill resource.");
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with(".")) continue;
    // Only the top SKILL.md is left out, since it becomes the skill's content; one in a subfolder
    // is collected like any other file.
    if (depth == 0 && name == "SKILL.md") continue;
    std::error_code st_ec;
    const fs::file_status status = fs::symlink_status(path, st_ec);
    if (st_ec) return fail("Could not read a skill resource.");
    // A link fails the import here, whereas the scan passes over it. Dot names were skipped above,
    // so a hidden link does not matter.
    if (fs::is_symlink(status)) return fail("Skill imports cannot follow symbolic links.");
    if (fs::is_directory(status)) {
      if (auto r = collect_skill_resources(skill_folder, path, files, total, depth + 1); !r) return r;
      continue;
    }
    std::error_code rel_ec;
    const fs::path relative = path.lexically_relative(skill_folder);
    std::string resource = relative.generic_string();
    if (relative.empty() || resource.starts_with("..")) return fail("Invalid skill resource.");
    for (char& c : resource)
      if (c == '\\') c = '/';
    // Checked after the separators are unified, so the path tested is the key stored. The count is
    // taken before adding: the 64th file fits, the 65th fails.
    if (!is_valid_skill_resource_path(resource) || files.size() >= kSkillFiles)
      return fail("Too many files or an invalid skill resource path.");
    auto text = coding::read_skill_import_file(path);
    if (!text) return std::move(text).error();
    total += text->size();
    // `total` already includes SKILL.md from the caller. Exactly 524288 bytes pass, one more
    // fails.
    if (total > kSkillBundleBytes) return fail("The skill bundle exceeds 512 KB.");
    files[resource] = std::move(*text);
  }
  return ok();
}

Result<Skill> read_external_skill(const std::string& path, const std::string& companion_id) {
  std::error_code ec;
  // Resolves links and needs an existing path, so the root check below judges the real location
  // and not that of a link.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("That skill folder is gone.");
  std::vector<fs::path> roots;
  for (const auto& [source, folder] : coding::coding_agent_homes()) roots.push_back(folder);
  if (!coding::path_under_any_root(canonical, roots)) return fail("Import a skill from Claude Code or Codex only.");
  fs::path folder = canonical;
  // A file stands for its folder: .../pdf/SKILL.md selects .../pdf.
  if (!fs::is_directory(canonical, ec)) {
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
      return fail("Select a SKILL.md file or skill folder.");
    folder = canonical.parent_path();
  }
  std::error_code st_ec;
  const fs::file_status status = fs::symlink_status(folder, st_ec);
  if (st_ec) return fail("Could not open the skill folder.");
  if (fs::is_symlink(status)) return fail("Select a folder without symbolic links.");
  auto text = coding::read_skill_import_file(folder / "SKILL.md");
  if (!text) return std::move(text).error();
  auto md = parse_skill_md(*text);
  if (!md) return std::move(md).error();
  Skill skill;
  std::size_t total = text->size();
  if (auto r = collect_skill_resources(folder, folder, skill.files, total, 0); !r) return std::move(r).error();
  skill.name = md->name;
  skill.description = md->description;
  skill.content = std::move(*text);
  skill.companion_ids = {companion_id};
  return skill;
}

}  // namespace qv::skills
