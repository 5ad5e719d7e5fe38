#pragma once
// The conversation between two companions as one time-ordered list: the cached peer threads
// of both directions ("{owner}:conversation#peer:{peer}") and their stored exchange turns.
//
// Thread safety: the history cache's lock is held only while one thread's list is copied;
// names are loaded and companions.db is read without it.

#include <string_view>

#include "app/companions/store.h"
#include "app/core/json.h"

namespace qv::settings {
struct Settings;
}

namespace qv::chat {

struct Chat;

// [{"speakerId","speakerName","content","at"}...], sorted by "at" (null as 0), stable.
// Never fails: unknown companions keep their id as name; a missing store gives fewer lines.
OrderedJson companion_peer_thread(const companions::CompanionsStore& store, Chat& chat, const settings::Settings& settings, std::string_view companion_id,
                                  std::string_view peer_id);

}  // namespace qv::chat
