#pragma once
// Sender roles: every approved sender of a connection is the owner, a guest or blocked.
// The readers here decide how a chat is treated; they read the store on every call.
//
// Thread safety: every function may be called from any thread; each opens its own store
// connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/guard.h"
#include "app/core/result.h"

namespace qv::channels {

enum class SenderRole { owner, guest, blocked };

// Only the exact words "owner", "guest" and "blocked".
std::optional<SenderRole> parse_sender_role(std::string_view text);
std::string_view sender_role_word(SenderRole role);

// One approved sender as stored; `role` is the stored text, not parsed.
struct AllowedSender {
  std::string connection_id;
  std::string sender_id;
  std::string sender_name;
  std::string role;
  bool operator==(const AllowedSender&) const = default;
};

// Every approved sender, by connection id, sender name, sender id.
Result<std::vector<AllowedSender>> list_allowed_senders(const ChannelsStore& store);

// The sender's role (an unknown word counts as guest), none when not approved, or the
// store's failure.
Result<std::optional<SenderRole>> sender_role(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id);
// The approved sender's name, else the sender id. Never fails.
std::string sender_display_name(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id);

struct ChatAbilities {
  Abilities abilities;
  bool guest_chat = false;
};

// The ability set the chat is answered with. Fails closed: a store that cannot tell gives
// the guest set.
ChatAbilities resolve_chat_abilities(const ChannelsStore& store, bool sender_is_guest, std::string_view connection_id, std::string_view chat_key);

// The chat of messages that use the owner's address without proof of sender: a chat of its
// own beside the owner's, answered with the guest's abilities, whose thread never reads or
// writes the owner's; what is sent into it goes to the chat the messages came from.
inline constexpr std::string_view kUnprovenChatPrefix = "~unproven:";
std::string unproven_chat_key(std::string_view chat_key);
// The chat an unproven chat's messages came from; none for any other chat key.
std::optional<std::string> unproven_chat_origin(std::string_view chat_key);

// Changes an approved sender's role; "Choose you, guest or blocked." for another word and
// "This sender is no longer approved." when no row changed.
Result<void> change_sender_role(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id, std::string_view role);
// Removes the approval; succeeds without a row.
Result<void> remove_allowed_sender(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id);

}  // namespace qv::channels
