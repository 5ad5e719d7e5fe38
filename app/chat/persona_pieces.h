#pragma once
// Pieces of a companion's system text beside its persona: the recent discussion between
// companions that the person asked for, and the unsaved meeting an @meetings request quotes.
//
// Thread safety: takes only the locks of the message loading.

#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::chat {

struct Chat;

// "\nRecent user-requested companion discussion:\n" and the texts of the thread's newest
// seven exchange or peer-thread messages, oldest first; "" when none gives a text.
std::string recent_companion_discussion(Chat& chat, std::string_view thread_key);

// The at most `limit` segments nearest the end of `segments` that are final and whose text
// is not blank, newest first. The pointers are into `segments`.
std::vector<const OrderedJson*> latest_final_segments(const OrderedJson& segments, std::size_t limit);

// The lines an @meetings request quotes from the meeting being listened to and not yet
// saved (a snapshot with a meeting id): its latest 20 final segments in time order, one
// line each, until `collected` (what the request gathered before) holds 24,001 characters.
// The lines are appended to `collected`.
void add_unsaved_meeting_lines(const OrderedJson& snapshot, std::string& collected);

}  // namespace qv::chat
