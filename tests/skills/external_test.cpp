/*
 * Checks how skills of Claude Code and Codex are found on disk and how one of them is imported.
 * The fixture points the user's profile at a temporary folder, each test writes skill folders
 * below it, and the listing or import then runs on real files and links. Listing passes over
 * folders it cannot use, while importing answers with a specific error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/skills/external.h"
#include "tests/support/temp_dir.h"

namespace qv::skills {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, which the size and encoding cases rely on. The stream is a
// temporary, so the file is closed before the next statement reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: Use when testing.\n---\nStep.\n";
}

// The profile must stay the first member, since the variables and paths below are initialised from
// it.
class External : public ::testing::Test {
 protected:
  test::TempDir profile;
  test::ScopedEnv user{"USERPROFILE", profile.path().string()};
  // Given no value, so that the first listing looks in .codex under the profile.
  test::ScopedEnv codex{"CODEX_HOME", std::nullopt};
  fs::path claude = profile.path() / ".claude" / "skills";
  fs::path plugins = profile.path() / ".claude" / "plugins";
};

TEST_F(External, ListingRootsAndDepth) {
  write(claude / "a" / "SKILL.md", md("a"));
  // This folder is five levels below plugins and is found; the next one is six levels below and is
  // not.
  write(plugins / "p1" / "p2" / "p3" / "p4" / "five" / "SKILL.md", md("five"));
  write(plugins / "p1" / "p2" / "p3" / "p4" / "p5" / "six" / "SKILL.md", md("six"));
  write(claude / ".hidden" / "SKILL.md", md("hidden"));
  // A SKILL.md that does not parse is left out of the list and does not spoil the rest.
  write(claude / "broken" / "SKILL.md", "no front matter");
  write(profile.path() / ".codex" / "skills" / "c" / "SKILL.md", md("c"));
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& s : list_external_skills()) out.push_back(s.source + ":" + s.name);
    // Sorted, because the order in which a directory is walked is not fixed.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"claude-plugin:five", "claude:a", "codex:c"}));
  test::TempDir other;
  write(other.path() / "skills" / "d" / "SKILL.md", md("d"));
  // Once set, the variable replaces the default folder and does not add to it: skill c disappears
  // and d takes its place.
  test::ScopedEnv set_codex("CODEX_HOME", other.path().string());
  EXPECT_EQ(names(), (std::vector<std::string>{"claude-plugin:five", "claude:a", "codex:d"}));
}

TEST_F(External, ImportCases) {
  struct Case {
    std::string label;
    std::function<fs::path()> setup;
    std::string error;  // empty: imports
  };
  int n = 0;
  // Numbers go up with each call, so the first case gets s1, the folder read again at the end. A
  // new case that calls this must come after the first one.
  auto folder = [&] { return claude / ("s" + std::to_string(++n)); };
  const std::vector<Case> cases = {
      {"plain with a hidden folder", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("plain"));
         write(f / ".git" / "config", "x");
         write(f / "docs" / "SKILL.md", "nested main file is a resource");
         return f;
       }, ""},
      {"a file inside selects its folder", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("byfile"));
         return f / "SKILL.md";
       }, ""},
      {"64 files", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("many"));
         // With SKILL.md the folder holds 65 files and still imports, so the limit of 64 counts
         // resources only.
         for (int i = 0; i < 64; ++i) write(f / ("f" + std::to_string(i) + ".txt"), "x");
         return f;
       }, ""},
      {"65 files", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("toomany"));
         for (int i = 0; i < 65; ++i) write(f / ("f" + std::to_string(i) + ".txt"), "x");
         return f;
       }, "Too many files or an invalid skill resource path."},
      {"seven levels", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("deep"));
         // The file sits inside seven nested folders, one more than allowed.
         write(f / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "x.txt", "x");
         return f;
       }, "Skill folders may nest at most six levels."},
      {"oversized file", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("big"));
         // One byte more than 64 KB, which is 65536 bytes.
         write(f / "big.txt", std::string(65537, 'a'));
         return f;
       }, "A skill file exceeds 64 KB."},
      {"not UTF-8", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("bytes"));
         // The bytes ff and fe cannot occur anywhere in valid UTF-8.
         write(f / "bad.txt", "\xff\xfe");
         return f;
       }, "Import text files encoded as UTF-8."},
      {"link inside", [&] {
         auto f = folder();
         write(f / "SKILL.md", md("linked"));
         // Making a link does not need its target to exist, and the import must refuse the link
         // itself.
         fs::create_symlink("/etc/hostname", f / "host.txt");
         return f;
       }, "Skill imports cannot follow symbolic links."},
      {"linked SKILL.md", [&] {
         auto f = folder();
         // The target is a valid skill file, so the link is the only ground for refusing it.
         write(profile.path() / "real.md", md("x"));
         fs::create_directories(f);
         fs::create_symlink(profile.path() / "real.md", f / "SKILL.md");
         return f;
       }, "Skill imports cannot follow symbolic links."},
      {"outside the roots", [&] {
         auto f = profile.path() / "Downloads" / "s";
         write(f / "SKILL.md", md("outside"));
         return f;
       }, "Import a skill from Claude Code or Codex only."},
      {"link into a root is judged by its target", [&] {
         auto f = profile.path() / "Downloads" / "t";
         write(f / "SKILL.md", md("outside"));
         // The link lies inside an accepted root but leads to Downloads, so the path has to be
         // resolved before it is compared with the roots.
         fs::create_directory_symlink(f, claude / "via-link");
         return claude / "via-link";
       }, "Import a skill from Claude Code or Codex only."},
      {"gone", [&] { return claude / "missing"; }, "That skill folder is gone."},
  };
  for (const auto& c : cases) {
    // Setup runs here, just before the import, so a folder exists only once its case is reached.
    const fs::path path = c.setup();
    auto skill = read_external_skill(path.string(), "c1");
    if (c.error.empty()) {
      ASSERT_TRUE(skill) << c.label << ": " << skill.error().message;
      EXPECT_EQ(skill->companion_ids, std::vector<std::string>{"c1"}) << c.label;
      EXPECT_FALSE(skill->files.contains("SKILL.md")) << c.label;
    } else {
      ASSERT_FALSE(skill) << c.label;
      EXPECT_EQ(skill.error().message, c.error) << c.label;
    }
  }
  auto plain = read_external_skill((claude / "s1").string(), "c1");
  ASSERT_TRUE(plain);
  // Exact equality shows that .git/config was skipped and that a SKILL.md in a subfolder is an
  // ordinary resource, keyed with forward slashes.
  EXPECT_EQ(plain->files, (std::map<std::string, std::string>{{"docs/SKILL.md", "nested main file is a resource"}}));
}

}  // namespace
}  // namespace qv::skills
