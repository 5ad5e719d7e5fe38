/*
 * Splits a companion's reply into directive values and body text, and settles who the reply is
 * addressed to. Each line is tested against the directive prefixes; lines that match none form the
 * body. An explicit "To:" line sets the audience first, and an at-sign mention at the start of the
 * body is consulted if the audience is still the group. Mentions are matched on lower-cased text
 * with boundary tests on both sides, which share the Unicode white-space helpers.
 */
#include "app/companions/directives.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::companions {

namespace {

// Keeps an at-sign inside a word from counting: in "bob@ann" the character before "@" is "b", so
// Ann is not mentioned.
bool allowed_before(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == '(' || c == '[' || c == '{' || white_space_before(text, at);
}

// Keeps a short name from matching the start of a longer one: "@ann" in "@anna" is followed by "a"
// and refused.
bool allowed_after(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  constexpr std::string_view kFollowers = ".,!?;:)}]";
  return kFollowers.find(text[end]) != std::string_view::npos || white_space_at(text, end);
}

// Returns at least one element, even for empty text, so callers may use front(). A trailing
// newline yields a last empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// A name from a "to:" line: leading at-signs, then surrounding quotes, then white space.
std::string addressee_name(std::string_view value) {
  while (!value.empty() && value.front() == '@') value.remove_prefix(1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return trim(value);
}

// The fixed words win over a member who has the same name. Names are tried across all members
// before ids, and the first match is taken. An unknown addressee changes nothing, so an earlier
// "To:" line or the default stands.
void apply_to(ReplyDirectives& out, std::string_view value, const std::vector<GroupMember>& members) {
  const std::string lower = ascii_lower(value);
  if (lower == "user" || lower == "you" || lower == "the user") {
    out.audience = "user";
    return;
  }
  if (lower == "group" || lower == "everyone") {
    out.audience = "group";
    return;
  }
  const std::string name = addressee_name(value);
  const GroupMember* found = nullptr;
  for (const auto& m : members)
    if (ascii_iequals(m.name, name)) {
      found = &m;
      break;
    }
  if (found == nullptr)
    for (const auto& m : members)
      if (m.companion_id == name) {
        found = &m;
        break;
      }
  if (found == nullptr) return;
  out.audience = "member";
  out.target = found->companion_id;
}

}  // namespace

bool white_space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  // U8_NEXT gives a negative value for malformed UTF-8, which then counts as no white space.
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool white_space_before(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return false;
  int32_t i = static_cast<int32_t>(end);
  UChar32 c = 0;
  U8_PREV(text.data(), 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return std::nullopt;
  if (!ascii_iequals(text.substr(0, prefix.size()), prefix)) return std::nullopt;
  // The cut must not split a character.
  if (prefix.size() < text.size() && (static_cast<unsigned char>(text[prefix.size()]) & 0xC0) == 0x80)
    return std::nullopt;
  // The view points into `text` and keeps the blanks after the prefix: "To: Ann" leaves " Ann",
  // which callers trim.
  return text.substr(prefix.size());
}

std::vector<std::string> mention_names(std::string_view text, const std::vector<GroupMember>& members) {
  std::vector<std::string> out;
  if (members.empty() || text.find('@') == std::string_view::npos) return out;
  // Lower-casing can change the byte length of a text, so positions found in `lower` are used with
  // `lower` and never with `text`.
  const std::string lower = to_lower(text);
  for (const auto& m : members) {
    const std::string name = trim(m.name);
    if (name.empty()) continue;
    const std::string lname = to_lower(name);
    for (const std::string& needle : {"@" + lname, "@\"" + lname + "\""}) {
      bool named = false;
      // A refused match does not end the search. In "@annabel @ann" the needle "@ann" is found at
      // 0, refused because "a" follows, and found again at 9, where it counts.
      for (std::size_t pos = lower.find(needle); pos != std::string::npos; pos = lower.find(needle, pos + needle.size())) {
        if (allowed_before(lower, pos) && allowed_after(lower, pos + needle.size())) {
          named = true;
          break;
        }
      }
      if (!named) continue;
      if (std::find(out.begin(), out.end(), m.companion_id) == out.end()) out.push_back(m.companion_id);
      break;
    }
  }
  return out;
}

ReplyDirectives parse_exchange_reply(std::string_view reply, const std::vector<GroupMember>& members) {
  ReplyDirectives out;
  std::optional<std::string> result;
  std::vector<std::string> body;
  // Directives are recognised anywhere in the reply, not just at its end. When one is repeated, a
  // later usable value replaces the earlier one.
  for (auto& line : split_lines(reply)) {
    const std::string trimmed = trim(line);
    if (auto v = strip_prefix_ignore_case(trimmed, "to:")) {
      apply_to(out, trim(*v), members);
    } else if (auto v = strip_prefix_ignore_case(trimmed, "status:")) {
      const std::string s = to_lower(trim(*v));
      // An unknown word counts as "done", even after an earlier line that said "blocked".
      out.status = (s == "done" || s == "partial" || s == "blocked") ? s : "done";
    } else if (auto v = strip_prefix_ignore_case(trimmed, "result:")) {
      std::string value = trim(*v);
      if (!value.empty()) result = std::move(value);
    } else if (auto v = strip_prefix_ignore_case(trimmed, "evidence:")) {
      std::string value = trim(*v);
      // "none" in any ASCII case is treated like an empty value and leaves the field as it was.
      if (!value.empty() && ascii_lower(value) != "none") out.evidence = std::move(value);
    } else if (auto v = strip_prefix_ignore_case(trimmed, "unblock:")) {
      std::string value = trim(*v);
      if (!value.empty()) out.unblock = std::move(value);
    } else {
      body.push_back(std::move(line));
    }
  }
  std::string text = trim(join_lines(body));
  // The result line replaces the text only when no body is left; otherwise its value is not used.
  if (text.empty()) text = result ? *result : std::string(kNoAnswerText);
  {
    auto lines = split_lines(text);
    const std::string first = trim(lines.front());
    // A first line that starts and ends with "**" is dropped as a heading: "**Plan**\nShip it"
    // becomes "Ship it".
    if (first.size() >= 2 && first.starts_with("**") && first.ends_with("**")) text = trim(join_lines(lines, 1));
  }
  out.text = std::move(text);
  // Applies whether "group" was the default or was written out. Just the first line is searched,
  // so names further down do not redirect the reply.
  if (out.audience == "group") {
    const std::string start = trim(out.text);
    if (start.starts_with("@")) {
      const std::string first_line = std::string(std::string_view(out.text).substr(0, out.text.find('\n')));
      auto named = mention_names(first_line, members);
      if (!named.empty()) {
        out.audience = "member";
        // mention_names returns ids in member order, so with several names the earliest member in
        // the list is chosen, not the first one written.
        out.target = named.front();
      }
    }
  }
  // Comes last because the mention above may still have changed the audience.
  out.kind = out.audience == "member" ? "question" : "answer";
  return out;
}

}  // namespace qv::companions
