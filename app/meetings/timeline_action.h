#pragma once
// The meetings window's steering of the capture in the island: one action, tagged by `type`,
// read by its rules and written back with `type` first and then the variant's fields.
//
// Thread safety: stateless.

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::meetings {

// The action in its written form (keys beyond the variant's fields dropped), or the reader's
// complaint ("missing field `meetingId`", "unknown variant `Pause`, expected one of ...").
Result<OrderedJson> read_timeline_action(const Json& value);

}  // namespace qv::meetings
