/*
 * Builds one prompt string by appending tagged blocks in a fixed order, with the message last and
 * outside any tag. The texts go in as they are, without escaping.
 */
#include "app/coding/cli_prompt.h"

#include <string_view>

#include "app/core/utf8.h"

namespace qv::coding {

namespace {

// The end of `text` of at most `limit` bytes that starts at a character boundary.
std::string_view keep_end(std::string_view text, std::size_t limit) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves forward past them; the
  // result may be a little shorter than `limit`.
  if (text.size() <= limit) return text;
  std::size_t at = text.size() - limit;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

}  // namespace

std::string build_cli_turn_prompt(const CliPromptParts& parts) {
  std::string prompt = "<quonvelli-instructions>\n";
  prompt += parts.system_text;
  prompt += "\n</quonvelli-instructions>\n\n";
  if (parts.summary) {
    prompt += "<conversation-summary>\n";
    prompt += *parts.summary;
    prompt += "\n</conversation-summary>\n\n";
  }
  if (!trim(parts.excerpt).empty()) {
    prompt += "<recent-conversation>\n";
    prompt += keep_end(parts.excerpt, kRecentExcerptLimit);
    prompt += "\n</recent-conversation>\n\n";
  }
  prompt += "The person's message, to answer now:\n";
  prompt += parts.message;
  prompt += "\n";
  return prompt;
}

}  // namespace qv::coding
