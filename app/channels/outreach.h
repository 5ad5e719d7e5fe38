#pragma once
// What the outreach tools share: the companion's outreach mode, the contact directory over
// its channel connections, the contact profiles (tags and notes), the address checks of a
// first message, the opt-out test and the outreach log, all kept in channels.db.
//
// Thread safety: every function opens channels.db anew; nothing is cached between calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/shared_json.h"
#include "app/core/result.h"
#include "app/tools/outreach.h"

namespace qv::channels {
class ChannelsState;
class ChannelsStore;
}
namespace qv::chat {
class Chat;
}

namespace qv::outreach {

// "off", "ask" or "on" as stored under "outreach:{companion id}"; off for anything else.
std::string outreach_settings(const channels::ChannelsStore& store, std::string_view companion_id);

// True for the providers whose chats a message can reach outside a reply.
bool is_channel_provider(std::string_view provider);

// True for a channel provider whose chats are outreach contacts: not for one that only answers
// inside the person's own request.
bool outreach_contact_channel(const channels::ChannelsState& channels, std::string_view provider);

// The companion's model provider id, which its channel conversation keys carry; empty when
// the companion cannot be loaded.
std::string companion_provider(const channels::ChannelsState& channels, std::string_view companion_id);

// The last activity of one of the companion's stored channel chats.
struct ChatActivity {
  std::string connection_id;
  std::string chat_key;
  std::int64_t at = 0;  // Unix milliseconds
};

// The companion's stored channel chats with their last activity; none without the chat
// store or when its threads cannot be read.
std::vector<ChatActivity> chat_activity(channels::ChannelsState& state, chat::Chat* chat,
                                        std::string_view companion_id);

// The companion's contacts: the approved, unblocked senders of its connections, newest
// message first, then by name. `companion_provider` goes into each conversation key; a chat
// without an inbound time shows its stored thread's last activity from `threads`.
Result<std::vector<tools::OutreachContact>> list_channel_contacts(const channels::ChannelsState& channels,
                                                                  std::string_view companion_id, std::int64_t now_ms,
                                                                  std::string_view companion_provider = {},
                                                                  const std::vector<ChatActivity>& threads = {});

// A phone number as 8 to 15 digits without "+" or separators (space, brackets, dash, dot).
Result<std::string> normalize_phone_digits(std::string_view text);
// A complete e-mail address, trimmed, without leading "mailto:", lower-cased.
Result<std::string> normalize_email_address(std::string_view text);
// An SMS number: "+" and 8 to 15 digits once spaces, brackets, dashes and dots are gone.
std::optional<std::string> sms_chat_number(std::string_view text);

// Whether the person in this chat asked not to get messages a companion starts. A store
// that cannot tell counts as yes: a message must never reach someone who said stop.
bool is_opted_out(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key);

// One outreach log row ("sent", "failed" or "declined"), the detail cut to 300 characters;
// the log keeps its newest 1000 rows. Failures are not reported.
void log_outreach(const channels::ChannelsStore& store, std::string_view companion_id,
                  const tools::OutreachContact& contact, std::string_view text, std::string_view status,
                  std::string_view detail, std::string_view reason, std::int64_t now_ms);

inline constexpr std::size_t kMaxTags = 20;
inline constexpr std::size_t kMaxTagChars = 40;
inline constexpr std::size_t kMaxNotes = 2000;

// The profile after the call's `remove_tags`, `add_tags`, `notes` and `append_note`.
Result<tools::ContactProfile> run_update_contact(tools::ContactProfile current, const OrderedJson& arguments);
// Stores the profile; an empty one removes the row.
Result<void> save_contact_profile(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key,
                                  const tools::ContactProfile& profile);

// The consent bases a first message may rest on, each with the words the model is shown.
inline constexpr std::string_view kConsentBases[][2] = {
    {"opted_in", "they opted in to hear from the owner (a sign-up form, a checkbox, a QR code)"},
    {"customer", "an existing customer relationship covers this message"},
    {"asked", "they asked to be contacted about this"},
};

inline constexpr std::size_t kMessagesPerCall = 25;
inline constexpr std::int64_t kSendsPerPersonDay = 3;
inline constexpr std::int64_t kSendsPerHour = 30;
inline constexpr std::size_t kNewPeoplePerCall = 10;
inline constexpr std::int64_t kNewPeoplePerDay = 20;

SharedJson channel_contacts_definition();
SharedJson update_contact_definition();
// Its description carries the sentence of the companion's mode ("off", "ask" or "on").
SharedJson message_contacts_definition(std::string_view mode);
SharedJson start_conversation_definition();

}  // namespace qv::outreach
