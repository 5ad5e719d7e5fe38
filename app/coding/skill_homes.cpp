#include "app/coding/skill_homes.h"

#include <cstdlib>
#include <system_error>

#include "app/core/utf8.h"
#include "app/platform/files.h"

namespace qv::coding {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::vector<std::pair<std::string, fs::path>> coding_agent_homes() {
  auto profile = env_path("USERPROFILE");
  if (!profile) profile = env_path("HOME");
  if (!profile) return {};
  const fs::path codex = env_path("CODEX_HOME").value_or(*profile / ".codex");
  return {{"claude", *profile / ".claude" / "skills"},
          {"claude-plugin", *profile / ".claude" / "plugins"},
          {"codex", codex / "skills"}};
}

bool path_under_any_root(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) continue;
    auto p = path.begin();
    bool under = true;
    for (auto r = canonical.begin(); r != canonical.end(); ++r, ++p) {
      if (r->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *r) {
        under = false;
        break;
      }
    }
    if (under) return true;
  }
  return false;
}

Result<std::string> read_skill_import_file(const fs::path& path) {
  using S = platform::NoFollowStatus;
  auto read = platform::read_no_follow(path.string(), 65537);
  switch (read.status) {
    case S::no_metadata: return fail("Could not read skill files.");
    case S::link: return fail("Skill imports cannot follow symbolic links.");
    case S::cannot_open: return fail("Could not open the skill file.");
    case S::read_error: return fail("Import text files encoded as UTF-8.");
    case S::ok: break;
  }
  // Text that is not UTF-8 is named first, also past the size limit; the character the
  // limit cut in two is not held against the file.
  std::string_view checked = read.bytes;
  const bool over = checked.size() == 65537;
  if (over) {
    std::size_t end = checked.size();
    for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(checked[end - 1]) & 0xC0) == 0x80; ++k) --end;
    if (end > 0 && static_cast<unsigned char>(checked[end - 1]) >= 0xC0) --end;
    checked = checked.substr(0, end);
  }
  if (!is_valid_utf8(checked)) return fail("Import text files encoded as UTF-8.");
  if (over) return fail("A skill file exceeds 64 KB.");
  return std::move(read.bytes);
}

}  // namespace qv::coding
