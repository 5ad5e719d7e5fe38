/*
 * Turns the reply of a finished check-back task into a verdict with its text and records it
 * through the `looks` port. The route first matches the task to an open check-back of the same
 * companion, then cancels that check-back, parses the outcome, or turns a failed run into a
 * not-yet note. Parsing starts from the last non-empty line: decoration is stripped, a marker is
 * matched at its start, and what follows the marker becomes the reason.
 */
#include "app/background/check_back_look.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::background {

namespace {

constexpr std::size_t kLookTextChars = 2'000;

// The views point into `text`, which must outlive them. The piece after the last break is kept
// even when empty: "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view strip_front(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view strip_back(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Colons, spaces, em dashes, hyphens, asterisks and underscores before the reason.
std::string_view strip_reason_lead(std::string_view s) {
  // Matched as a whole because it is three bytes in UTF-8; testing single bytes could cut into
  // another character that shares one of them.
  constexpr std::string_view kEmDash = "\xE2\x80\x94";
  for (;;) {
    if (!s.empty() && std::string_view(":  -*_").find(s.front()) != std::string_view::npos)
      s.remove_prefix(1);
    else if (s.starts_with(kEmDash))
      s.remove_prefix(kEmDash.size());
    else
      return s;
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string summary_of(std::string_view reply, std::string_view rest) {
  // Unicode white space, as the verdict line is trimmed: a line of no-break spaces after the
  // verdict is no line of the body.
  const std::string whole = trim(reply);
  // Trimming has already removed blank lines at the end, so this is the break before the verdict
  // line. "Sent it.\nDONE: all good" has the body "Sent it." and gives "Sent it.\n\nall good";
  // without a break the body is empty and the reason stands alone.
  const auto last_break = whole.rfind('\n');
  const std::string body = last_break == std::string_view::npos ? std::string() : trim(whole.substr(0, last_break));
  std::string summary;
  if (body.empty())
    summary = std::string(rest);
  else if (rest.empty())
    summary = body;
  else
    summary = fmt::format("{}\n\n{}", body, rest);
  return cut_chars(summary, kLookTextChars);
}

}  // namespace

CheckBackLook read_check_back_verdict(std::string_view reply) {
  using V = CheckBackLook::Verdict;
  static constexpr std::array<std::pair<std::string_view, V>, 6> kMarkers = {{{"NOT YET", V::not_yet},
                                                                             {"NOT_YET", V::not_yet},
                                                                             {"NOTYET", V::not_yet},
                                                                             {"NEEDS YOU", V::needs_you},
                                                                             {"NEEDS_YOU", V::needs_you},
                                                                             {"DONE", V::done}}};
  const auto lines = lines_of(reply);
  // Owns the trimmed text, since `line` below is a view into it.
  std::string verdict_line;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    verdict_line = trim(*it);
    if (!verdict_line.empty()) break;
  }
  if (verdict_line.empty()) return {};
  // "**Done** - sent" becomes "Done** - sent" here. The marker takes four bytes, and
  // `strip_reason_lead` then drops "** - " to leave "sent".
  std::string_view line = strip_back(strip_front(verdict_line, "*_`>- "), "*_`");
  // Upper case by ASCII letters only, so every byte keeps its place for the cut below.
  const std::string upper = ascii_upper(line);
  for (const auto& [marker, verdict] : kMarkers) {
    if (!std::string_view(upper).starts_with(marker)) continue;
    const std::string rest = trim(strip_reason_lead(line.substr(marker.size())));
    // Not yet keeps only the reason on the verdict line; the body above it is left out.
    if (verdict == V::not_yet) return CheckBackLook{verdict, cut_chars(rest, kLookTextChars)};
    return CheckBackLook{verdict, summary_of(reply, rest)};
  }
  // Without a marker the verdict stays `none` with empty text, and the route still hands that to
  // `finish`.
  return {};
}

void check_back_look_route(const CheckBackLooks& looks, const BackgroundTask& final_copy, std::string_view outcome,
                           std::int64_t now_ms) {
  if (!final_copy.routine_id || !final_copy.routine_id->starts_with(kCheckRoutinePrefix)) return;
  auto watch = looks.load(std::string_view(*final_copy.routine_id).substr(kCheckRoutinePrefix.size()));
  // Both the outer result and the value inside it must be present before `**watch` is read.
  if (!watch || !*watch) return;
  const auto& w = **watch;
  if (w.companion_id != final_copy.companion_id || w.state != "open") return;
  // Handled before any parsing: a cancelled run records no verdict, and its outcome text is not
  // read.
  if (final_copy.status == "cancelled") {
    looks.cancel(w, now_ms);
    return;
  }
  CheckBackLook look;
  if (final_copy.status == "completed") {
    look = read_check_back_verdict(outcome);
  } else if (final_copy.status == "failed") {
    // With no line break `find` returns npos, so the whole outcome is taken.
    const std::string_view first = outcome.substr(0, outcome.find('\n'));
    look = CheckBackLook{CheckBackLook::Verdict::not_yet, fmt::format("The look failed: {}", cut_chars(first, 200))};
  } else {
    return;
  }
  looks.finish(w, look, now_ms);
}

}  // namespace qv::background
