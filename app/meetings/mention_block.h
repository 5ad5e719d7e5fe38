#pragma once
// The companion block of a message naming "@meetings": the saved meetings' excerpts for its
// question, then the meeting being listened to; with neither, the turn is answered that no
// passage was found, without a model.
//
// Thread safety: the observer keeps no state of a turn; the live meeting is read from its
// snapshot.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::extension {
class TurnObserver;
}

namespace qv::meetings {

class TranscriptState;

// The at most `limit` segments nearest the end of `segments` that are final and whose text
// is not blank, newest first. The pointers are into `segments`.
std::vector<const OrderedJson*> latest_final_segments(const OrderedJson& segments, std::size_t limit);

// The lines an @meetings request quotes from the meeting being listened to and not yet
// saved (a snapshot with a meeting id): its latest 20 final segments in time order, one
// line each, until `collected` (what the request gathered before) holds 24,001 characters.
// The lines are appended to `collected`.
void add_unsaved_meeting_lines(const OrderedJson& snapshot, std::string& collected);

// The block at the meetings' place. A null `transcript` is no live meeting; the saved
// meetings are read on `runtime`'s blocking pool (inline without one).
std::unique_ptr<extension::TurnObserver> meetings_mention_observer(const TranscriptState* transcript,
                                                                   AsyncRuntime* runtime);

}  // namespace qv::meetings
