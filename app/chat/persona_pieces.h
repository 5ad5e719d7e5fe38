#pragma once
// Pieces of a companion's system text beside its persona: the recent discussion between
// companions that the person asked for.
//
// Thread safety: takes only the locks of the message loading.

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv::chat {

struct Chat;

// "\nRecent user-requested companion discussion:\n" and the texts of the thread's newest
// seven exchange or peer-thread messages, oldest first; "" when none gives a text.
std::string recent_companion_discussion(Chat& chat, std::string_view thread_key);

}  // namespace qv::chat
