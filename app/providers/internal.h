#pragma once
// Helpers shared by the request paths of this area; not for other areas.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/providers/chat.h"
#include "app/providers/redact.h"

namespace qv::providers {

// "{label} {status} {reason}: {message}{suffix}", the message from "/error/message" of the
// body or its first 200 characters.
std::string http_status_error(std::string_view label, int status, std::string_view body, std::string_view suffix);
std::string status_with_reason(int status);
// The JSON reader's own message for text that failed to parse.
std::string json_parse_message(std::string_view text);
// The "text" member of an object when it is a string.
std::optional<std::string> text_field(const OrderedJson& value);

Task<void> io_sleep(ProviderIo& io, std::chrono::nanoseconds d);
std::uint64_t io_wall_nanos(ProviderIo& io);

}  // namespace qv::providers
