#pragma once
// Small helpers that the adapters share byte for byte: writing a connection's adapter state
// whole, reading query strings and form bodies, lenient base64 and HTTP Basic authorisation.
//
// Thread safety: nothing is kept between calls; the store helper opens its own connection.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

// The state as compact JSON into the connection's row; an id without a row changes nothing.
Result<void> save_connection_state(const ChannelsStore& store, std::string_view connection_id, const OrderedJson& state);

// Every (name, value) pair of an application/x-www-form-urlencoded body, in order, duplicates
// and empty values kept: "+" is a space, "%" with two hex digits a byte, any other "%" itself,
// and invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view body);
// The decoded value of the first pair named exactly `name` (no leading "?"), or none.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Standard-alphabet base64 with its canonical padding, or with every trailing "=" dropped;
// surrounding white space is ignored, and the unused bits must be zero. None otherwise.
std::optional<std::string> base64_decode_any(std::string_view text);

// Pieces of at most 2000 UTF-8 bytes, never splitting a character; none for "".
std::vector<std::string> split_text_2000_bytes(std::string_view text);

// "Basic " and the padded base64 of "{user}:{password}" (RFC 7617).
std::string basic_auth_header(std::string_view user, std::string_view password);

}  // namespace qv::channels
