#pragma once
// Two small readers that the agent-session sync uses: the text parts of one message of an
// OpenCode session export, taken one at a time, and the origin key by which a transcript
// file that has not changed is recognised.
//
// Thread safety: pure functions; the cursor belongs to its caller.

#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/platform/files.h"

namespace qv::shared_memory {

// A position in a list of JSON values and the list's end.
struct ExportPartCursor {
  OrderedJson::const_iterator position, end;
};

// The next value from the position on whose `type` is exactly "text" and which is not
// marked by a `synthetic` or `ignored` member holding the boolean true, as a copy; none at
// the end. The position moves past every value looked at.
std::optional<OrderedJson> next_export_text_part(ExportPartCursor& cursor);

// "{size}:{modified}:{created}": the times as whole nanoseconds since 1970, 0 at or before it
// (and 0 for a creation time the file system does not keep).
std::string origin_key(const platform::FileMeta& meta);

}  // namespace qv::shared_memory
