#pragma once
// The guard: a fixed line-based scan that refuses skill bundles hiding text with invisible
// characters or carrying secrets, prompt injection, piped download-and-run scripts, encoded
// commands, reverse shells, disk wiping or credential exfiltration; and the lighter check
// on text that a companion or a review writes (credential talk, supporting files named but
// missing).
//
// Thread safety: the pattern table is compiled once under a one-time initialisation and
// only read afterwards; each scan uses matchers of its own.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::skills {

struct GuardFinding {
  std::string path;
  std::string reason;
  std::size_t line = 0;
  bool operator==(const GuardFinding&) const = default;
};

void scan_skill_text(std::string_view path, std::string_view text, std::vector<GuardFinding>& findings);

// None when clean, else "This skill was not saved because it looks unsafe: ...".
std::optional<std::string> guard_skill_bundle(std::string_view content, const std::map<std::string, std::string>& files);

// None when the text passes, else a sentence beginning in lower case.
std::optional<std::string> check_learned_skill_text(std::string_view description, std::string_view instructions,
                                                    const std::map<std::string, std::string>& files);

}  // namespace qv::skills
