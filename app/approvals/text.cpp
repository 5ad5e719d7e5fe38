/*
 * Text helpers for approvals: they split and classify commands, bring paths, reasons and JSON into
 * a uniform form, and take the host from an address. The functions keep no state and depend on
 * their arguments alone. White space is recognised through one UTF-8 decoder, so word splitting
 * and reason cleaning agree on what a space is. is_plain_command comes first in both
 * safe_read_command and command_rule_prefix, which then work on the split words.
 */
#include "app/approvals/text.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::approvals {
namespace {

// Decodes one UTF-8 character; length 1 and a replacement for a broken byte.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  // The caller must pass a position inside the text. A character cut off at the end fails the
  // bounds test in cont and is treated as a broken byte of length 1, so loops move on. Example: E2
  // 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC with length 3.
  const auto b = static_cast<unsigned char>(text[pos]);
  auto cont = [&](std::size_t i) {
    return pos + i < text.size() && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F); };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | bits(1);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  len = 1;
  return 0xFFFD;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Returns the length in bytes, which doubles as a yes or no: 1 for a tab, 2 for U+00A0, 3 for
// U+3000, and 0 for other characters or a position past the end.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  std::size_t len = 0;
  const char32_t c = decode_at(text, pos, len);
  return is_unicode_space(c) ? len : 0;
}

// Runs of spaces give no empty words, and a blank text gives an empty list. The exchange hands
// over the finished word and leaves an empty one to fill.
std::vector<std::string> split_on_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = white_space_at(text, i)) {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
      i += n;
      continue;
    }
    word.push_back(text[i++]);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool is_plain_command(std::string_view text) {
  if (trim(text).empty()) return false;
  return text.find_first_of("\n\r$&;<>|`") == std::string_view::npos;
}

// Shell operators separate words as spaces do and are dropped: "a&&b|c" gives a, b and c. Quotes
// have no effect here and stay in the words.
std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = white_space_at(text, i);
    const bool separator = n > 0 || std::string_view("&();|`").find(text[i]) != std::string_view::npos;
    if (separator) {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
      i += n > 0 ? n : 1;
      continue;
    }
    word.push_back(text[i++]);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Single quotes keep everything up to the closing one, backslashes included. Elsewhere a backslash
// yields the next character as it is, and that branch stands before the double-quote one so that
// an escaped quote does not end the string. For example g"i"t and g\it both give git.
std::string shell_unquoted(std::string_view word) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out.push_back(c);
    } else if (c == '\\' && i + 1 < word.size()) {
      out.push_back(word[++i]);
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c != '\\') {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The directory is cut off before the quotes are removed, so a backslash counts as a path
// separator here. "/usr/bin/Git.EXE" gives "git".
std::string base_program(std::string_view word) {
  std::string name(word);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  name = to_lower(shell_unquoted(name));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

// A backslash can be a separator or an escape, so both readings are returned when they differ:
// g\it gives "it" and "git". The list has one or two names and is never empty.
std::vector<std::string> program_names(std::string_view word) {
  std::vector<std::string> out{base_program(word)};
  std::string unquoted = base_program(shell_unquoted(word));
  if (unquoted != out.front()) out.push_back(std::move(unquoted));
  return out;
}

// Answers true for a fixed set of programs, some of them with a required second word, and false
// for the rest. A command holding a shell operator or a line break is turned away first.
bool safe_read_command(std::string_view command) {
  if (!is_plain_command(command)) return false;
  const std::string folded = to_lower(command);
  // Looks for these texts anywhere in the lower-cased command, not for whole words, so "--pretty"
  // is refused along with "--pre".
  for (std::string_view bad : {"--output", "--pre", "-exec", "--exec", "-delete"})
    if (folded.find(bad) != std::string::npos) return false;
  const auto words = split_on_white_space(folded);
  if (words.empty()) return false;
  // Quotes and backslashes count as bash reads them, and a path in front is never safe.
  std::string program = shell_unquoted(words[0]);
  if (program.ends_with(".exe")) program.resize(program.size() - 4);
  // Just the second word is compared: "git status -s" passes, while "git -C dir status" does not,
  // because its second word is "-c" after folding.
  const std::string arg = words.size() > 1 ? shell_unquoted(words[1]) : std::string();
  auto one_of = [](std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  if (one_of(program, {"ls", "rg", "dir", "pwd", "cat", "type", "head", "tail", "grep", "where", "which"})) return true;
  if (one_of(program, {"node", "deno", "bun", "python", "python3"})) return one_of(arg, {"-v", "--version"});
  if (program == "cargo") return one_of(arg, {"tree", "metadata", "--version"});
  if (program == "git") return one_of(arg, {"log", "diff", "show", "status", "rev-parse"});
  return false;
}

// Example: "C:\Work\.\Src\" becomes "c:/work/src". Empty and "." parts go, a leading slash is kept
// as one, and ".." stays in place, since is_plain_absolute_path has to see it.
std::string normalize_rule_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const bool rooted = slashed.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest(slashed);
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return to_lower(out);
}

// Expects forward slashes, as normalize_rule_path leaves them. A part must equal ".." to be
// refused: "/a/../b" fails and "/a/..b" passes.
bool is_plain_absolute_path(std::string_view normalized) {
  const bool drive = normalized.size() >= 2 && normalized[1] == ':' &&
                     ((normalized[0] >= 'a' && normalized[0] <= 'z') || (normalized[0] >= 'A' && normalized[0] <= 'Z'));
  if (!normalized.starts_with('/') && !drive) return false;
  std::string_view rest = normalized;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    if (rest.substr(0, cut) == "..") return false;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return true;
}

std::optional<std::string> clean_reason_text(std::optional<std::string_view> reason) {
  if (!reason) return std::nullopt;
  std::string out;
  bool pending_space = false;
  const std::string_view text = *reason;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, len);
    const bool control = c < 32 || (c >= 127 && c <= 159);
    if (control || is_unicode_space(c)) {
      // A space is noted here and written when the next visible character arrives, so leading and
      // trailing ones vanish and runs shrink to one. A reason of blanks alone gives an empty
      // string, not an absent value.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // Cut after the cleaning, so the limit of 500 bytes applies to the text that is kept.
  return std::string(cut_bytes(out, 500));
}

namespace {

// Sorts object members by key at each level, so two objects that differ in member order give the
// same text: {"b":1,"a":2} becomes {"a":2,"b":1}. Arrays keep their order, as it carries meaning.
// The depth limit bounds the recursion, and whatever lies deeper is written as null.
void write_canonical(const OrderedJson& value, int depth, std::string& out) {
  if (depth > kCanonicalDepth) {
    out += "null";
    return;
  }
  if (value.is_object()) {
    std::vector<std::pair<std::string_view, const OrderedJson*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      // With the replace handler, invalid UTF-8 becomes the replacement character; the default
      // handler would throw.
      out += OrderedJson(std::string(members[i].first)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
      out += ':';
      write_canonical(*members[i].second, depth + 1, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_canonical(element, depth + 1, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
}

}  // namespace

std::string canonical_json(const OrderedJson& value) {
  std::string out;
  write_canonical(value, 0, out);
  return out;
}

// Examples: "git status -s" gives "git status", "ls -la" gives "ls" because an option is not taken
// as a subcommand, and "a | b" gives none. Words keep their case and quotes.
std::optional<std::string> command_rule_prefix(std::string_view command) {
  if (!is_plain_command(command)) return std::nullopt;
  const auto words = split_on_white_space(command);
  if (words.empty()) return std::nullopt;
  if (words.size() > 1 && !words[1].starts_with('-')) return words[0] + " " + words[1];
  return words[0];
}

// The host comes without its port and in lower case, so spellings that differ in case compare
// equal. A text that does not parse, or has no authority or an empty host, gives none.
std::optional<std::string> url_host(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

}  // namespace qv::approvals
