#pragma once
// A meeting's structured summary: an overview and three lists of items, each item citing the
// transcript segments behind it. Held in its written form, compact JSON keyed overview,
// decisions, actions, highlights, each item text then segmentIds.
//
// Thread safety: stateless.

#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::meetings {

// The empty summary: empty overview, three empty lists.
OrderedJson empty_meeting_insights();

// The summary in its written form from JSON text (an object, or an array of up to four values
// in field order), or the reader's complaint.
Result<OrderedJson> read_meeting_insights(std::string_view text);

}  // namespace qv::meetings
