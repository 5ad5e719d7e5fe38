#pragma once
// Typed mentions in a chat message, written @kind:name ("@app:notion", "@vault:\"Work
// mail\"", "@skill:triage"), the "@meetings" keyword, and the block that tells the model
// which connected accounts the message points at. A mention is metadata only: it grants no
// tool, account or approval.
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::companions {

struct Companion;

struct MentionSpan {
  std::size_t start = 0;  // byte offset of the "@"
  std::size_t end = 0;    // byte offset just after the mention
  std::string name;
  bool operator==(const MentionSpan&) const = default;
};

inline constexpr std::size_t kMaxMentionsPerKind = 32;
inline constexpr std::string_view kDefaultMeetingsRequest = "Summarize the latest meeting and its next steps.";
inline constexpr std::string_view kAmbiguousAppReference =
    "This app reference matches multiple accounts. Give the accounts distinct names in Apps & skills.";

// The mentions of one kind ("app", "vault", "skill"), in text order, at most 32.
std::vector<MentionSpan> scan_mentions(std::string_view text, std::string_view kind);
// The distinct names of one kind in order of first appearance (bytes compared).
std::vector<std::string> collect_mentions(std::string_view text, std::string_view kind);

// None without an "@meetings" keyword; else the message without the keywords, trimmed.
std::optional<std::string> strip_meetings_mention(std::string_view text);
// None stays none; a blank request becomes the default one.
std::optional<std::string> default_meetings_request(std::optional<std::string> request);

// A stored connection as the mentions read it, with what the connectors' services say of it.
struct AppConnection {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string auth_kind;             // "none", "oauth", "bearer", ...
  bool credential_present = false;   // signed in, or its secret is stored
  bool permission_needed = false;    // the companion's permission for it is still to decide
  std::string integration_app_id;    // "1password", "notion-mcp" or empty
};

bool reference_matches_connection(std::string_view name, const AppConnection& connection);
// "disabled", "needs-auth", "needs-permission" or "connected".
std::string app_connection_status(const AppConnection& connection, const Companion& companion);
Result<OrderedJson> resolve_app_reference(std::string_view name, const std::vector<AppConnection>& connections,
                                          const Companion& companion);
// The block appended to a turn's context; empty when the message mentions no app.
Result<std::string> app_references_context(std::string_view text, const Companion& companion,
                                           const std::vector<AppConnection>& connections);

}  // namespace qv::companions
