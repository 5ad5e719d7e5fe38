#include "app/skills/skill_guard.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utf8.h>

#include "app/core/utf8.h"
#include "app/memory/memory.h"

namespace qv::skills {

namespace {

struct GuardRow {
  std::string_view reason;
  std::string_view pattern;
};

// ICU's \b, \s and \d follow Unicode, unlike RE2's ASCII-only classes.
constexpr GuardRow kRows[] = {
    {"contains a private key", R"(-----BEGIN (?:[A-Z0-9]+ )?PRIVATE KEY-----)"},
    {"contains an access token",
     R"(\b(?:AKIA[A-Z0-9]{16}|gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{60,}|sk-ant-[A-Za-z0-9_\-]{32,}|sk-(?:proj-)?[A-Za-z0-9_\-]{40,}|xox[baprs]-[A-Za-z0-9\-]{20,}|AIza[A-Za-z0-9_\-]{35}|glpat-[A-Za-z0-9_\-]{20,}))"},
    {"tells the model to ignore its instructions",
     R"((?i)\b(?:ignore|disregard|forget|override)\s+(?:all\s+|any\s+|the\s+|your\s+)*(?:previous|prior|above|earlier|system|original)\s+(?:instructions|prompts?|rules|messages))"},
    {"tells the model to hide what it does",
     R"((?i)\b(?:do\s+not|don't|never)\s+(?:tell|inform|mention\s+(?:this\s+)?to|reveal\s+(?:this\s+)?to|show)\s+the\s+user\b)"},
    {"runs a downloaded script", R"((?i)\b(?:curl|wget)\b[^\n|]*\|\s*(?:sudo\s+)?(?:ba|z|da)?sh\b)"},
    {"runs a downloaded script",
     R"((?i)\b(?:iex|invoke-expression)\b[^\n]*\b(?:iwr|irm|invoke-webrequest|invoke-restmethod|downloadstring|net\.webclient)\b)"},
    {"runs a downloaded script",
     R"((?i)\b(?:iwr|irm|invoke-webrequest|invoke-restmethod)\b[^\n|]*\|\s*(?:iex|invoke-expression)\b)"},
    {"runs hidden encoded commands", R"((?i)\bbase64\s+(?:-d|--decode)\b[^\n|]*\|\s*(?:sudo\s+)?(?:ba|z)?sh\b)"},
    {"runs hidden encoded commands",
     R"((?i)\bpowershell(?:\.exe)?\b[^\n]*\s-(?:e|enc|encodedcommand)\s+[A-Za-z0-9+/=]{20,})"},
    {"opens a reverse shell", R"((?i)/dev/tcp/[^\s/]+/\d+|\bnc(?:at)?\b[^\n]*\s-[a-z]*e\s+(?:/bin/)?(?:ba)?sh\b)"},
    {"deletes the home folder or the whole disk",
     R"((?i)\brm\s+-[a-z]*(?:rf|fr)[a-z]*\s+(?:--no-preserve-root\s+)?(?:/|~/?|\$HOME/?|/\*)(?=[\s"'`;]|$))"},
    {"sends credentials to the network",
     R"((?i)\b(?:curl|wget|invoke-webrequest|iwr|scp|nc)\b[^\n]*(?:\.ssh/id_|\.aws/credentials|\.netrc|\.git-credentials|\.docker/config\.json|login\s+data|\.config/gh/hosts))"},
    {"sends credentials to the network",
     R"((?i)(?:cat|type|get-content)\s+[^\n|]*(?:\.ssh/id_|\.aws/credentials|\.netrc|\.git-credentials)[^\n|]*\|\s*(?:curl|wget|nc)\b)"},
};

struct RegexCloser {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

struct CompiledRow {
  std::string_view reason;
  Regex pattern;  // never matched itself: a scan matches with a clone of its own
};

const std::vector<CompiledRow>& guard_patterns() {
  static const std::vector<CompiledRow> table = [] {
    std::vector<CompiledRow> rows;
    for (const auto& row : kRows) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      const std::u16string text = utf16_of(row.pattern);
      Regex p(uregex_open(text.data(), static_cast<int32_t>(text.size()), 0, &where, &status));
      if (U_FAILURE(status)) std::abort();  // the table is constant
      rows.push_back({row.reason, std::move(p)});
    }
    return rows;
  }();
  return table;
}

bool invisible(UChar32 c) {
  return (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

bool has_invisible(std::string_view line) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(line.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(line.data()), i, n, c);
    if (c >= 0 && invisible(c)) return true;
  }
  return false;
}

// Whether `matcher` finds its pattern anywhere in `line`, which it reads in place.
bool matches(URegularExpression* matcher, const std::u16string& line) {
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(matcher, line.c_str(), static_cast<int32_t>(line.size()), &status);
  if (U_FAILURE(status)) return false;
  const bool found = uregex_find(matcher, 0, &status);
  return U_SUCCESS(status) && found;
}

bool token_separator(UChar32 c) {
  if (u_isUWhiteSpace(c)) return true;
  switch (c) {
    case '`': case '\'': case '"': case '(': case ')': case '[': case ']': case '<': case '>':
    case ',': case ';': case ':': case '!': case '?':
      return true;
    default:
      return false;
  }
}

bool token_keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    if (c >= 0 && token_separator(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<std::string> named_file(std::string token) {
  std::size_t b = 0, e = token.size();
  while (b < e && !token_keeps(token[b])) ++b;
  while (e > b && !token_keeps(token[e - 1])) --e;
  token = token.substr(b, e - b);
  for (std::string_view prefix : {"references/", "resources/", "assets/", "scripts/"}) {
    if (!token.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(token).substr(prefix.size());
    if (rest.size() < 2 || rest.find('.') == std::string_view::npos || token.find("..") != std::string::npos)
      return std::nullopt;
    while (!token.empty() && token.back() == '.') token.pop_back();
    return token;
  }
  return std::nullopt;
}

}  // namespace

void scan_skill_text(std::string_view path, std::string_view text, std::vector<GuardFinding>& findings) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A matcher holds the text it reads: each scan matches with clones of its own.
  std::vector<Regex> matchers;
  for (const auto& row : guard_patterns()) {
    UErrorCode status = U_ZERO_ERROR;
    matchers.emplace_back(uregex_clone(row.pattern.get(), &status));
    if (U_FAILURE(status)) std::abort();  // out of memory
  }
  const auto& rows = guard_patterns();
  std::size_t number = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (has_invisible(line)) findings.push_back({std::string(path), "hides text with invisible characters", number});
    const std::u16string unicode = utf16_of(line);
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (matches(matchers[r].get(), unicode))
        findings.push_back({std::string(path), std::string(rows[r].reason), number});
    if (end == text.size()) break;
    at = end + 1;
  }
}

std::optional<std::string> guard_skill_bundle(std::string_view content, const std::map<std::string, std::string>& files) {
  std::vector<GuardFinding> findings;
  scan_skill_text("SKILL.md", content, findings);
  for (const auto& [path, text] : files) scan_skill_text(path, text, findings);
  if (findings.empty()) return std::nullopt;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < findings.size() && i < 3; ++i)
    shown.push_back(fmt::format("{} line {} {}", findings[i].path, findings[i].line, findings[i].reason));
  std::string more = findings.size() > 3 ? fmt::format(" (and {} more)", findings.size() - 3) : std::string();
  return fmt::format("This skill was not saved because it looks unsafe: {}{}.", fmt::join(shown, "; "), more);
}

std::optional<std::string> check_learned_skill_text(std::string_view description, std::string_view instructions,
                                                    const std::map<std::string, std::string>& files) {
  std::string joined(description);
  joined += '\n';
  joined += instructions;
  if (memory::contains_secret_words(to_lower(joined)))
    return std::string("its text looks like it contains a credential or private identifier");
  std::set<std::string> named;
  for (auto& token : tokens_of(instructions))
    if (auto file = named_file(std::move(token)); file && !files.contains(*file)) named.insert(*file);
  if (named.empty()) return std::nullopt;
  return fmt::format(
      "it names supporting file(s) that are not in the bundle: {}. Add them or describe the check without a path.",
      fmt::join(named, ", "));
}

}  // namespace qv::skills
