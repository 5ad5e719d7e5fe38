#pragma once
// The meeting's live listening record as the island sends it and the drafts keep it: read
// by its rules (required keys, defaults, refused values, unknown keys skipped) into its
// written form, compact JSON with every field in the record's order.
//
// Thread safety: stateless.

#include <string>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::meetings {

// The record in its written form, or the reader's complaint ("missing field `status`", ...).
Result<OrderedJson> read_listening_snapshot(const Json& value);

// The compact JSON text of a record in its written form.
std::string listening_snapshot_json(const OrderedJson& snapshot);

}  // namespace qv::meetings
