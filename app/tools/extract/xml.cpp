#include <cstdint>

#include "app/core/utf8.h"
#include "app/tools/extract/extract.h"

namespace qv::tools::extract {

namespace {

// The byte length of the Unicode white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                              // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                 // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                 // U+3000
  return 0;
}

std::size_t char_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return i + n <= s.size() ? n : 1;
}

// The length of the white space that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (white_space_at(s, end - n) == n) return n;
  return 0;
}

std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = white_space_before(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::size_t skip_white(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Splits "name attributes" at the first white space.
void split_tag(std::string_view tag, XmlToken& token) {
  for (std::size_t i = 0; i < tag.size(); i += char_length(tag, i)) {
    if (std::size_t n = white_space_at(tag, i); n > 0) {
      token.name = tag.substr(0, i);
      token.attributes = tag.substr(i + n);
      return;
    }
  }
  token.name = tag;
  token.attributes = {};
}

int digit_value(char c, unsigned base) {
  int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// A numeric reference's character: digits in `base`, one leading "+" allowed, the number a
// Unicode scalar value.
std::optional<std::uint32_t> numeric_reference(std::string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> named_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return std::nullopt;
}

}  // namespace

std::optional<XmlToken> next_xml_token(std::string_view& cursor) {
  for (;;) {
    if (cursor.empty()) return std::nullopt;
    XmlToken token;
    if (cursor.front() != '<') {
      std::size_t lt = cursor.find('<');
      token.kind = XmlToken::Kind::kText;
      token.text = cursor.substr(0, lt);
      cursor.remove_prefix(lt == std::string_view::npos ? cursor.size() : lt);
      return token;
    }
    std::size_t gt = cursor.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view tag = cursor.substr(1, gt - 1);
    cursor.remove_prefix(gt + 1);
    if (!tag.empty() && (tag.front() == '?' || tag.front() == '!')) continue;
    if (!tag.empty() && tag.front() == '/') {
      token.kind = XmlToken::Kind::kClose;
      token.name = trim_white(tag.substr(1));
      return token;
    }
    if (!tag.empty() && tag.back() == '/') {
      token.kind = XmlToken::Kind::kSelfClosing;
      split_tag(tag.substr(0, tag.size() - 1), token);
      return token;
    }
    token.kind = XmlToken::Kind::kOpen;
    split_tag(tag, token);
    return token;
  }
}

std::string decode_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::size_t semi = text.find(';', amp + 1);
    if (semi != std::string_view::npos && semi - amp - 1 <= 10) {
      std::string_view ref = text.substr(amp + 1, semi - amp - 1);
      if (auto named = named_reference(ref)) {
        out.append(*named);
        i = semi + 1;
        continue;
      }
      std::optional<std::uint32_t> cp;
      if (ref.starts_with("#x")) cp = numeric_reference(ref.substr(2), 16);
      else if (ref.starts_with("#") && !ref.starts_with("#X")) cp = numeric_reference(ref.substr(1), 10);
      if (cp) {
        append_utf8(out, *cp);
        i = semi + 1;
        continue;
      }
    }
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

std::optional<std::string_view> find_xml_attribute(std::string_view attributes, std::string_view name) {
  if (name.empty()) return std::nullopt;
  bool at_boundary = true;
  for (std::size_t i = 0; i < attributes.size();) {
    if (at_boundary && attributes.substr(i).starts_with(name)) {
      std::size_t k = skip_white(attributes, i + name.size());
      if (k < attributes.size() && attributes[k] == '=') {
        k = skip_white(attributes, k + 1);
        if (k < attributes.size() && (attributes[k] == '"' || attributes[k] == '\'')) {
          std::size_t close = attributes.find(attributes[k], k + 1);
          if (close != std::string_view::npos) return attributes.substr(k + 1, close - k - 1);
        }
      }
    }
    std::size_t ws = white_space_at(attributes, i);
    at_boundary = ws > 0;
    i += ws > 0 ? ws : char_length(attributes, i);
  }
  return std::nullopt;
}

std::optional<std::string> sheet_name_of_tag(const XmlToken& token) {
  if ((token.kind != XmlToken::Kind::kOpen && token.kind != XmlToken::Kind::kSelfClosing) || token.name != "sheet")
    return std::nullopt;
  auto raw = find_xml_attribute(token.attributes, "name");
  if (!raw) return std::nullopt;
  return decode_xml_entities(*raw);
}

}  // namespace qv::tools::extract
