#pragma once
// Helpers shared by the request paths of this area; not for other areas.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/providers/chat.h"
#include "app/providers/redact.h"
#include "app/providers/reply_reading.h"

namespace qv::providers {

std::string status_with_reason(int status);
// Puts a written body's shared messages and tools in place of their stand-ins, so its json
// is the whole body.
void fill_shared_messages(WrittenBody& body);
// The JSON reader's own message for text that failed to parse.
std::string json_parse_message(std::string_view text);
// The "text" member of an object when it is a string.
std::optional<std::string> text_field(const OrderedJson& value);
// `text` without its leading Unicode white space.
std::string_view without_leading_space(std::string_view text);
// What follows a stream line's "data:", its leading white space dropped.
inline std::string_view sse_data_payload(std::string_view after_prefix) { return without_leading_space(after_prefix); }

// Failure classification shared by the dialects: the provider's message read from a status
// body ("/error/message", else its first 200 characters), and the kind its words name.
std::string status_failure_message(std::string_view body);
FailureKind kind_of_words(std::string_view message);
// Seconds after "retry after", "retry-after:" or "try again in" (ms, s or minutes).
std::optional<double> retry_hint_seconds(std::string_view text);
ProviderFailure classify_status_failure(std::string_view label, std::string_view base_url, int status,
                                        std::string_view body, const std::optional<std::string>& retry_after);
ProviderFailure classify_reply_failure(std::string_view label, std::string_view base_url, std::string_view text);
ProviderFailure classify_transport_failure(const TransportError& error, std::string_view base_url);

// What the dialects' request bodies are built of: a {"type":"text"} part, a {"role",
// "content"} message, and the "model" and "max_tokens" every body opens with.
OrderedJson text_part(std::string_view text);
OrderedJson role_message(std::string_view role, OrderedJson content);
OrderedJson body_head(std::string_view model, std::uint64_t max_tokens);

struct TurnBodyParts;
// The keys every turn body ends with: reasoning, the council speaker's temperature, the
// raised output floor, a paused tool's container.
void finish_turn_body(const TurnBodyParts& parts, OrderedJson& body);

// The stored key `name` ("provider-{id}"), else the one kept under its older entry name
// ("anthropic-api-key" for "provider-anthropic"); none when neither holds a text.
std::optional<std::string> stored_provider_key(platform::CredentialStore& store, std::string_view name);

Task<void> io_sleep(ProviderIo& io, std::chrono::nanoseconds d);
// The nanoseconds the jitter of an unhinted busy wait is taken from.
std::uint64_t io_jitter_nanos(ProviderIo& io);

}  // namespace qv::providers
