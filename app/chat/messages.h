#pragma once
// The stored message format and the small readers over it that the turn loop, the history
// view and the executors share.
//
// A `StoredMessage` is a JSON object in the shape a model provider expects (role, content,
// tool calls, tool results) plus the program's own metadata under keys that begin with
// "quonvelli_". Its keys keep their insertion order, so it is an `OrderedJson`.
//
// Thread safety: everything here but `current_conversation_id` is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {

struct Chat;

using StoredMessage = OrderedJson;

// Every key of the program's own metadata starts with this.
inline constexpr std::string_view kMetadataPrefix = "quonvelli_";

// ---- Metadata readers: a key of the wrong JSON type counts as absent ----

// True only when the key holds the boolean true.
bool meta_flag(const StoredMessage& message, std::string_view key);
// The key's text, when it is a text.
std::optional<std::string> meta_text(const StoredMessage& message, std::string_view key);
// The key's integer when it fits a signed 64-bit value (fractions and larger numbers are
// absent).
std::optional<std::int64_t> meta_int(const StoredMessage& message, std::string_view key);

// Removes every key that begins with "quonvelli_" (before a message goes to a provider, and
// from a message a provider returned: only the program sets those keys).
void strip_metadata(StoredMessage& message);
StoredMessage without_metadata(const StoredMessage& message);

// A role "tool" message, or a message whose content list holds a "tool_result" part.
bool is_tool_result_message(const StoredMessage& message);
// Role "user", not goal-internal, and no "tool_result" part in a list content.
bool is_genuine_user_message(const StoredMessage& message);
// A text addressed to someone: its first character after any leading white space (Unicode
// White_Space) is "@". What the person writes so is never shared memory.
bool addressed_with_at(std::string_view text);

// ---- Message text and tool-result helpers ----

// Plain text of a content value: null -> "", a text -> itself, a list -> the `text` of its
// object elements joined with "\n", anything else -> its compact JSON.
std::string content_text(const OrderedJson& content);
// Joined text of content blocks; no separator when any block carries `citations`.
std::string blocks_text(const OrderedJson& blocks);

bool tool_result_is_error(std::string_view result);
bool tool_result_denied(std::string_view result);
// The first 4000 characters of a result's `diff`, with secrets redacted; none when blank.
std::optional<std::string> tool_result_diff_excerpt(std::string_view result);
// For a web-search result part whose `content` is an object: its `error_code`, else
// "unavailable"; none when the content is not an object.
std::optional<std::string> tool_error_code(const OrderedJson& part);

bool has_private_message(const std::vector<StoredMessage>& messages);

// True for an https link to a ".gif" on one of the GIF service's media hosts, with no port
// and no user name.
bool gif_message_url(std::string_view url);

// A cited web source.
struct Source {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const Source&) const = default;
};

OrderedJson source_json(const Source& source);

// Reads a list of sources (objects with text title/url/snippet, or three-text lists); any
// element that does not read fails the whole read.
Result<std::vector<Source>> message_sources(const OrderedJson& value);

// The thread's active conversation id (none when it has none); "Chat storage is
// unavailable." when the store is closed. Creates nothing.
Result<std::optional<std::string>> current_conversation_id(Chat& chat, std::string_view thread_key);

// ---- Tool-result readers of a turn ----

inline constexpr std::size_t kMaxTurnSources = 8;

// Adds the pages of a `web_search` result text (at most 8 sources, each URL once).
void add_search_sources(std::string_view result, std::vector<Source>& sources);
// Adds the page of a `web_fetch` result text.
void add_fetch_source(std::string_view result, std::vector<Source>& sources);
// The turn's recent tool output since the person's last message, newest pieces first taken,
// joined oldest first with "\n---\n"; at most 24,000 bytes of material.
std::string recent_tool_output(const std::vector<StoredMessage>& request_messages);

}  // namespace qv::chat
