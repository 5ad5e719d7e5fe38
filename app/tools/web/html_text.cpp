#include "app/tools/web/html_text.h"

#include <array>
#include <cstdint>
#include <vector>

#include "app/core/utf8.h"

namespace qv::tools::web {
namespace {

// One code point at `i` (an invalid byte reads as itself), and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::optional<char32_t> reference_number(std::string_view digits) {
  unsigned base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

bool ends_with_space(const std::string& s) { return !s.empty() && (s.back() == ' ' || s.back() == '\n'); }

bool starts_with_space(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len = 0;
  return is_space_char(code_point(s, 0, len));
}

bool last_is_space(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t len = 0;
  return is_space_char(code_point(s, i, len));
}

constexpr std::array<std::string_view, 10> kSkipped = {"script", "style", "noscript", "svg", "template",
                                                       "head",   "nav",   "footer",   "aside", "iframe"};
constexpr std::array<std::string_view, 14> kBlocks = {"p",  "div", "section", "article",    "main", "br",  "tr",
                                                      "ul", "ol",  "table",   "blockquote", "hr",   "form", "pre"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The href value of a tag's own text, entities decoded.
std::optional<std::string> href_of(std::string_view tag) {
  for (char quote : {'"', '\''}) {
    const std::string needle = std::string("href=") + quote;
    const auto at = tag.find(needle);
    if (at == std::string_view::npos) continue;
    const auto start = at + needle.size();
    const auto end = tag.find(quote, start);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_html_entities(tag.substr(start, end - start));
  }
  return std::nullopt;
}

struct Scanner {
  std::string out;
  struct Link {
    std::string address;
    std::size_t at = 0;
  };
  std::optional<Link> pending;

  void text(std::string_view raw) {
    const std::string joined = collapse_spaces(decode_html_entities(raw));
    if (joined.empty()) return;
    if (!out.empty() && !ends_with_space(out) && starts_with_space(raw)) out += ' ';
    out += joined;
    if (last_is_space(raw)) out += ' ';
  }

  void new_line() {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
};

}  // namespace

bool is_space_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = code_point(text, i, len);
    if (is_space_char(c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = 0;
    if (!is_space_char(code_point(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    std::size_t len = 0;
    if (!is_space_char(code_point(text, i, len)) || i + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string decode_html_entities(std::string_view input) {
  std::string s(input);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamed = {{
      {"&amp;", "&"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&#x27;", "'"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&nbsp;", " "},
  }};
  for (const auto& [from, to] : kNamed) replace_all(s, from, to);
  std::size_t pos = 0;
  while (true) {
    const auto amp = s.find("&#", pos);
    if (amp == std::string::npos) break;
    const auto semi = s.find(';', amp + 2);
    if (semi == std::string::npos) break;
    if (semi - amp > 10) {
      pos = amp + 2;
      continue;
    }
    auto number = reference_number(std::string_view(s).substr(amp + 2, semi - amp - 2));
    if (!number) {
      pos = semi + 1;
      continue;
    }
    std::string ch;
    append_utf8(ch, *number);
    s.replace(amp, semi + 1 - amp, ch);
    pos = amp + ch.size();
  }
  return s;
}

std::string plain_text_of(std::string_view fragment) {
  std::string flat;
  bool in_tag = false;
  for (char c : fragment) {
    if (c == '<') {
      flat += ' ';
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      flat += c;
    }
  }
  return collapse_spaces(decode_html_entities(flat));
}

std::string html_text_of(std::string_view html, const std::optional<http::Url>& base) {
  const std::string lower = ascii_lower_copy(html);
  Scanner sc;
  std::size_t cursor = 0;
  while (cursor <= html.size()) {
    const auto lt = lower.find('<', cursor);
    if (lt == std::string::npos) {
      sc.text(html.substr(cursor));
      break;
    }
    sc.text(html.substr(cursor, lt - cursor));
    if (lower.compare(lt, 4, "<!--") == 0) {
      const auto end = lower.find("-->", lt + 4);
      cursor = end == std::string::npos ? html.size() + 1 : end + 3;
      continue;
    }
    const auto gt = lower.find('>', lt + 1);
    if (gt == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(lt + 1, gt - lt - 1);
    const std::string_view own_tag = html.substr(lt + 1, gt - lt - 1);
    const bool closing = !tag.empty() && tag.front() == '/';
    std::size_t n = 0;
    while (n < tag.size() && tag[n] == '/') ++n;
    std::size_t e = n;
    while (e < tag.size() && ((tag[e] >= 'a' && tag[e] <= 'z') || (tag[e] >= '0' && tag[e] <= '9'))) ++e;
    const std::string_view name = tag.substr(n, e - n);
    cursor = gt + 1;
    if (!closing && listed(kSkipped, name)) {
      if (!tag.empty() && tag.back() == '/') continue;
      const auto close = lower.find("</" + std::string(name), cursor);
      if (close == std::string::npos) break;
      const auto after = lower.find('>', close);
      cursor = after == std::string::npos ? html.size() + 1 : after + 1;
      continue;
    }
    if (!closing && name == "li") {
      sc.new_line();
      sc.out += "- ";
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      sc.new_line();
      if (!closing) sc.out += std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ";
    } else if (!closing && name == "a") {
      sc.pending.reset();
      auto href = href_of(own_tag);
      if (href && !href->empty() && href->front() != '#') {
        std::optional<http::Url> target =
            base ? http::resolve_web_url(*base, *href) : http::parse_web_url(*href);
        if (target && (target->scheme == "http" || target->scheme == "https") && utf8_length(target->text) <= 300)
          sc.pending = Scanner::Link{target->text, sc.out.size()};
      }
    } else if (closing && name == "a") {
      if (sc.pending) {
        const std::size_t at = std::min(sc.pending->at, sc.out.size());
        const std::string label(trim_spaces(std::string_view(sc.out).substr(at)));
        if (!label.empty()) {
          sc.out.resize(at);
          if (!sc.out.empty() && !last_is_space(sc.out)) sc.out += ' ';
          sc.out += "[" + label + "](" + sc.pending->address + ") ";
        }
        sc.pending.reset();
      }
    } else if (listed(kBlocks, name) || (closing && name == "li")) {
      sc.new_line();
    }
  }
  std::string result;
  std::string_view all = sc.out;
  while (true) {
    const auto nl = all.find('\n');
    const std::string_view line = trim_spaces(all.substr(0, nl));
    if (!line.empty() && line != "-") {
      if (!result.empty()) result += '\n';
      result.append(line);
    }
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return result;
}

}  // namespace qv::tools::web
