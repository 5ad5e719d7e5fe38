#pragma once
// Reading a received mail: its header fields, RFC 2047 encoded words, comments, transfer
// encodings, and the text of its body (plain text, HTML made plain, or the best text part of
// a multipart body). Malformed input never fails: it yields less text or text kept as it
// came. Every byte sequence is read as UTF-8 with U+FFFD for invalid bytes, whatever charset
// it names.
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::channels::email {

struct MailHeaders {
  // (lower-cased name, trimmed and unfolded value) in message order.
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field of that lower-case name.
  std::optional<std::string> first(std::string_view name) const;
};

struct MailPart {
  MailHeaders headers;
  std::string body;  // every byte after the first empty line
};

MailPart parse_headers(std::string_view bytes);
std::string decode_encoded_words(std::string_view text);
// Removes RFC 5322 comments outside quoted strings.
std::string strip_comments(std::string_view text);
std::string decode_transfer(const std::optional<std::string>& encoding, std::string_view body);
std::string html_to_text(std::string_view html);
// The readable text of a message or part; multipart bodies are split only below depth 3.
std::string extract_text(const MailHeaders& headers, std::string_view body, int depth);

}  // namespace qv::channels::email
