/*
 * Carries Reef mail in both directions. reef_poll_mail reads pages after the stored cursor and
 * hands each new entry to process_entry, which opens it, gets a reply from the gate, sends that
 * through reef_send and finally acknowledges the mail with a signed receipt. Progress lives in the
 * connection's stored state (`cursor`, `sent`, `receipts`, `audit`) and in the outbox. Each step
 * is recorded before the next begins, so a pass that failed midway resumes without asking the gate
 * again for a reply already stored.
 */
#include "app/channels/reef/mail.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/gate.h"
#include "app/channels/outbox.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::reef {

namespace {

std::uint64_t now_s(const ChannelsState& state) { return reef_now(state); }

// An entry without a usable number counts as 0, which is never above the cursor, so the poll loop
// passes over it.
std::uint64_t seq_of(const OrderedJson& entry) {
  if (entry.is_object() && entry.contains("seq") && entry["seq"].is_number_unsigned())
    return entry["seq"].get<std::uint64_t>();
  return 0;
}

// Code points, so a chunk never splits a character.
std::vector<std::string> chunks_of(std::string_view text, std::size_t max_chars) {
  // The lead byte of each UTF-8 character tells its length. With a limit of 3, "abcdefg" gives
  // "abc", "def" and "g"; empty text gives no chunk at all.
  std::vector<std::string> out;
  std::string current;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // A character cut off at the end of the text claims more bytes than remain; this keeps `i`
    // from running past the end.
    len = std::min(len, text.size() - i);
    current.append(text.substr(i, len));
    i += len;
    if (++count == max_chars) {
      out.push_back(std::move(current));
      // A moved-from string has no promised content, so it is cleared before it is filled again.
      current.clear();
      count = 0;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The parts of a chat address: whom to write to, the mail being answered and the thread it belongs
// to.
struct Address {
  std::string handle;
  std::optional<std::string> reply_to;
  std::optional<std::string> thread;
};

// Reads what reef_chat_address writes: a handle, then optionally a mail id, then optionally a
// thread. One bad part refuses the whole address, so "crab||" fails on its empty id.
std::optional<Address> parse_address(std::string_view chat) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto bar = chat.find('|', start);
    // The last part has no bar after it and runs to the end of the text. Text without any bar
    // gives one part, the handle.
    parts.emplace_back(chat.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  // The min keeps substr in range when the part is empty or only "@"; the empty handle that
  // results is refused next.
  std::string handle = ascii_lower(std::string_view(parts[0]).substr(std::min(parts[0].find_first_not_of('@'), parts[0].size())));
  if (!reef_handle_valid(handle)) return std::nullopt;
  Address out{.handle = std::move(handle), .reply_to = std::nullopt, .thread = std::nullopt};
  if (parts.size() > 1) {
    if (!is_ulid(parts[1])) return std::nullopt;
    out.reply_to = parts[1];
  }
  if (parts.size() > 2) {
    if (!is_ulid(parts[2])) return std::nullopt;
    out.thread = parts[2];
  }
  return out;
}

// Loads the state afresh instead of taking the caller's copy, because process_entry has saved
// receipts and the audit head since that copy was read.
Task<Result<void>> save_cursor(ChannelsState& state, const std::string& connection_id, std::uint64_t cursor) {
  OrderedJson stored = co_await reef_load_state(state, connection_id);
  stored["cursor"] = cursor;
  co_return co_await reef_save_state(state, connection_id, std::move(stored));
}

// The stored reply of the mail, or the gate's reply stored now.
Task<Result<void>> reply_once(ChannelsState& state, const ChannelConnection& connection, const std::string& key,
                              InboundMessage inbound) {
  // The lambda holds references and runs on another thread. That is sound because this coroutine
  // awaits it, keeping the referenced objects alive until it ends.
  auto get = [&state, &connection, &key] { return outbox_get(state.store, connection.id, key); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(get));
  if (!stored) co_return std::move(stored).error();
  // A stored reply means an earlier pass got this far, so the gate is not asked a second time for
  // the same mail.
  if (*stored) co_return ok();
  auto outcome = co_await handle_channel_message(state, connection, std::move(inbound));
  if (!outcome) co_return std::move(outcome).error();
  // The gate may have nothing to say. Nothing is stored then, and deliver_stored finds no row and
  // returns at once.
  if (!*outcome) co_return ok();
  auto put = [&state, &connection, &key, reply = std::move(**outcome)] {
    return outbox_put(state.store, connection.id, key, reply.target, reply.text);
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(put));
}

Task<Result<void>> deliver_stored(ChannelsState& state, const ChannelConnection& connection, const ReefRelay& relay,
                                  const std::string& key, const std::string& id) {
  OrderedJson before = co_await reef_load_state(state, connection.id);
  // The outbox row alone does not tell whether the reply went out; the `sent` member does. Without
  // this test, a pass that failed after sending would send the reply again.
  const bool sent = before.contains("sent") && before["sent"].is_object() && before["sent"].contains(id);
  auto get = [&state, &connection, &key] { return outbox_get(state.store, connection.id, key); };
  auto row = co_await run_blocking_on(state.runtime(), std::move(get));
  if (!row) co_return std::move(row).error();
  if (!*row || sent) co_return ok();
  auto delivered = co_await reef_send(relay, reef_pins(before), (*row)->reply_to, (*row)->message, now_s(state));
  if (!delivered) {
    co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), connection.id, key,
                                   (*row)->message, delivered.error());
    co_return Error(std::move(delivered).error());
  }
  // Loaded again because sending takes time and the state may have been saved by others meanwhile;
  // writing `before` back would undo that. The id is noted only after the send succeeded, so a
  // failed send is tried again.
  OrderedJson after = co_await reef_load_state(state, connection.id);
  reef_remember(after, "sent", id, now_s(state));
  co_return co_await reef_save_state(state, connection.id, std::move(after));
}

// The receipt of a mail, its audit event chained onto the stored head; stored before it is sent.
Task<Result<OrderedJson>> make_receipt(ChannelsState& state, const std::string& connection_id, const ReefRelay& relay,
                                       const std::string& id, const OrderedJson& inner) {
  OrderedJson stored = co_await reef_load_state(state, connection_id);
  const OrderedJson* head = stored.contains("audit") && stored["audit"].is_object() &&
                                    stored["audit"].contains("head") && stored["audit"]["head"].is_string()
                                ? &stored["audit"]["head"]
                                : nullptr;
  const std::string previous = head ? head->get<std::string>() : std::string();
  // The chain starts with number 1 and an empty previous head.
  std::uint64_t seq = 1;
  if (stored.contains("audit") && stored["audit"].is_object() && stored["audit"].contains("seq") &&
      stored["audit"]["seq"].is_number_unsigned())
    seq = stored["audit"]["seq"].get<std::uint64_t>() + 1;
  OrderedJson event = OrderedJson::object();
  event["seq"] = seq;
  event["ts"] = now_s(state);
  event["type"] = "deliver";
  event["payload"] = OrderedJson{{"id", id}};
  // Each head hashes the head before it, as hex text, followed by the new event. The second head
  // thus depends on the first, and altering an old event would change all later heads.
  const std::string new_head = reef_sha256_hex(previous + canonical_json(event));
  OrderedJson audit = OrderedJson::object();
  audit["head"] = new_head;
  audit["seq"] = seq;
  stored["audit"] = std::move(audit);
  OrderedJson receipt = OrderedJson::object();
  receipt["id"] = id;
  // Hashes the canonical form of the opened content, so the order of its members does not matter.
  receipt["bodyHash"] = reef_sha256_hex(canonical_json(inner));
  receipt["auditHead"] = new_head;
  receipt["status"] = "accepted";
  // Signed before the `signature` member is added, so whoever checks the receipt must take that
  // member out first. It is written in plain base64, unlike the base64url of request signatures.
  auto signature = reef_sign(relay.keys, canonical_json(receipt));
  if (!signature) co_return std::move(signature).error();
  receipt["signature"] = base64_encode(*signature);
  // The receipt and the new audit head go out in one save. If the acknowledgement then fails,
  // process_entry finds this receipt and sends it again, with no second event added to the chain.
  reef_remember(stored, "receipts", id, receipt);
  if (auto saved = co_await reef_save_state(state, connection_id, std::move(stored)); !saved)
    co_return std::move(saved).error();
  co_return receipt;
}

// The peer stands in the path and is therefore percent-encoded; the receipt moves into the body
// unchanged.
Task<Result<void>> acknowledge(ChannelsState& state, const ReefRelay& relay, const std::string& peer,
                               const std::string& id, OrderedJson receipt) {
  OrderedJson body = OrderedJson::object();
  body["id"] = id;
  body["receipt"] = std::move(receipt);
  auto acked = co_await reef_signed_call(relay, "POST", fmt::format("/v1/mail/{}/ack", http::percent_encode(peer)),
                                         std::move(body), now_s(state));
  if (!acked) co_return std::move(acked).error();
  co_return ok();
}

// Returning ok means the entry is finished and the cursor may pass it, so malformed or refused
// mail is skipped for good. Returning an error stops the poll with the cursor still before the
// entry, and the next poll takes it up again.
Task<Result<void>> process_entry(ChannelsState& state, const ChannelConnection& connection, const ReefRelay& relay,
                                 const OrderedJson& entry) {
  if (!entry.is_object() || !entry.contains("kind") || entry["kind"] != "message" || !entry.contains("peer") ||
      !entry["peer"].is_string() || !entry.contains("envelope") || !entry["envelope"].is_object())
    co_return ok();
  const OrderedJson& envelope = entry["envelope"];
  const std::string peer = entry["peer"].get<std::string>();
  if (!envelope.contains("id") || !envelope["id"].is_string() || !is_ulid(envelope["id"].get<std::string>()) ||
      !envelope.contains("from") || !envelope["from"].is_string())
    co_return ok();
  const auto from = reef_parse_key_id(envelope["from"].get<std::string>());
  // The handle in the envelope's key id must be the peer the relay names; otherwise one handle's
  // mail could be answered as another's.
  if (!from || from->first != peer) co_return ok();
  const std::string id = envelope["id"].get<std::string>();

  OrderedJson stored = co_await reef_load_state(state, connection.id);
  const ReefPins pins = reef_pins(stored);
  const auto pin = pins.find(peer);
  // Without a pin there are no keys to open the envelope with, and the sender is no friend, so it
  // gets neither a reply nor a receipt.
  if (pin == pins.end()) {
    append_app_log("Reef mail from a handle that is not a friend skipped");
    co_return ok();
  }
  // A stored receipt shows that the mail was fully handled and at most the acknowledgement is
  // open. The same receipt goes out again, without opening the mail or replying.
  if (stored.contains("receipts") && stored["receipts"].is_object() && stored["receipts"].contains(id))
    co_return co_await acknowledge(state, relay, peer, id, stored["receipts"][id]);

  auto opened = reef_open_envelope(relay.keys, pin->second, envelope, now_s(state));
  if (auto* refusal = std::get_if<ReefRefusal>(&opened)) {
    append_app_log(fmt::format("Reef envelope refused ({})", refusal->code));
    co_return ok();
  }
  const OrderedJson& inner = std::get<OrderedJson>(opened);
  const std::string text = trim(inner["text"].get<std::string>());
  // Mail with only white space gets no reply but is still receipted and acknowledged below.
  if (!text.empty()) {
    const std::optional<std::string> thread =
        inner.contains("thread") ? std::optional<std::string>(inner["thread"].get<std::string>()) : std::nullopt;
    // One outbox row for each mail: the key joins peer and mail id, so a later pass finds the same
    // row.
    const std::string key = fmt::format("reef:{}:{}", peer, id);
    // The first 9 characters of the safety number are two groups of four and the space between,
    // enough to tell key sets apart at a glance. Mail without a thread starts one under its own
    // id.
    InboundMessage inbound{.sender_id = peer,
                           .sender_name = fmt::format("@{}'s agent ({})", peer,
                                                      reef_safety_number(pin->second.ed25519, pin->second.x25519)
                                                          .substr(0, 9)),
                           .chat_key = reef_chat_address(peer, id, thread.value_or(id)),
                           .text = text};
    // The order matters: the reply is stored, then sent, and only then is the mail receipted. A
    // receipt written earlier would make the next pass skip a reply that never went out.
    if (auto replied = co_await reply_once(state, connection, key, std::move(inbound)); !replied) co_return replied;
    if (auto delivered = co_await deliver_stored(state, connection, relay, key, id); !delivered) co_return delivered;
  }
  auto receipt = co_await make_receipt(state, connection.id, relay, id, inner);
  if (!receipt) co_return std::move(receipt).error();
  co_return co_await acknowledge(state, relay, peer, id, std::move(*receipt));
}

}  // namespace

// The counterpart of parse_address. Handles and ULIDs cannot contain a bar, so the parts need no
// escaping.
std::string reef_chat_address(std::string_view handle, std::string_view mail_id,
                              const std::optional<std::string>& thread) {
  if (thread) return fmt::format("{}|{}|{}", handle, mail_id, *thread);
  return fmt::format("{}|{}", handle, mail_id);
}

// Keeps at most kReefRemembered entries, dropping from the front, where the oldest insertions
// stand. A member that is missing or not an object starts as an empty map.
void reef_remember(OrderedJson& state, std::string_view member, std::string_view key, OrderedJson value) {
  const std::string name(member);
  OrderedJson map = state.contains(name) && state[name].is_object() ? state[name] : OrderedJson::object();
  map[std::string(key)] = std::move(value);
  while (map.size() > kReefRemembered) map.erase(map.begin());
  state[name] = std::move(map);
}

// The signature travels in the query here, not in headers. It covers the path without the query
// and an empty body.
Result<std::string> reef_inbox_url(const ReefRelay& relay, std::uint64_t now) {
  const std::uint64_t ts = relay.timestamps->next(now);
  auto signature = reef_request_signature(relay.keys, "GET", "/v1/mail/ws", "", ts);
  if (!signature) return std::move(signature).error();
  std::string base = relay.base;
  if (base.starts_with("https://")) base = "wss://" + base.substr(8);
  else if (base.starts_with("http://")) base = "ws://" + base.substr(7);
  return fmt::format("{}/v1/mail/ws?handle={}&ts={}&sig={}", base, http::percent_encode(relay.keys.handle), ts, *signature);
}

// Sends the pieces in order and stops at the first failure, so the ones after it never go out.
// That error is made by the piece itself, through `failed`.
Task<SendResult> reef_send(ReefRelay relay, ReefPins pins, std::string chat, std::string text, std::uint64_t now) {
  const auto address = parse_address(chat);
  if (!address) co_return SendError(fail("This Reef chat address is not valid."), 0, true);
  const auto pin = pins.find(address->handle);
  if (pin == pins.end()) co_return fail(fmt::format("@{} is not a Reef friend of this handle.", address->handle));
  const auto pieces = placed_pieces(text, chunks_of(text, kReefChunkChars));
  // An address with a mail id but no thread uses that id as the thread, which keeps all pieces
  // together although only the first carries `replyTo`.
  const auto thread = address->thread ? address->thread : address->reply_to;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    OrderedJson inner = OrderedJson::object();
    inner["text"] = pieces[i].text;
    if (i == 0 && address->reply_to) inner["replyTo"] = *address->reply_to;
    if (thread) inner["thread"] = *thread;
    auto envelope = reef_seal(relay.keys, address->handle, pin->second, inner, now);
    if (!envelope) co_return pieces[i].failed(std::move(envelope).error());
    // The copies of `relay` share one timestamp counter, so pieces sent with the same `now` are
    // still signed with rising timestamps: 500, 501, 502 if nothing later was issued before.
    auto posted = co_await reef_signed_call(relay, "POST", fmt::format("/v1/mail/{}", http::percent_encode(address->handle)),
                                            std::move(*envelope), now);
    if (!posted) co_return pieces[i].failed(std::move(posted).error());
  }
  co_return SendResult();
}

// Goes on page by page until the relay has no more entries or a round brings no progress; an error
// ends it at the entry that failed.
Task<Result<void>> reef_poll_mail(ChannelsState& state, ChannelConnection connection, ReefRelay relay) {
  for (;;) {
    OrderedJson stored = co_await reef_load_state(state, connection.id);
    // Without a stored cursor this is the connection's first poll. It handles no entries and only
    // takes over the relay's cursor, so mail from before the connection gets no replies.
    const bool first = !(stored.contains("cursor") && stored["cursor"].is_number_unsigned());
    std::uint64_t cursor = first ? 0 : stored["cursor"].get<std::uint64_t>();
    auto page = co_await reef_signed_call(relay, "GET", fmt::format("/v1/mail?after={}", cursor), std::nullopt,
                                          now_s(state));
    if (!page) co_return std::move(page).error();
    // An answer without a cursor falls back to ours, which then moves only with the entries
    // handled.
    const std::uint64_t relay_cursor = page->is_object() && page->contains("cursor") &&
                                               (*page)["cursor"].is_number_unsigned()
                                           ? (*page)["cursor"].get<std::uint64_t>()
                                           : cursor;
    std::vector<OrderedJson> entries;
    if (page->is_object() && page->contains("entries") && (*page)["entries"].is_array())
      for (const auto& e : (*page)["entries"]) entries.push_back(e);
    // The cursor only rises, so entries must be taken in ascending order. With the cursor at 4 and
    // entries 7 and 5, taking 7 first would make 5 look already handled.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const OrderedJson& a, const OrderedJson& b) { return seq_of(a) < seq_of(b); });
    bool saved = false;
    if (!first) {
      for (const OrderedJson& entry : entries) {
        const std::uint64_t seq = seq_of(entry);
        if (seq <= cursor) continue;
        if (auto processed = co_await process_entry(state, connection, relay, entry); !processed) co_return processed;
        cursor = seq;
        // Saved after each entry rather than once a page, so a failure on the third entry does not
        // bring back the first two.
        if (auto kept = co_await save_cursor(state, connection.id, cursor); !kept) co_return kept;
        saved = true;
      }
    }
    // The relay may be ahead of the last entry handled; the max keeps the cursor from going back.
    // The first poll saves even a 0, or the next one would count as first again.
    if (relay_cursor > cursor || first) {
      cursor = std::max(cursor, relay_cursor);
      if (auto kept = co_await save_cursor(state, connection.id, cursor); !kept) co_return kept;
      saved = true;
    }
    // A page whose entries all lie at or below the cursor saves nothing, and asking again would
    // bring the same page, so the loop ends there too.
    if (entries.empty() || !saved || first) co_return ok();
  }
}

}  // namespace qv::channels::reef
