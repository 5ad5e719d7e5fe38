/*
 * Splits a reply into pieces that remember where they start, so a failed send can report what went
 * before it. Limits count characters, offsets count bytes.
 */
#include "app/channels/common/reply_pieces.h"

#include "app/core/code_points.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

// `lead` is where `text` begins in the whole reply: ten ASCII characters with `chars` 4 and `lead`
// 2 give pieces at 2, 6 and 10.
std::vector<ReplyPiece> cut(std::string_view text, std::size_t chars, std::size_t lead) {
  std::vector<ReplyPiece> out;
  std::size_t at = lead;
  while (!text.empty()) {
    std::string piece = cut_chars(text, chars);
    text.remove_prefix(piece.size());
    const std::size_t size = piece.size();
    out.push_back({std::move(piece), at});
    at += size;
  }
  return out;
}

}  // namespace

SendError ReplyPiece::failed(SendError failure) const {
  failure.delivered_bytes = at;
  return failure;
}

std::vector<ReplyPiece> reply_pieces(std::string_view text, std::size_t chars) { return cut(text, chars, 0); }

std::vector<ReplyPiece> trimmed_reply_pieces(std::string_view text, std::size_t chars) {
  std::size_t lead = 0;
  while (lead < text.size()) {
    const CodePoint c = code_point_at(text, lead);
    if (!is_unicode_space(c.value)) break;
    lead += c.size;
  }
  return cut(trim(text), chars, lead);
}

std::vector<ReplyPiece> placed_pieces(std::string_view text, std::vector<std::string> pieces) {
  std::vector<ReplyPiece> out;
  std::size_t at = 0;
  bool placed = true;
  for (std::string& piece : pieces) {
    // Once false, it stays false, and `substr` is then skipped, so `at` cannot run past the text.
    // For "abcdef", the pieces "ab", "cd", "XY" get 0, 2, 0.
    placed = placed && text.substr(at).starts_with(piece);
    const std::size_t size = piece.size();
    out.push_back({std::move(piece), placed ? at : 0});
    at += size;
  }
  return out;
}

}  // namespace qv::channels
