#include "app/coding_tools/paths.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <system_error>
#include <vector>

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

std::string display_path(const fs::path& path) {
  std::string text = lossy_utf8(path.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

bool is_disallowed_path(std::string_view text, PathUse use) {
  const std::string lower = to_lower(text);
  if (lower.find(".env") != std::string::npos) return true;
  for (std::string_view prefix : {"/etc/", "c:\\windows", "c:\\program"})
    if (lower.starts_with(prefix)) return true;
  if (use == PathUse::read)
    for (std::string_view prefix : {"/proc/", "/sys/"})
      if (lower.starts_with(prefix) || lower + "/" == prefix) return true;
  return false;
}

bool is_disallowed_resolved_path(const fs::path& path, PathUse use) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    std::vector<fs::path> below;
    fs::path current = path;
    for (;;) {
      fs::path parent = current.parent_path();
      if (parent.empty() || parent == current) return false;
      below.push_back(current.filename());
      current = std::move(parent);
      canonical = fs::canonical(current, ec);
      if (!ec) break;
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) canonical /= *it;
  }
  return is_disallowed_path(display_path(canonical.lexically_normal()), use);
}

bool path_refused(std::string_view given, const fs::path& resolved, PathUse use) {
  return is_disallowed_path(given, use) || is_disallowed_path(display_path(resolved), use) ||
         is_disallowed_path(display_path(resolved.lexically_normal()), use) ||
         is_disallowed_resolved_path(resolved, use);
}

namespace {

struct DangerousRule {
  std::string_view pattern;
  std::unique_ptr<RE2> compiled;
};

const std::array<DangerousRule, 8>& regex_rules() {
  static const auto rules = [] {
    std::array<std::string_view, 8> patterns{
        R"(rm\s+-+[rf]+\s+/)",
        R"(rm\s+-+[rf]+\s+\*)",
        R"(sudo\s+rm\s+-+[rf])",
        R"(:\s*\(\)\s*\{\s*:\|:\s*&\s*\})",
        R"(curl\s+[^|]*\|\s*(ba|z|)?sh)",
        R"(wget\s+[^|]*\|\s*(ba|z|)?sh)",
        R"(mkfs\.)",
        R"(dd\s+if=.*of=/dev/)",
    };
    std::array<DangerousRule, 8> out;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      out[i].pattern = patterns[i];
      RE2::Options options;
      options.set_log_errors(false);
      out[i].compiled = std::make_unique<RE2>(re2::StringPiece(patterns[i].data(), patterns[i].size()), options);
    }
    return out;
  }();
  return rules;
}

}  // namespace

std::optional<std::string> find_dangerous_pattern(std::string_view text) {
  const std::string lower = to_lower(trim(text));
  for (const auto& rule : regex_rules())
    if (rule.compiled->ok() && RE2::PartialMatch(lower, *rule.compiled)) return std::string(rule.pattern);
  for (std::string_view fragment : {"shutdown ", "reboot ", " halt ", " poweroff "})
    if (lower.find(fragment) != std::string::npos) return std::string(R"(shutdown\s|reboot\s|halt\s|poweroff\s)");
  return std::nullopt;
}

}  // namespace qv::coding_tools
