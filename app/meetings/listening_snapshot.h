#pragma once
// The meeting's live listening record as the island sends it and the drafts keep it: read
// by its rules (required keys, defaults, refused values, unknown keys skipped) into its
// written form, compact JSON with every field in the record's order.
//
// Thread safety: stateless.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::meetings {

// The record in its written form, or the reader's complaint ("missing field `status`", ...).
Result<OrderedJson> read_listening_snapshot(const Json& value);

// The same from JSON text (a draft file): a key given twice in one object refuses it with
// "duplicate field `{}`".
Result<OrderedJson> read_listening_snapshot_text(std::string_view text);

// The first key given twice in one object of `text`, looking only at the value the path of
// keys names from the top and everything inside it (the whole text for an empty path).
std::optional<std::string> repeated_key(std::string_view text, std::span<const std::string_view> path = {});

// "unknown variant `{text}`, expected ..." as the records' readers word it.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> choices);

// The compact JSON text of a record in its written form.
std::string listening_snapshot_json(const OrderedJson& snapshot);

}  // namespace qv::meetings
