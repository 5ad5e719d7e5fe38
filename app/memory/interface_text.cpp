/*
 * Reduces a reply that may contain openui-lang fenced blocks to plain text. One pass over the
 * lines gathers the text outside the blocks and the text inside them separately. The result is the
 * outside text if there is any, else a title found in the blocks, else a fixed phrase, and an
 * empty string when nothing was gathered. A block that is never closed runs to the end of the
 * reply.
 */
#include <array>
#include <string>
#include <vector>

#include "app/memory/memory.h"
#include "app/memory/text.h"

namespace qv::memory {

namespace {

constexpr std::string_view kFallback = "Interactive response";
constexpr std::array<std::string_view, 3> kTitledComponents = {"Panel(\"", "Card(\"", "Text(\""};

bool opens_fence(std::string_view head) { return head.starts_with("```") || head.starts_with("~~~"); }
// The fence test must come first: it guarantees the three bytes that substr(3) skips.
bool opens_block(std::string_view head) { return opens_fence(head) && head.substr(3).starts_with("openui-lang"); }

// `text` less its leading and trailing Unicode white space.
std::string_view trim_white(std::string_view text) {
  text = text::trim_start(text);
  // Code points vary in length, so this walks forward and remembers the end of the last one that
  // is not white space. Text that is all white leaves `end` at 0.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();)
    if (!text::is_white_space(text::next_code_point(text, i))) end = i;
  return text.substr(0, end);
}

// The lines are views into `reply`, which must outlive them. "a\r\nb" gives "a" and "b", and an
// empty reply gives one empty line.
std::vector<std::string_view> reply_lines(std::string_view reply) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = reply.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(reply.substr(start));
      return lines;
    }
    std::string_view line = reply.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
}

std::string component_title(std::string_view block) {
  // The order of the openers decides, not the position in the block: a Panel title wins over a
  // Card that stands earlier. An empty title moves on to the next opener.
  for (auto opener : kTitledComponents) {
    const auto at = block.find(opener);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = block.substr(at + opener.size());
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) continue;
    const std::string_view title = trim_white(rest.substr(0, quote));
    if (!title.empty()) return std::string(title);
  }
  return {};
}

}  // namespace

std::string openui_to_plain_text(std::string_view reply) {
  std::string outside;
  std::string block;
  bool in_block = false;
  bool first_outside = true;
  for (std::string_view line : reply_lines(reply)) {
    const std::string_view head = text::trim_start(line);
    // Tested before `in_block`, so a repeated opening line inside a block is not taken for its
    // closing fence.
    if (opens_block(head)) {
      in_block = true;
    } else if (in_block) {
      if (opens_fence(head)) {
        in_block = false;
      } else {
        block.append(line);
        block += '\n';
      }
    } else {
      // Fences of other languages also land here, so ordinary code blocks stay in the text.
      if (!first_outside) outside += ' ';
      outside.append(line);
      first_outside = false;
    }
  }
  // Text around a block always wins over the block.
  std::string plain = text::collapse_whitespace(outside);
  if (!plain.empty()) return plain;
  if (std::string title = component_title(block); !title.empty()) return title;
  return block.empty() ? std::string() : std::string(kFallback);
}

}  // namespace qv::memory
