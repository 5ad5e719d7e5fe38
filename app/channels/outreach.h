#pragma once
// What the outreach tools share: the companion's outreach mode, the contact directory over
// its channel connections, and the contact profiles (tags and notes) kept in channels.db.
// Writing to people (`message_contacts`, `start_conversation`) is not part of this program
// yet: those tools are neither offered nor run.
//
// Thread safety: every function opens channels.db anew; nothing is cached between calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/tools/outreach.h"

namespace qv::channels {
class ChannelsState;
class ChannelsStore;
}

namespace qv::outreach {

// "off", "ask" or "on" as stored under "outreach:{companion id}"; off for anything else.
std::string outreach_settings(const channels::ChannelsStore& store, std::string_view companion_id);

// True for the providers whose chats a message can reach outside a reply.
bool is_channel_provider(std::string_view provider);

// The companion's contacts: the approved, unblocked senders of its connections, newest
// message first, then by name.
Result<std::vector<tools::OutreachContact>> list_channel_contacts(const channels::ChannelsState& channels,
                                                                  std::string_view companion_id, std::int64_t now_ms);

inline constexpr std::size_t kMaxTags = 20;
inline constexpr std::size_t kMaxTagChars = 40;
inline constexpr std::size_t kMaxNotes = 2000;

// The profile after the call's `remove_tags`, `add_tags`, `notes` and `append_note`.
Result<tools::ContactProfile> run_update_contact(tools::ContactProfile current, const OrderedJson& arguments);
// Stores the profile; an empty one removes the row.
Result<void> save_contact_profile(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key,
                                  const tools::ContactProfile& profile);

OrderedJson channel_contacts_definition();
OrderedJson update_contact_definition();

}  // namespace qv::outreach
