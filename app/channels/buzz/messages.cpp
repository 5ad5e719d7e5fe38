/*
 * Turns relay events into messages for the bot and publishes its answers. Incoming events pass
 * through buzz_parse_message, which filters by kind, sender, room, signature and address, then
 * strips the leading mention and picks the thread. Outgoing text goes through buzz_send, which
 * signs each piece and sends it over a borrowed socket, while buzz_deliver opens a socket of its
 * own and waits for the relay's verdict. Keys, names and room ids are compared in lower case, so
 * the bot's pubkey and the room list must be supplied that way.
 */
#include "app/channels/buzz/messages.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "app/channels/buzz/buzz.h"
#include "app/channels/common/unseen.h"
#include "app/core/clock.h"
#include "app/core/hex.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::buzz {

namespace {

using Clock = std::chrono::steady_clock;
// The bech32 alphabet: a five-bit value is the index of its character, so 0 is written "q" and 31
// "l".
constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

bool ascii_hex(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_alnum(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool numeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0; }

// The code point that ends just before byte `at`, or none at the start.
std::optional<UChar32> before(std::string_view text, std::size_t at) {
  if (at == 0) return std::nullopt;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  // Steps i back over one whole UTF-8 sequence, so a multi-byte letter before a mention is seen as
  // that letter and not as its last byte.
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  return c;
}
// The code point that starts at byte `at`, or none at the end. A malformed sequence gives a
// negative value.
std::optional<UChar32> after(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

using CharTest = std::function<bool(UChar32)>;

// True when at least one occurrence has an acceptable neighbour on both sides; the edge of the
// text is acceptable too. For "@bob" as a name, "x@bob @bob" fails at the first occurrence because
// of the "x" and succeeds at the second. The match is exact, so callers lower-case both strings.
bool find_mention(std::string_view text, std::string_view needle, const CharTest& blocked_before,
                  const CharTest& blocked_after) {
  // An empty needle matches at every position and would never move the search forward. buzz_npub
  // returns such a string for a key that is not hex.
  if (needle.empty()) return false;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    const auto b = before(text, at);
    const auto a = after(text, at + needle.size());
    if ((!b || !blocked_before(*b)) && (!a || !blocked_after(*a))) return true;
  }
  return false;
}

// The first tag named `name` (a one-character first element), or null.
const OrderedJson* first_tag(const OrderedJson& event, std::string_view name) {
  // The returned pointer refers into the event, so it is valid only while the event lives
  // unchanged.
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return nullptr;
  for (const OrderedJson& tag : event["tags"]) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
    if (tag[0].get<std::string>() == name) return &tag;
  }
  return nullptr;
}

bool is_tag_named(const OrderedJson& tag, std::string_view name) {
  return tag.is_array() && !tag.empty() && tag[0].is_string() && tag[0].get<std::string>() == name;
}

// Negative and fractional numbers are rejected as well, and `out` is written only on success.
bool unsigned_of(const OrderedJson& event, const char* key, std::uint64_t& out) {
  if (!event.contains(key) || !event[key].is_number_unsigned()) return false;
  out = event[key].get<std::uint64_t>();
  return true;
}

std::string sender_label(std::string_view sender) {
  const std::string npub = buzz_npub(sender);
  if (npub.size() <= 20) return npub;
  const std::size_t chars = utf8_length(npub);
  std::string tail;
  // Counts code points to find where the last six begin. The npub of a 32-byte key has 63
  // characters, so skip is 57 and the tail takes characters 57 to 62, counted from 0.
  std::size_t skip = chars - 6, i = 0;
  for (std::size_t seen = 0; i < npub.size(); ++seen) {
    int32_t at = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(npub.data()), at, static_cast<int32_t>(npub.size()), c);
    if (seen >= skip) tail.append(npub.substr(i, static_cast<std::size_t>(at) - i));
    i = static_cast<std::size_t>(at);
  }
  return fmt::format("{}…{}", cut_chars(npub, 12), tail);
}

Task<Result<void>> send_frame(ChannelSocket& socket, const OrderedJson& frame) {
  const std::string text = frame.dump();
  co_return co_await socket.send_text(text);
}

}  // namespace

// Regroups the key's bytes into five-bit values, appends a six-value bech32 checksum and spells
// the result. For 32 bytes, 256 bits give 51 full groups and one leftover bit, so 52 values; with
// 6 for the checksum and 5 for "npub1" that makes 63 characters.
std::string buzz_npub(std::string_view pubkey_hex) {
  auto bytes = from_hex(pubkey_hex);
  if (!bytes) return {};
  std::vector<std::uint8_t> values;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : *bytes) {
    // At most 12 bits are pending at a time, 4 left over plus 8 new. Older bits shifted out of the
    // top have already been emitted, and the mask with 31 hides the rest.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // The leftover bits are moved to the top of a last group and filled up with zeros.
  if (bits > 0) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  std::vector<std::uint8_t> check = nostr::bech32_hrp_expand("npub");
  check.insert(check.end(), values.begin(), values.end());
  // The checksum is computed with six zeros standing in its place; the final XOR with 1 is
  // bech32's constant.
  check.insert(check.end(), 6, 0);
  const std::uint32_t mod = nostr::bech32_polymod(check) ^ 1;
  // Takes the 30-bit checksum five bits at a time, highest group first, with shifts 25, 20 and so
  // on down to 0.
  for (int i = 0; i < 6; ++i) values.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out = "npub1";
  for (std::uint8_t v : values) out.push_back(kAlphabet[v]);
  return out;
}

std::optional<std::string> buzz_tag_value(const OrderedJson& event, std::string_view name) {
  const OrderedJson* tag = first_tag(event, name);
  // Only the first tag of that name counts; if it has no string value, a later one is not tried.
  if (!tag || tag->size() < 2 || !(*tag)[1].is_string()) return std::nullopt;
  return (*tag)[1].get<std::string>();
}

bool buzz_has_p_tag(const OrderedJson& event, std::string_view pubkey_hex) {
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return false;
  const std::string wanted = ascii_lower(pubkey_hex);
  // Looks through all "p" tags, since a message may address several people and the bot need not
  // come first.
  return std::any_of(event["tags"].begin(), event["tags"].end(), [&](const OrderedJson& tag) {
    return is_tag_named(tag, "p") && tag.size() >= 2 && tag[1].is_string() &&
           ascii_lower(tag[1].get<std::string>()) == wanted;
  });
}

std::optional<std::string> buzz_marked_e_tag(const OrderedJson& event, std::string_view marker) {
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return std::nullopt;
  for (const OrderedJson& tag : event["tags"]) {
    // The marker sits at index 3, after the event id and a relay hint, so shorter "e" tags carry
    // none.
    if (!is_tag_named(tag, "e") || tag.size() < 4 || !tag[3].is_string() || tag[3].get<std::string>() != marker)
      continue;
    // The first tag with the marker decides: a blank id ends the search instead of moving on to
    // another tag.
    if (!tag[1].is_string() || trim(tag[1].get<std::string>()).empty()) return std::nullopt;
    return tag[1].get<std::string>();
  }
  return std::nullopt;
}

bool buzz_mentions_bot(const BuzzBot& bot, std::string_view text) {
  const std::string lower = to_lower(text);
  // A hex digit on either side means the key is just part of a longer hex string, which is no
  // mention.
  if (find_mention(lower, bot.pubkey_hex, ascii_hex, ascii_hex)) return true;
  if (find_mention(lower, bot.npub, ascii_alnum, ascii_alnum)) return true;
  if (bot.name.empty()) return false;
  // A letter, digit, underscore or second "@" in front rules the name out, so "mail@bob" does not
  // address a bot called Bob.
  const CharTest name_before = [](UChar32 c) { return u_isUAlphabetic(c) || numeric(c) || c == '_' || c == '@'; };
  // Only white space, the listed punctuation or the end may follow a name: "@bob, hi" counts,
  // while "@bobby" and "@bob's" do not.
  const CharTest name_after = [](UChar32 c) {
    if (u_isUWhiteSpace(c)) return false;
    return std::u32string_view(U",;.!?:)]}").find(static_cast<char32_t>(c)) == std::u32string_view::npos;
  };
  return find_mention(lower, "@" + to_lower(bot.name), name_before, name_after);
}

// Removes one leading mention together with the separators after it: "@Bob: hello" becomes
// "hello". A mention further on, or a second one, stays, and text without a leading mention comes
// back merely trimmed.
std::string buzz_strip_mention(const BuzzBot& bot, std::string_view text) {
  const std::string trimmed = trim(text);
  const std::string lower = to_lower(trimmed);
  std::vector<std::string> candidates = {"@" + bot.npub, bot.npub, "nostr:" + bot.npub, "@" + bot.pubkey_hex,
                                         bot.pubkey_hex};
  if (!bot.name.empty()) candidates.push_back("@" + to_lower(bot.name));
  const auto separator = [](char c) { return c == ',' || c == ':' || c == ';'; };
  for (const std::string& candidate : candidates) {
    // The size test discards what is left as "" or "@" when the bot's key or npub is empty.
    if (candidate.size() < 2 || !lower.starts_with(candidate)) continue;
    // The matched characters, counted in the lower-cased text, taken from the original.
    const std::string kept = cut_chars(trimmed, utf8_length(candidate));
    std::size_t at = kept.size();
    const auto next = after(trimmed, at);
    // The name has to end here, or "@bobby" would lose its first four characters to a bot called
    // Bob. A full stop is not a separator, so "@bob. Hi" is kept whole although buzz_mentions_bot
    // accepts it.
    if (next && !u_isUWhiteSpace(*next) && !(*next < 128 && separator(static_cast<char>(*next)))) continue;
    while (at < trimmed.size()) {
      const auto c = after(trimmed, at);
      if (!c || !(u_isUWhiteSpace(*c) || (*c < 128 && separator(static_cast<char>(*c))))) break;
      std::string one;
      append_utf8(one, static_cast<char32_t>(*c));
      // Advances by the encoded length, as white space may take more than one byte.
      at += one.size();
    }
    return trim(std::string_view(trimmed).substr(at));
  }
  return trimmed;
}

std::optional<BuzzMessage> buzz_parse_message(const OrderedJson& event, const BuzzBot& bot,
                                              const std::vector<std::string>& rooms, bool every_message) {
  std::uint64_t kind = 0;
  // The cheap tests on fields come first, so the signature is verified only for messages from the
  // watched rooms.
  if (!event.is_object() || !unsigned_of(event, "kind", kind) || (kind != 9 && kind != 40002)) return std::nullopt;
  if (!event.contains("content") || !event["content"].is_string()) return std::nullopt;
  const std::string content = event["content"].get<std::string>();
  if (content.size() > kBuzzContentBytes || trim(content).empty()) return std::nullopt;
  if (!event.contains("pubkey") || !event["pubkey"].is_string()) return std::nullopt;
  const std::string sender = ascii_lower(event["pubkey"].get<std::string>());
  // The bot's own messages come back through the same rooms; without this test it could answer
  // itself.
  if (sender == bot.pubkey_hex) return std::nullopt;
  auto room = buzz_tag_value(event, "h");
  if (!room) return std::nullopt;
  const std::string room_id = ascii_lower(trim(*room));
  // An exact comparison that relies on the lower-case ids produced by buzz_room_list and
  // buzz_member_rooms.
  if (std::find(rooms.begin(), rooms.end(), room_id) == rooms.end()) return std::nullopt;
  if (!nostr::buzz_verify_event(event)) return std::nullopt;
  if (!buzz_has_p_tag(event, bot.pubkey_hex) && !every_message && !buzz_mentions_bot(bot, content)) return std::nullopt;
  if (!event.contains("id") || !event["id"].is_string()) return std::nullopt;
  BuzzMessage out;
  out.sender = sender;
  out.room = room_id;
  out.event_id = event["id"].get<std::string>();
  out.thread_root = buzz_marked_e_tag(event, "root");
  // A reply straight to the first message of a thread may carry only the "reply" marker, the form
  // buzz_message_tags writes when both ids are equal. That id is then the root.
  if (!out.thread_root) out.thread_root = buzz_marked_e_tag(event, "reply");
  out.sender_label = sender_label(sender);
  out.text = buzz_strip_mention(bot, content);
  // A message that was nothing but a mention has no text left to answer.
  if (out.text.empty()) return std::nullopt;
  return out;
}

OrderedJson buzz_message_tags(std::string_view room, const std::optional<std::string>& root,
                              const std::optional<std::string>& reply) {
  OrderedJson tags = OrderedJson::array();
  tags.push_back(OrderedJson::array({"h", std::string(room)}));
  // With root A and reply B both tags are written; with A for both, only the "reply" tag is, so
  // the same event is not referenced twice.
  if (root && (!reply || *reply != *root)) tags.push_back(OrderedJson::array({"e", *root, "", "root"}));
  if (reply) tags.push_back(OrderedJson::array({"e", *reply, "", "reply"}));
  return tags;
}

// Pieces are signed and sent one after another with the same tags. If one fails, the earlier ones
// are already published, but the caller gets the error and not their ids.
Task<Result<std::vector<std::string>>> buzz_send(ChannelSocket& socket, nostr::SecretKey key, std::string room,
                                                 std::string text, std::optional<std::string> root,
                                                 std::optional<std::string> reply) {
  std::vector<std::string> ids;
  const OrderedJson tags = buzz_message_tags(room, root, reply);
  for (const std::string& piece : text_pieces(text, kBuzzPieceChars)) {
    auto event = nostr::buzz_sign_event(key, 9, tags, piece, static_cast<std::uint64_t>(now_unix_ms() / 1000));
    if (!event) co_return std::move(event).error();
    // The id must be copied before the event is moved into the frame.
    ids.push_back((*event)["id"].get<std::string>());
    OrderedJson frame = OrderedJson::array();
    frame.push_back("EVENT");
    frame.push_back(std::move(*event));
    if (auto sent = co_await send_frame(socket, frame); !sent) co_return std::move(sent).error();
  }
  co_return ids;
}

Task<SendResult> buzz_deliver(ChannelSettings settings, std::string room, std::string text) {
  auto secret = required_secret(settings, "key");
  if (!secret) co_return std::move(secret).error();
  auto key = nostr::buzz_private_key(*secret);
  if (!key) co_return std::move(key).error();
  // Nothing to publish, so no answer to wait for.
  if (text.empty()) co_return SendResult();
  auto socket = co_await buzz_connect(settings, *key);
  if (!socket) co_return std::move(socket).error();
  // No root or reply is passed, so the text appears in the room outside any thread.
  auto ids = co_await buzz_send(**socket, *key, room, std::move(text), std::nullopt, std::nullopt);
  if (!ids) co_return std::move(ids).error();
  // Pieces go out in order, so the last id marks the end of the text. Answers to earlier pieces do
  // not match it and are skipped.
  const std::string awaited = ids->back();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  SendResult outcome;
  for (;;) {
    auto frame = co_await buzz_ws_read(**socket, deadline);
    if (!frame) {
      // Failures are stored and leave the loop with break, not co_return, so that the close below
      // runs on each path.
      outcome = SendError(std::move(frame).error());
      break;
    }
    if (!*frame) continue;
    const OrderedJson& value = **frame;
    if (!value.is_array() || value.size() < 2 || value[0] != "OK" || !value[1].is_string() || value[1] != awaited)
      continue;
    if (value.size() > 2 && value[2] == true) break;
    const std::string reason =
        value.size() > 3 && value[3].is_string() ? value[3].get<std::string>() : std::string("not allowed");
    // The relay's refusal stands: the runner never sends a refused reply again either.
    outcome = SendError(fail(fmt::format("Buzz refused the message: {}", reason)), 0, true);
    break;
  }
  co_await (*socket)->close();
  co_return outcome;
}

}  // namespace qv::channels::buzz
