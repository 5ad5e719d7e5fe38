// Where Claude Code and Codex keep their skills, whether a chosen path lies inside, and the
// reader of one imported file at its limits.
#include <gtest/gtest.h>

#include <fstream>

#include "app/coding/skill_homes.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(SkillHomes, TheSourcesFollowTheProfileAndCodexHome) {
  test::TempDir profile, codex;
  test::ScopedEnv user("USERPROFILE", profile.path().string());
  {
    test::ScopedEnv unset("CODEX_HOME", std::nullopt);
    auto homes = coding_agent_homes();
    ASSERT_EQ(homes.size(), 3u);
    EXPECT_EQ(homes[0], std::make_pair(std::string("claude"), profile / ".claude/skills"));
    EXPECT_EQ(homes[1], std::make_pair(std::string("claude-plugin"), profile / ".claude/plugins"));
    EXPECT_EQ(homes[2], std::make_pair(std::string("codex"), profile / ".codex/skills"));
  }
  test::ScopedEnv named("CODEX_HOME", codex.path().string());
  auto homes = coding_agent_homes();
  ASSERT_EQ(homes.size(), 3u);
  EXPECT_EQ(homes[0].second, profile / ".claude/skills");
  EXPECT_EQ(homes[2].second, codex / "skills");
}

TEST(SkillHomes, APathIsInsideARootByWholeComponents) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "skills" / "one");
  fs::create_directories(base / "skills-other" / "two");
  const std::vector<fs::path> roots = {base / "missing", base / "skills"};
  const std::vector<std::pair<fs::path, bool>> cases = {
      {base / "skills" / "one", true},
      {base / "skills", true},
      {base / "skills-other" / "two", false},
      {base, false},
      {base / "missing" / "x", false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(path_under_any_root(path, roots), inside) << path;
  EXPECT_FALSE(path_under_any_root(base / "skills" / "one", {base / "gone"}));
}

TEST(SkillHomes, AnImportedFileIsReadWithinItsLimits) {
  test::TempDir dir;
  write(dir / "exact.md", std::string(65536, 'a'));
  write(dir / "over.md", std::string(65537, 'a'));
  write(dir / "utf16.md", std::string("\xFF\xFEh\0i\0", 6));
  write(dir / "utf16-large.md", "\xFF\xFE" + std::string(70000, 'a'));
  // A three-byte character across the limit: the file is UTF-8, only too large.
  write(dir / "over-mid-character.md", std::string(65535, 'a') + "\xE2\x82\xAC" + "b");
  write(dir / "target.md", "linked");
  fs::create_symlink(dir / "target.md", dir / "link.md");
  fs::create_directories(dir / "folder.md");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"over.md", "A skill file exceeds 64 KB."},
      {"utf16.md", "Import text files encoded as UTF-8."},
      {"utf16-large.md", "Import text files encoded as UTF-8."},
      {"over-mid-character.md", "A skill file exceeds 64 KB."},
      {"link.md", "Skill imports cannot follow symbolic links."},
      {"absent.md", "Could not read skill files."},
      {"folder.md", "Could not open the skill file."},
  };
  for (const auto& [name, sentence] : refused) {
    auto read = read_skill_import_file(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message, sentence) << name;
  }
  auto exact = read_skill_import_file(dir / "exact.md");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), 65536u);
}

}  // namespace
}  // namespace qv::coding
