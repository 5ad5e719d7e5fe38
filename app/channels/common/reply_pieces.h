#pragma once
// A long reply goes out in pieces, one request each. The pieces before a failed one are the
// platform's already: the failure says how many bytes of the reply they were
// (`SendError::delivered_bytes`), so the reply's retry sends only the rest and the chat gets
// each piece once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/senders.h"

namespace qv::channels {

struct ReplyPiece {
  std::string text;
  std::size_t at = 0;  // the bytes of the reply before this piece

  // The send of this piece failed: the pieces before it went.
  SendError failed(SendError failure) const;
};

// The reply in pieces of at most `chars` characters, cut wherever they fall; none for "".
std::vector<ReplyPiece> reply_pieces(std::string_view text, std::size_t chars);

// The same for a platform that takes no white space at the ends of a message: the reply
// without it, each piece still placed in the whole reply.
std::vector<ReplyPiece> trimmed_reply_pieces(std::string_view text, std::size_t chars);

// Pieces a platform's own rule cut from `text`, in order, placed in it. A piece that is not
// the next bytes of the text (the rule changed them) and those after it count as at 0, so a
// failure there sends the whole reply again rather than a wrong rest.
std::vector<ReplyPiece> placed_pieces(std::string_view text, std::vector<std::string> pieces);

}  // namespace qv::channels
