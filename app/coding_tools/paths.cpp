#include "app/coding_tools/paths.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

fs::path WorkingFolders::get(std::string_view conversation) const {
  {
    MutexLock lock(mu_);
    auto found = folders_.find(conversation);
    if (found != folders_.end()) return found->second;
  }
  return scratch();
}

void WorkingFolders::set(std::string_view conversation, fs::path folder) {
  MutexLock lock(mu_);
  auto found = folders_.find(conversation);
  if (found != folders_.end()) {
    found->second = std::move(folder);
    return;
  }
  if (folders_.size() >= kWorkingFolderLimit) folders_.clear();
  folders_.emplace(std::string(conversation), std::move(folder));
}

fs::path WorkingFolders::scratch() const {
  std::error_code ec;
  fs::create_directories(scratch_, ec);
  return scratch_;
}

bool is_windows_absolute(std::string_view text) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
      text[1] == ':' && slash(text[2]))
    return true;
  return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

fs::path resolve_tool_path(const fs::path& working_folder, std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return working_folder;
  if (is_windows_absolute(trimmed)) return fs::path(trimmed);
  return working_folder / fs::path(trimmed);
}

fs::path WorkingFolderPaths::resolve(std::string_view conversation, std::string_view path) const {
  return resolve_tool_path(folders_->get(conversation), path);
}

std::string display_path(const fs::path& path) {
  std::string text = lossy_utf8(path.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

bool is_disallowed_path(std::string_view text) {
  const std::string lower = to_lower(text);
  if (lower.find(".env") != std::string::npos) return true;
  for (std::string_view prefix : {"/etc/", "c:\\windows", "c:\\program"})
    if (lower.starts_with(prefix)) return true;
  return false;
}

namespace {

// The canonical form, or that of the nearest existing ancestor with the rest appended; none
// when nothing of the path can be made canonical. Walked as the fence walks (one part at a
// time, links followed by hand), so a deep path costs its length: asking the system for the
// canonical form of each ancestor in turn costs the cube of it.
std::optional<fs::path> canonical_as_far_as_it_goes(const fs::path& path) {
  const platform::Fence plain{platform::SealedFolders{}};
  if (auto item = plain.open(path, platform::FenceWant::look)) return fs::path(item->path);
  if (auto place = plain.place(path)) return fs::path(place->path);
  return std::nullopt;
}

}  // namespace

bool is_disallowed_resolved_path(const fs::path& path) {
  const auto canonical = canonical_as_far_as_it_goes(path);
  return canonical && is_disallowed_path(display_path(*canonical));
}

bool path_refused(std::string_view given, const fs::path& resolved) {
  return is_disallowed_path(given) || is_disallowed_path(display_path(resolved)) ||
         is_disallowed_path(display_path(resolved.lexically_normal())) || is_disallowed_resolved_path(resolved);
}

platform::Fence program_fence(const WorkingFolders& folders) {
  platform::SealedFolders shut;
  shut.sealed = {app_data_dir(), local_app_dir()};
  if (auto data = env_folder("XDG_DATA_HOME")) shut.sealed.push_back(*data / "keyrings");
  if (auto home = env_folder("HOME")) shut.sealed.push_back(*home / ".local" / "share" / "keyrings");
  shut.open = {folders.scratch()};
  return platform::Fence(shut);
}

namespace {

struct DangerousRule {
  std::string_view pattern;
  std::unique_ptr<RE2> compiled;
  // Plain texts that trigger the rule as they stand, whatever its pattern reads.
  std::vector<std::string_view> fragments;
};

const std::array<DangerousRule, 9>& dangerous_rules() {
  static const auto rules = [] {
    const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 9> table{{
        {R"(rm\s+-+[rf]+\s+/)", {"rm -rf /"}},
        {R"(rm\s+-+[rf]+\s+\*)", {"rm -rf *"}},
        {R"(sudo\s+rm\s+-+[rf])", {"sudo rm -"}},
        {R"(:\s*\(\)\s*\{\s*:\|:\s*&\s*\})", {":(){ :|:"}},
        {R"(curl\s+[^|]*\|\s*(ba|z|)?sh)", {"|sh"}},
        {R"(wget\s+[^|]*\|\s*(ba|z|)?sh)", {"|sh"}},
        {R"(mkfs\.)", {"mkfs."}},
        {R"(dd\s+if=.*of=/dev/)", {"of=/dev/"}},
        {R"(shutdown\s|reboot\s|halt\s|poweroff\s)", {"shutdown ", "reboot ", " halt ", " poweroff "}},
    }};
    std::array<DangerousRule, 9> out;
    for (std::size_t i = 0; i < table.size(); ++i) {
      out[i].pattern = table[i].first;
      out[i].fragments = table[i].second;
      // The last rule goes by its words alone: its pattern would also take "halt" inside "asphalt".
      if (i + 1 == table.size()) continue;
      RE2::Options options;
      options.set_log_errors(false);
      out[i].compiled =
          std::make_unique<RE2>(re2::StringPiece(table[i].first.data(), table[i].first.size()), options);
    }
    return out;
  }();
  return rules;
}

}  // namespace

// A rule triggers by its fragments, and by its pattern read as a regular expression too: the
// fragments alone would let "rm -fr /" or "curl … | sh" through.
std::optional<std::string> find_dangerous_pattern(std::string_view text) {
  const std::string lower = to_lower(trim(text));
  for (const auto& rule : dangerous_rules()) {
    for (std::string_view fragment : rule.fragments)
      if (lower.find(fragment) != std::string::npos) return std::string(rule.pattern);
    if (rule.compiled && rule.compiled->ok() && RE2::PartialMatch(lower, *rule.compiled))
      return std::string(rule.pattern);
  }
  return std::nullopt;
}

}  // namespace qv::coding_tools
