#pragma once
// The text a CLI chat turn gives its engine program on standard input: the program keeps no
// session between turns, so each turn carries the companion's instructions, the thread's
// stored summary, an excerpt of the recent conversation and the person's message, as tagged
// blocks.
//
// Thread safety: pure.

#include <cstddef>
#include <optional>
#include <string>

namespace qv::coding {

inline constexpr std::size_t kRecentExcerptLimit = 24000;

struct CliPromptParts {
  std::string system_text;
  std::optional<std::string> summary;  // the thread's stored summary, when it has one
  std::string excerpt;                 // the recent conversation, one message a line
  std::string message;                 // the person's latest message with text
};

// The blocks in order; the summary block whenever a summary is stored, the recent block only
// for an excerpt with a non-blank character, cut to its last `kRecentExcerptLimit` bytes at a
// character boundary.
std::string build_cli_turn_prompt(const CliPromptParts& parts);

}  // namespace qv::coding
