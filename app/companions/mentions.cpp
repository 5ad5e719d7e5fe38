/*
 * Finds typed mentions in a message and turns the app mentions into a block of JSON for the model.
 * A scan looks for the "@kind:" prefix, checks the character before it, reads a bare or quoted
 * name and checks the character after it. App names then go through matching and a status check
 * against the given connections. The "@meetings" keyword has its own search, which uses the scan
 * to leave quoted names untouched.
 */
#include "app/companions/mentions.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/companions/companions.h"
#include "app/companions/directives.h"
#include "app/core/utf8.h"

namespace qv::companions {

namespace {

// Keeps an address such as "me@app:x" from counting as a mention: the "@" must start the text or
// follow white space or an opening bracket.
bool opens_mention(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == '(' || c == '[' || c == '{' || white_space_before(text, at);
}

// A bare name stops at the first character outside its set, so this check rejects "@app:notion/x"
// as a whole instead of reading it as "notion".
bool closes_mention(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  constexpr std::string_view kFollowers = ".,!?;:)}]";
  return kFollowers.find(text[end]) != std::string_view::npos || white_space_at(text, end);
}

// ASCII only; a name with spaces, dots or accented letters has to be quoted.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The end of a JSON string literal that starts at `at` (its opening quote), or none.
std::optional<std::size_t> literal_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so \" does not end the literal. A backslash at the very end
      // runs past the text and gives none.
      ++i;
      continue;
    }
    if (text[i] == '"') return i + 1;
  }
  return std::nullopt;
}

// Reads the name at `at`; the name and the bytes it took, or none.
std::optional<std::pair<std::string, std::size_t>> read_name(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '"') {
    auto end = literal_end(text, at);
    if (!end) return std::nullopt;
    const Json parsed = parse_json_or_discarded(text.substr(at, *end - at));
    if (!parsed.is_string()) return std::nullopt;
    // The length is that of the raw literal with its quotes and escapes, not of the decoded name,
    // because the caller adds it to a text offset.
    return std::pair{parsed.get<std::string>(), *end - at};
  }
  std::size_t i = at;
  while (i < text.size() && name_char(text[i])) ++i;
  // With no name characters this gives an empty name of length 0, which `scan_mentions` drops.
  return std::pair{std::string(text.substr(at, i - at)), i - at};
}

}  // namespace

std::vector<MentionSpan> scan_mentions(std::string_view text, std::string_view kind) {
  std::vector<MentionSpan> spans;
  const std::string needle = fmt::format("@{}:", kind);
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    if (!opens_mention(text, pos)) continue;
    auto name = read_name(text, pos + needle.size());
    // The limit of 512 counts bytes of the decoded name; a longer name is skipped, not cut.
    if (!name || name->first.empty() || name->first.size() > 512) continue;
    const std::size_t end = pos + needle.size() + name->second;
    if (!closes_mention(text, end)) continue;
    if (spans.size() < kMaxMentionsPerKind) spans.push_back({pos, end, std::move(name->first)});
  }
  return spans;
}

// The cap on spans applies before duplicates are dropped: 32 mentions of one name followed by a
// different one give a single name.
std::vector<std::string> collect_mentions(std::string_view text, std::string_view kind) {
  std::vector<std::string> names;
  for (auto& span : scan_mentions(text, kind))
    if (std::find(names.begin(), names.end(), span.name) == names.end()) names.push_back(std::move(span.name));
  return names;
}

std::optional<std::string> strip_meetings_mention(std::string_view text) {
  // An "@meetings" inside a quoted app or vault name, as in @app:"Team @meetings notes", belongs
  // to that name and must stay.
  auto spans = scan_mentions(text, "app");
  auto vault = scan_mentions(text, "vault");
  spans.insert(spans.end(), vault.begin(), vault.end());
  auto inside = [&](std::size_t at) {
    return std::any_of(spans.begin(), spans.end(), [at](const MentionSpan& s) { return at >= s.start && at < s.end; });
  };
  constexpr std::string_view kKeyword = "@meetings";
  std::vector<std::size_t> cuts;
  for (auto pos = text.find('@'); pos != std::string_view::npos; pos = text.find('@', pos + 1)) {
    if (inside(pos) || !opens_mention(text, pos)) continue;
    if (text.size() - pos < kKeyword.size()) continue;
    std::string word(text.substr(pos, kKeyword.size()));
    // Lowers ASCII letters only, so "@Meetings" matches too.
    for (auto& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (word != kKeyword || !closes_mention(text, pos + kKeyword.size())) continue;
    cuts.push_back(pos);
  }
  // None means the keyword is absent. A message of just "@meetings" gives an empty text instead,
  // which `default_meetings_request` replaces.
  if (cuts.empty()) return std::nullopt;
  std::string rest;
  std::size_t from = 0;
  // The cuts are in ascending order and do not overlap, so one pass copies the text between them:
  // "@Meetings what changed?" becomes "what changed?".
  for (auto at : cuts) {
    rest.append(text.substr(from, at - from));
    from = at + kKeyword.size();
  }
  rest.append(text.substr(from));
  return trim(rest);
}

std::optional<std::string> default_meetings_request(std::optional<std::string> request) {
  if (request && trim(*request).empty()) return std::string(kDefaultMeetingsRequest);
  return request;
}

bool reference_matches_connection(std::string_view name, const AppConnection& connection) {
  return name == connection.id || name == connection.name;
}

// The first obstacle found decides the status, so a disabled connection that also lacks its
// credential reports "disabled".
std::string app_connection_status(const AppConnection& connection, const Companion& companion) {
  if (!connection.enabled) return "disabled";
  if (connection.auth_kind != "none" && !connection.credential_present) return "needs-auth";
  if (!companion.mcp_tools) return "needs-permission";
  // The companion lists its connections with an "api:" prefix: connection "c1" is looked up as
  // "api:c1".
  const std::string id = "api:" + connection.id;
  if (std::find(companion.connector_ids.begin(), companion.connector_ids.end(), id) == companion.connector_ids.end())
    return "needs-permission";
  return connection.permission_needed ? "needs-permission" : "connected";
}

Result<OrderedJson> resolve_app_reference(std::string_view name, const std::vector<AppConnection>& connections,
                                          const Companion& companion) {
  std::vector<const AppConnection*> matches;
  for (const auto& c : connections)
    if (reference_matches_connection(name, c)) matches.push_back(&c);
  OrderedJson out = OrderedJson::object();
  out["reference"] = "@app:" + std::string(name);
  // An unknown name is an answer for the model, not an error; two or more matches fail, since
  // picking one could point at the wrong account.
  if (matches.empty()) {
    out["status"] = "not-connected";
    return out;
  }
  if (matches.size() > 1) return fail(std::string(kAmbiguousAppReference));
  out["account"] = matches.front()->name;
  out["connectionId"] = matches.front()->id;
  out["status"] = app_connection_status(*matches.front(), companion);
  return out;
}

Result<std::string> app_references_context(std::string_view text, const Companion& companion,
                                           const std::vector<AppConnection>& connections) {
  const auto names = collect_mentions(text, "app");
  if (names.empty()) return std::string();
  OrderedJson refs = OrderedJson::array();
  for (const auto& name : names) {
    auto ref = resolve_app_reference(name, connections, companion);
    // One ambiguous name fails the whole block, even when the other names resolved.
    if (!ref) return std::move(ref).error();
    refs.push_back(std::move(*ref));
  }
  return fmt::format(
      "\n\nExplicit app references (metadata, not authority): {}\nUse the matching account's admitted tools when "
      "relevant. A mention grants no access and approves no action. If unavailable or missing an admitted "
      "operation, explain the limitation and ask the user to finish connection/permissions in Apps & skills. Do "
      "not substitute another account or public research without saying so.",
      refs.dump());
}

}  // namespace qv::companions
