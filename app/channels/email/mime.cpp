/*
 * Turns the raw bytes of a mail into header fields and readable text. parse_headers splits the
 * bytes at the first empty line, and extract_text then chooses by content type between decoded
 * text, html_to_text and multipart_text. multipart_text feeds each part back through parse_headers
 * and extract_text with a depth one higher, so nesting is handled by recursion that ends at a
 * fixed depth. The functions share no state, and where a decoder gives up, its caller falls back
 * to the text as it came.
 */
#include "app/channels/email/mime.h"

#include <array>
#include <cstdint>

#include "app/core/base64.h"
#include "app/core/hex.h"
#include "app/core/utf8.h"

namespace qv::channels::email {

namespace {

// Only A to Z change, so bytes of multi-byte UTF-8 characters pass untouched and a lowered copy
// has the length of its source; html_to_text relies on that.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the argument, so the text behind it must outlive it.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Standard alphabet with canonical padding only.
std::optional<std::string> strict_base64(std::string_view text) {
  // Unpadded text is turned away before decoding: "QUI" has 3 characters and gives none, while
  // "QUI=" has 4 and goes on to the decoder.
  if (text.size() % 4 != 0) return std::nullopt;
  return base64_decode(text);
}

// Yields raw bytes, which the caller still has to make valid UTF-8. An "=" followed by two
// characters that are not both hex digits spoils the whole word, while an "=" with fewer than two
// characters after it is kept as it is.
std::optional<std::string> decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "=41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The encoding letter counts in either case. None, for an unknown letter or text that does not
// decode, tells decode_encoded_words to leave the word as written.
std::optional<std::string> decode_word(std::string_view encoding, std::string_view text) {
  const std::string kind = ascii_lower(encoding);
  if (kind == "q") return decode_q(text);
  if (kind == "b") return strict_base64(trim_ascii(text));
  return std::nullopt;
}

bool only_space(std::string_view text) {
  for (char c : text)
    if (!is_space(c)) return false;
  return true;
}

// The boundary parameter of a content type, as written (boundaries are case-sensitive).
std::optional<std::string> boundary_of(std::string_view content_type) {
  std::size_t start = 0;
  while (start <= content_type.size()) {
    // Without a further semicolon the piece runs to the end of the text; start then becomes size +
    // 1, which ends the loop.
    const std::size_t end = std::min(content_type.find(';', start), content_type.size());
    const std::string_view piece = trim_ascii(content_type.substr(start, end - start));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(piece.substr(0, eq))) == "boundary") {
      std::string_view value = trim_ascii(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      // An empty value does not end the search; a later boundary parameter may still supply one.
      if (!value.empty()) return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Walks from delimiter to delimiter and keeps the first part with HTML text and the first with any
// other text; the latter wins whatever their order. A nested multipart counts as other text, since
// only its own content type is looked at.
std::string multipart_text(std::string_view content_type, std::string_view body, int depth) {
  const auto boundary = boundary_of(content_type);
  if (!boundary) return {};
  const std::string delimiter = "--" + *boundary;
  // A delimiter counts only at the body's start or right after a line feed.
  auto find_delimiter = [&](std::size_t from) {
    for (std::size_t at = body.find(delimiter, from); at != std::string_view::npos; at = body.find(delimiter, at + 1))
      if (at == 0 || body[at - 1] == '\n') return at;
    return std::string_view::npos;
  };
  std::optional<std::string> plain, html;
  for (std::size_t at = find_delimiter(0); at != std::string_view::npos;) {
    const std::size_t after = at + delimiter.size();
    // The boundary followed by two hyphens closes the multipart, so whatever comes after it is not
    // read.
    if (body.substr(after, 2) == "--") break;
    const std::size_t line_end = body.find('\n', after);
    if (line_end == std::string_view::npos) break;
    const std::size_t start = line_end + 1;
    const std::size_t next = find_delimiter(start);
    if (next == std::string_view::npos) break;  // a part counts only when a delimiter follows it
    std::size_t end = next;
    // The line break before a delimiter belongs to the delimiter: "Hi\r\n--b" leaves "Hi". Testing
    // against start keeps an empty part from giving up bytes of the delimiter line before it.
    if (end > start && body[end - 1] == '\n') --end;
    if (end > start && body[end - 1] == '\r') --end;
    const MailPart part = parse_headers(body.substr(start, end - start));
    std::string text = extract_text(part.headers, part.body, depth + 1);
    // A part of nothing but white space takes no slot, so a later part with real text can still
    // fill it.
    if (!trim(text).empty()) {
      const std::string type = ascii_lower(part.headers.first("content-type").value_or(""));
      if (type.starts_with("text/html")) {
        if (!html) html = std::move(text);
      } else if (!plain) {
        plain = std::move(text);
      }
    }
    at = next;
  }
  if (plain) return *plain;
  if (html) return *html;
  return {};
}

// Takes the name between "&" and ";", and none means it is unknown. Names match in lower case
// only. Numbers may be decimal or hex: "#x41" gives 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> named{{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}, {"#39", "'"}}};
  for (const auto& [key, value] : named)
    if (name == key) return std::string(value);
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::uint64_t code = 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    const int v = hex ? hex_digit_value(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
    if (v < 0) return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
    // Checked after each digit, so the number never gets far past the last Unicode code point and
    // a long run of digits cannot overflow it.
    if (code > 0x10FFFF) return std::nullopt;
  }
  // Zero and the surrogate range are not characters that UTF-8 text may carry.
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(code));
  return out;
}

// One pass from left to right that never reads its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string decode_references(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    // With no semicolon within reach (a name of at most 11 characters) the ampersand is ordinary
    // text, and reading goes on right behind it.
    if (semi == std::string_view::npos || semi - i - 1 > 11) {
      out += '&';
      ++i;
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    if (auto value = reference(name)) out += *value;
    else out += text.substr(i, semi - i + 1);
    i = semi + 1;
  }
  return out;
}

bool breaks_line(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names{"p",  "br", "tr", "li", "h1",  "h2",
                                                          "h3", "h4", "h5", "h6", "div", "blockquote"};
  for (auto n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::optional<std::string> MailHeaders::first(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

// Bytes without an empty line are all header and leave the body empty. A line feed alone ends a
// line as well as CR LF does.
MailPart parse_headers(std::string_view bytes) {
  MailPart out;
  std::size_t pos = 0;
  bool body_found = false;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(pos, (end == std::string_view::npos ? bytes.size() : end) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = next;
    if (line.empty()) {
      body_found = true;
      break;
    }
    // A folded line joins the field before it with one space: "Subject: a" followed by "   b"
    // gives "a b". With no field before it, the line is dropped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!out.headers.fields.empty()) out.headers.fields.back().second += " " + trim(lossy_utf8(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.fields.emplace_back(ascii_lower(trim(lossy_utf8(line.substr(0, colon)))),
                                    trim(lossy_utf8(line.substr(colon + 1))));
  }
  // pos already stands behind the empty line here, so the body starts at its first own byte.
  if (body_found) out.body = std::string(bytes.substr(pos));
  return out;
}

// Reads "=?charset?encoding?text?=" and passes over the charset. "=?utf-8?Q?Hi?= =?utf-8?Q?_you?="
// gives "Hi you": the space between the words is dropped, and the underscore supplies the one in
// the result.
std::string decode_encoded_words(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool after_word = false;
  for (;;) {
    const std::size_t start = text.find("=?", pos);
    if (start == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    const std::string_view between = text.substr(pos, start - pos);
    // White space between two encoded words belongs to neither.
    if (!(after_word && only_space(between))) out += between;
    std::optional<std::string> decoded;
    std::size_t word_end = std::string_view::npos;
    const std::size_t q1 = text.find('?', start + 2);
    const std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
    // The end is looked for behind q2, since encoded text may itself begin with "=": in
    // "=?utf-8?Q?=41?=" the "?=" at q2 is not the end.
    if (q2 != std::string_view::npos) word_end = text.find("?=", q2 + 1);
    if (word_end != std::string_view::npos)
      decoded = decode_word(text.substr(q1 + 1, q2 - q1 - 1), text.substr(q2 + 1, word_end - q2 - 1));
    if (decoded) {
      out += lossy_utf8(*decoded);
      pos = word_end + 2;
      after_word = true;
    } else {
      // Only the two opening characters are passed over, so a proper word further on is still
      // found.
      out += "=?";
      pos = start + 2;
      after_word = false;
    }
  }
}

std::string strip_comments(std::string_view text) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes are noticed only outside comments, and parentheses inside a quoted string are copied
    // as text. The inner loop takes a backslash together with the character after it, so an
    // escaped quote does not end the string.
    if (depth == 0 && c == '"') {
      out += c;
      for (++i; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\\' && i + 1 < text.size()) {
          out += text[++i];
        } else if (text[i] == '"') {
          break;
        }
      }
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A closing parenthesis without an opening one is dropped and leaves the depth at zero; an
      // opening one that is never closed drops the rest.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Encodings other than these two, and a missing one, give the body back unchanged.
std::string decode_transfer(const std::optional<std::string>& encoding, std::string_view body) {
  const std::string kind = encoding ? ascii_lower(trim(*encoding)) : std::string();
  if (kind == "quoted-printable") {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      if (c != '=') {
        out += c;
      } else if (body.substr(i + 1, 1) == "\n") {
        // An "=" at the end of a line is a soft break: both it and the line break vanish, which
        // joins the two lines.
        i += 1;
      } else if (body.substr(i + 1, 2) == "\r\n") {
        i += 2;
      } else if (i + 2 < body.size() && hex_digit_value(body[i + 1]) >= 0 && hex_digit_value(body[i + 2]) >= 0) {
        out += static_cast<char>(hex_digit_value(body[i + 1]) * 16 + hex_digit_value(body[i + 2]));
        i += 2;
      } else {
        out += '=';
      }
    }
    return out;
  }
  if (kind == "base64") {
    std::string compact;
    // Base64 in mail is wrapped into lines, and the line breaks would upset the length check of
    // strict_base64.
    for (char c : lossy_utf8(body))
      if (!is_space(c)) compact += c;
    if (auto decoded = strict_base64(compact)) return *decoded;
  }
  return std::string(body);
}

std::string html_to_text(std::string_view html) {
  // Tags are looked up in the lowered copy and text is taken from the original; equal lengths make
  // an offset in one valid in the other.
  const std::string lower = ascii_lower(html);
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    const std::size_t close = lower.find('>', i + 1);
    if (close == std::string::npos) break;  // an unclosed tag drops the rest
    std::string_view inside = trim_ascii(std::string_view(lower).substr(i + 1, close - i - 1));
    const bool closing = inside.starts_with('/');
    while (inside.starts_with('/')) inside.remove_prefix(1);
    inside = trim_ascii(inside);
    std::size_t name_end = 0;
    while (name_end < inside.size() && !is_space(inside[name_end])) ++name_end;
    const std::string name(inside.substr(0, name_end));
    i = close + 1;
    if (breaks_line(name)) {
      // Opening and closing tags both break the line, but never twice in a row: "<p>a</p><p>b</p>"
      // gives "\na\nb\n".
      if (out.empty() || out.back() != '\n') out += '\n';
    } else if (!closing && (name == "head" || name == "style" || name == "script")) {
      // The content is skipped up to its end tag as a block, so a "<" inside a script is not taken
      // for a tag.
      const std::size_t end_tag = lower.find("</" + name, i);
      const std::size_t past = end_tag == std::string::npos ? end_tag : lower.find('>', end_tag);
      if (past == std::string::npos) {
        i = html.size();
        break;
      }
      i = past + 1;
    }
  }
  // References are decoded last; "&lt;b&gt;" thus ends up as the visible text "<b>" instead of
  // being removed as a tag.
  return decode_references(out);
}

// A missing content type counts as plain text, and types such as images yield nothing.
std::string extract_text(const MailHeaders& headers, std::string_view body, int depth) {
  const auto content_type = headers.first("content-type");
  const auto encoding = headers.first("content-transfer-encoding");
  const std::string type = ascii_lower(content_type.value_or(""));
  if (!content_type || type.starts_with("text/plain")) return lossy_utf8(decode_transfer(encoding, body));
  // With the message itself at depth 0, multiparts at depths 0, 1 and 2 are split and one at depth
  // 3 gives no text, which bounds the recursion.
  if (type.starts_with("multipart/")) return depth >= 3 ? std::string() : multipart_text(*content_type, body, depth);
  if (type.starts_with("text/html")) return html_to_text(lossy_utf8(decode_transfer(encoding, body)));
  return {};
}

}  // namespace qv::channels::email
