/*
 * Turns a realtime event into at most one gate turn and posts its reply. clickclack_handle_event
 * filters on the bare event, looks for a reply already kept in the outbox, and only then fetches
 * the message and puts it to the gate. An id goes into the shared seen list when its message is
 * dropped or its reply is posted; an error leaves it out, so the caller can hand in the same event
 * again. The reply must be in the outbox before clickclack_send runs, since a repeat then resends
 * the same text under the same nonces.
 */
#include "app/channels/clickclack/messages.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/gate.h"
#include "app/channels/outbox.h"
#include "app/core/code_points.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::clickclack {

namespace {

// ASCII letters, digits, '_' and '-' continue a handle; any other byte, including each byte of a
// non-ASCII character, ends it.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Ids are pasted into request paths, where '/', '?' or '#' would make the request address
// something else.
bool safe_id(std::string_view id) { return !id.empty() && id.find_first_of("/?#") == std::string_view::npos; }

// An empty string counts as absent, so callers need no separate check before building an address
// from the value.
std::optional<std::string> text_member(const OrderedJson& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return std::nullopt;
  std::string value = object[name].get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// Code points, so a piece never splits a character.
std::vector<std::string> pieces_of(std::string_view text, std::size_t max_chars) {
  // With max_chars 2, "aéb" gives "aé" and "b": the cut falls at the first byte of the third
  // character. Empty text gives no pieces.
  std::vector<std::string> out;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so they neither count nor start a
    // piece.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == max_chars) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// The handle is read only when there is no display_name member; a blank or non-string value falls
// back to the author id.
std::string sender_name(const OrderedJson& message, const std::string& author_id) {
  if (message.contains("author") && message["author"].is_object()) {
    const OrderedJson& author = message["author"];
    const char* key = author.contains("display_name") ? "display_name" : "handle";
    if (author.contains(key) && author[key].is_string()) {
      const std::string name = author[key].get<std::string>();
      if (!trim(name).empty()) return name;
    }
  }
  return author_id;
}

// Posts the reply and marks the message seen once the server has it.
Task<Result<void>> post_reply(ClickClackContext& context, const std::string& message_id, std::string chat,
                              std::string text, std::optional<std::string> quoted) {
  // The nonce depends on the message id alone, so a second try for the same message repeats it.
  auto sent = co_await clickclack_send(context.base, context.token, std::move(chat), std::move(text), std::move(quoted),
                                       fmt::format("clickclack:{}", message_id));
  if (!sent) co_return sent;
  mark_seen(context.seen, message_id);
  co_return ok();
}

}  // namespace

// For the handle "bot", "hi @Bot!" matches, while "x@bot", "@@bot" and "@botany" do not. The
// handle must already be lower case, because only the text is lowered here. Without a handle
// nothing counts as a mention.
bool clickclack_mentions_bot(std::string_view text, std::string_view handle) {
  if (handle.empty()) return false;
  const std::string body = ascii_lower(text);
  const std::string needle = fmt::format("@{}", handle);
  // The search resumes one byte further on, so "@botany @bot" still matches at its second
  // candidate.
  for (auto at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
    const bool before_ok = at == 0 || !(word_char(body[at - 1]) || body[at - 1] == '@');
    const std::size_t after = at + needle.size();
    const bool after_ok = after >= body.size() || !word_char(body[after]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// Removes one leading mention with the punctuation and space after it: "@Bot: hello" becomes
// "hello". A mention further inside the text stays. Lowering ASCII keeps byte positions, so the
// needle's length is also the right offset into the original spelling.
std::string clickclack_strip_mention(std::string_view text, std::string_view handle) {
  const std::string trimmed = trim(text);
  const std::string needle = fmt::format("@{}", handle);
  if (handle.empty() || !ascii_lower(trimmed).starts_with(needle)) return trimmed;
  if (trimmed.size() > needle.size() && word_char(trimmed[needle.size()])) return trimmed;
  std::size_t i = needle.size();
  while (i < trimmed.size()) {
    const char c = trimmed[i];
    if (c == ',' || c == ':' || c == ';') {
      ++i;
      continue;
    }
    // Any white space, a no-break space pasted after the handle included.
    const CodePoint point = code_point_at(trimmed, i);
    if (point.value < 0 || !is_unicode_space(point.value)) break;
    i += point.size;
  }
  return trim(std::string_view(trimmed).substr(i));
}

// The list runs from oldest to newest and drops from the front beyond kClickClackSeenKept. An id
// already present keeps its place.
void mark_seen(std::vector<std::string>& seen, const std::string& id) {
  if (!seen_contains(seen, id)) seen.push_back(id);
  while (seen.size() > kClickClackSeenKept) seen.erase(seen.begin());
}

bool seen_contains(const std::vector<std::string>& seen, std::string_view id) {
  return std::find(seen.begin(), seen.end(), id) != seen.end();
}

Task<Result<void>> clickclack_handle_event(ClickClackContext& context, OrderedJson event) {
  const auto type = text_member(event, "type");
  if (type != "message.created" && type != "thread.reply_created") co_return ok();
  if (!event.contains("payload") || !event["payload"].is_object()) co_return ok();
  const OrderedJson& payload = event["payload"];
  // The bot's own posts come back as events too; dropping them here saves a fetch and keeps the
  // bot from answering itself.
  if (text_member(payload, "author_id") == context.bot.id) co_return ok();
  const auto id = text_member(payload, "message_id");
  if (!id || !safe_id(*id) || seen_contains(context.seen, *id)) co_return ok();
  const std::string key = fmt::format("clickclack:{}", *id);

  ChannelsState& state = context.state;
  const std::string connection_id = context.connection.id;
  // The lambda borrows locals of this coroutine, which stay alive because the result is awaited
  // before going on.
  auto get = [&state, &connection_id, &key] { return outbox_get(state.store, connection_id, key); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(get));
  if (!stored) co_return std::move(stored).error();
  // A kept reply means the gate already took its turn for this message, so it is only posted
  // again, without the quote, which is not kept.
  if (*stored) co_return co_await post_reply(context, *id, (*stored)->reply_to, (*stored)->message, std::nullopt);

  auto fetched = co_await clickclack_request(context.base, fmt::format("/api/messages/{}", *id), context.token, "GET",
                                             std::nullopt);
  if (!fetched) {
    const std::string& why = fetched.error().message;
    // A message that is gone or closed to the bot is marked seen, so it does not hold up the
    // events after it. Other failures are returned with the id unmarked.
    if (why.starts_with("ClickClack answered 404") || why.starts_with("ClickClack answered 403")) {
      mark_seen(context.seen, *id);
      co_return ok();
    }
    co_return std::move(fetched).error();
  }
  // The answer may wrap the message in a "message" member or be the message itself.
  const OrderedJson message = fetched->is_object() && fetched->contains("message") ? (*fetched)["message"] : *fetched;
  auto skip = [&context, &id]() -> Result<void> {
    mark_seen(context.seen, *id);
    return ok();
  };
  const auto author_id = message.is_object() && message.contains("author_id") && message["author_id"].is_string()
                             ? std::optional<std::string>(message["author_id"].get<std::string>())
                             : std::nullopt;
  // A missing or non-string kind counts as an ordinary message.
  const bool plain_kind = !message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
                          message["kind"] == "message";
  const bool from_bot = message.is_object() && message.contains("author") && message["author"].is_object() &&
                        message["author"].contains("kind") && message["author"]["kind"] == "bot";
  const bool has_body = message.is_object() && message.contains("body") && message["body"].is_string() &&
                        !trim(message["body"].get<std::string>()).empty();
  // The author is checked again on the fetched message because the event's payload may have
  // carried no author_id.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_string() || !author_id ||
      *author_id == context.bot.id || !plain_kind || from_bot || !has_body)
    co_return skip();
  const std::string body = message["body"].get<std::string>();
  const auto parent = text_member(message, "parent_message_id");
  const auto direct = text_member(message, "direct_conversation_id");
  const auto channel = text_member(message, "channel_id");
  const auto root = text_member(message, "thread_root_id");
  std::string chat;
  // A direct message needs neither a channel nor a mention.
  if (!direct) {
    if (!channel) co_return skip();
    if (!context.every_message && !clickclack_mentions_bot(body, context.bot.handle)) co_return skip();
  }
  // A reply inside a thread is answered in that thread, even in a direct conversation: with root
  // "m7" the chat is "thread:m7". Without a root there is no address to answer to.
  if (parent) {
    if (!root) co_return skip();
    chat = fmt::format("thread:{}", *root);
  } else {
    chat = direct ? fmt::format("dm:{}", *direct) : fmt::format("channel:{}", *channel);
  }
  std::string text = clickclack_strip_mention(body, context.bot.handle);
  // A body holding nothing but the mention leaves no text for the gate.
  if (text.empty()) co_return skip();
  const std::optional<std::string> quoted =
      parent ? std::nullopt : std::optional<std::string>(message["id"].get<std::string>());

  InboundMessage inbound{.sender_id = *author_id, .sender_name = sender_name(message, *author_id), .chat_key = chat,
                         .text = std::move(text)};
  auto outcome = co_await handle_channel_message(state, context.connection, std::move(inbound));
  if (!outcome) co_return std::move(outcome).error();
  // The gate may take the message and give no reply; the event is then finished.
  if (!*outcome) co_return skip();
  const GateReply reply = **outcome;
  auto put = [&state, &connection_id, &key, &reply] {
    return outbox_put(state.store, connection_id, key, reply.target, reply.text);
  };
  if (auto kept = co_await run_blocking_on(state.runtime(), std::move(put)); !kept) co_return kept;
  co_return co_await post_reply(context, *id, reply.target, reply.text, quoted);
}

// Pieces go out in order, and the first real failure stops the rest, leaving earlier pieces
// posted.
Task<SendResult> clickclack_send(std::string base, std::string token, std::string chat, std::string text,
                                 std::optional<std::string> quoted, std::optional<std::string> nonce) {
  // The split is at the first colon, so an id may contain more of them. An address without a colon
  // gets an empty id and is refused below.
  const auto colon = chat.find(':');
  const std::string kind = colon == std::string::npos ? chat : chat.substr(0, colon);
  const std::string id = colon == std::string::npos ? std::string() : chat.substr(colon + 1);
  std::string path;
  if (kind == "dm") path = fmt::format("/api/dms/{}/messages", id);
  else if (kind == "channel") path = fmt::format("/api/channels/{}/messages", id);
  else if (kind == "thread") path = fmt::format("/api/messages/{}/thread/replies", id);
  if (!safe_id(id) || path.empty()) co_return SendError(fail("This ClickClack chat address is not valid."), 0, true);
  const auto pieces = placed_pieces(text, pieces_of(text, kClickClackPieceChars));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    OrderedJson body = OrderedJson::object();
    body["body"] = pieces[i].text;
    // Only the first piece carries the quote.
    if (i == 0 && quoted) body["quoted_message_id"] = *quoted;
    // The index tells the pieces of one reply apart: the nonce "clickclack:m1" gives
    // "clickclack:m1-0", then "clickclack:m1-1".
    if (nonce) body["nonce"] = fmt::format("{}-{}", *nonce, i);
    auto posted = co_await clickclack_request(base, path, token, "POST", std::move(body));
    // With a nonce, a 409 says the server already holds this piece from an earlier try.
    if (!posted && !(nonce && posted.error().status == 409)) co_return pieces[i].failed(std::move(posted).error());
  }
  co_return SendResult();
}

}  // namespace qv::channels::clickclack
