#pragma once
// Buzz room messages: which events of the watched rooms are meant for the bot (a "p" tag, a
// mention in the text, or every message when the connection says so), the text without its
// leading mention and the thread the answer belongs in; and publishing a text as signed
// kind-9 room messages of at most 8,000 characters each.
//
// Thread safety: pure functions, apart from the sockets, which belong to their caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::buzz {

inline constexpr std::size_t kBuzzPieceChars = 8000;
inline constexpr std::size_t kBuzzContentBytes = 262144;

// The npub of a pubkey hex; empty when the text is not hex.
std::string buzz_npub(std::string_view pubkey_hex);

struct BuzzBot {
  std::string pubkey_hex;
  std::string npub;
  std::string name;  // the profile's name; may be empty
};

struct BuzzMessage {
  std::string sender;
  std::string sender_label;
  std::string room;
  std::string text;
  std::string event_id;
  std::optional<std::string> thread_root;
};

std::optional<std::string> buzz_tag_value(const OrderedJson& event, std::string_view name);
bool buzz_has_p_tag(const OrderedJson& event, std::string_view pubkey_hex);
std::optional<std::string> buzz_marked_e_tag(const OrderedJson& event, std::string_view marker);
bool buzz_mentions_bot(const BuzzBot& bot, std::string_view text);
std::string buzz_strip_mention(const BuzzBot& bot, std::string_view text);
std::optional<BuzzMessage> buzz_parse_message(const OrderedJson& event, const BuzzBot& bot,
                                              const std::vector<std::string>& rooms, bool every_message);

// The tags of a published room message.
OrderedJson buzz_message_tags(std::string_view room, const std::optional<std::string>& root,
                              const std::optional<std::string>& reply);
// Publishes the text in pieces; the ids of the published events, in order. Waits for no answer.
Task<Result<std::vector<std::string>>> buzz_send(ChannelSocket& socket, nostr::SecretKey key, std::string room,
                                                 std::string text, std::optional<std::string> root,
                                                 std::optional<std::string> reply);
// The dispatcher's delivery: a socket of its own, the text, and the relay's answer to its last piece.
// The relay's refusal stands for good.
Task<SendResult> buzz_deliver(ChannelSettings settings, std::string room, std::string text);

}  // namespace qv::channels::buzz
