/*
 * Runs the bot's side of a Nostr connection and registers it with the channel system. attempt()
 * checks the settings, loads the saved progress and races the inbound loop against the relay tasks
 * that fill its queue. The loop gives each event to Run::handle, which filters and verifies it,
 * takes a reply from the outbox or the gate, and queues it for sending. A new reply is stored
 * before it is queued, and progress is saved before that row is deleted, so a run cut short can be
 * resumed. NostrSender turns outgoing text into published events.
 */
#include "app/channels/nostr/runner.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/nostr/relays.h"
#include "app/channels/outbox.h"
#include "app/channels/senders.h"
#include "app/channels/waiting_replies.h"
#include "app/core/clock.h"
#include "app/core/log.h"

namespace qv::channels::nostr {

namespace {

constexpr std::uint64_t kFutureSlack = 600;
constexpr std::size_t kLongestContent = 65536;
constexpr std::string_view kFailedStatus = "A message failed; see log";

std::string ascii_lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A well-formed event with id, pubkey and sig lower-cased; none otherwise.
std::optional<OrderedJson> event_form(const OrderedJson& event) {
  if (!event.is_object()) return std::nullopt;
  // Rebuilt from the checked fields alone, so other keys are left behind. With the id lower-cased,
  // copies that differ only in case count as one event in the seen list.
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, length] : {std::pair{"id", 64}, std::pair{"pubkey", 64}}) {
    if (!event.contains(key) || !event[key].is_string()) return std::nullopt;
    out[key] = ascii_lowered(event[key].get<std::string>());
    if (out[key].get_ref<const std::string&>().size() != static_cast<std::size_t>(length)) return std::nullopt;
  }
  for (const char* key : {"created_at", "kind"})
    if (!event.contains(key) || !event[key].is_number_unsigned()) return std::nullopt;
  if (!event.contains("tags") || !event["tags"].is_array()) return std::nullopt;
  if (!event.contains("content") || !event["content"].is_string()) return std::nullopt;
  if (!event.contains("sig") || !event["sig"].is_string()) return std::nullopt;
  out["created_at"] = event["created_at"];
  out["kind"] = event["kind"];
  out["tags"] = event["tags"];
  out["content"] = event["content"];
  out["sig"] = ascii_lowered(event["sig"].get<std::string>());
  if (out["sig"].get_ref<const std::string&>().size() != 128) return std::nullopt;
  return out;
}

// public_hex must already be lower case, as only the tag's side is lowered. One matching "p" tag
// is enough, whatever other tags the event carries.
bool addressed_to(const OrderedJson& tags, std::string_view public_hex) {
  for (const OrderedJson& tag : tags)
    if (tag.is_array() && tag.size() >= 2 && tag[0] == "p" && tag[1].is_string() &&
        ascii_lowered(tag[1].get<std::string>()) == public_hex)
      return true;
  return false;
}

// The working state of one attempt. progress is what gets saved; seen holds the ids of
// progress.seen for quick lookup, and advance() changes both together. pass is only referred to
// and has to outlive the run.
struct Run {
  TransportPass& pass;
  NostrKeys keys;
  std::vector<std::string> relays;
  NostrState progress;
  std::unordered_set<std::string> seen;

  ChannelsState& state() { return pass.state; }
  const std::string& id() const { return pass.connection.id; }
  // A clock before 1970 gives 0 instead of wrapping to a huge unsigned time.
  std::uint64_t now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, state().services.unix_s())); }

  // A failure returned from here ends the whole run. Dropped events therefore come back as ok, a
  // failed turn becomes an apology, and failures are left for the store and for a reply neither
  // sent nor kept.
  Task<Result<void>> handle(const OrderedJson& received, NostrRelayShared& shared) {
    const auto event = event_form(received);
    if (!event) co_return ok();
    const std::string event_id = (*event)["id"];
    const std::string sender = (*event)["pubkey"];
    const std::uint64_t created_at = (*event)["created_at"];
    const std::string& content = (*event)["content"].get_ref<const std::string&>();
    // These cheap tests come before the signature check. Several relays can deliver the same
    // event, and since events are handled one by one, a later copy finds the id in seen. With
    // now() at 1000, an event dated 1600 passes and one dated 1601 is dropped.
    if ((*event)["kind"] != 4 || sender == keys.public_hex || !addressed_to((*event)["tags"], keys.public_hex) ||
        created_at < progress.floor || created_at > now() + kFutureSlack || content.size() > kLongestContent ||
        seen.contains(event_id))
      co_return ok();
    // Ids enter seen only past this point, so a damaged copy from one relay does not shut out the
    // good copy from another.
    if (!buzz_verify_event(*event)) {
      append_app_log("Nostr event with an invalid id or signature dropped");
      co_return ok();
    }
    // A row for this event means its reply was already made but the event not yet recorded. The
    // stored text is then used below without another turn through the gate.
    auto lookup = [&store = state().store, id = id(), event_id] { return outbox_get(store, id, event_id); };
    auto stored = co_await run_blocking_on(state().runtime(), std::move(lookup));
    if (!stored) co_return std::move(stored).error();
    std::optional<GateReply> reply;
    if (*stored) {
      reply = GateReply{(*stored)->reply_to, (*stored)->message};
    } else {
      const auto key = nostr_shared_key(keys, sender);
      const auto text = key ? nip04_decrypt(content, *key) : std::nullopt;
      // Also reached when the sender's key gives no shared key. The event is recorded all the
      // same, since the same content and keys would fail again at the next delivery.
      if (!text) {
        append_app_log("Nostr message could not be decrypted; skipped");
        co_return co_await mark(event_id, created_at, shared);
      }
      InboundMessage inbound{.sender_id = sender, .sender_name = nostr_npub(sender), .chat_key = sender, .text = *text};
      auto outcome = co_await handle_channel_message(state(), pass.connection, std::move(inbound));
      if (!outcome) {
        append_app_log(fmt::format("Nostr channel turn failed: {}", outcome.error().message));
        set_channel_status(state(), id(), kFailedStatus);
        reply = GateReply{sender, std::string(kGateApology)};
      } else if (*outcome) {
        reply = std::move(**outcome);
      }
      if (!reply) co_return co_await mark(event_id, created_at, shared);
      // Stored before it is queued: if the run ends after this, the next one finds the row and
      // sends this text instead of making a new reply.
      auto put = [&store = state().store, id = id(), event_id, r = *reply] {
        return outbox_put(store, id, event_id, r.target, r.text);
      };
      if (auto kept = co_await run_blocking_on(state().runtime(), std::move(put)); !kept) co_return kept;
    }
    // A reply the relays do not take waits for its retry in the chat's order, with the message
    // recorded as answered, and the next messages go on.
    OrderedJson settled = advance(event_id, created_at, shared);
    auto queued = co_await queue_stored_reply(state(), id(), event_id, reply->target, reply->text, settled);
    // Neither sent nor kept: the row stays and the event, unrecorded, is answered again.
    if (queued.fate == QueuedReply::Fate::not_kept) co_return fail(std::move(queued.why));
    // A dropped reply is logged and its event still recorded, so the message is not answered a
    // second time.
    if (queued.fate == QueuedReply::Fate::dropped)
      append_app_log(fmt::format("Nostr reply not delivered: {}", queued.why));
    co_return co_await record(std::move(settled), event_id);
  }

  Task<Result<void>> mark(const std::string& event_id, std::uint64_t created_at, NostrRelayShared& shared) {
    co_return co_await record(advance(event_id, created_at, shared), event_id);
  }

  // The message answered: its id joins the seen list, its time the cursor; the state to save.
  OrderedJson advance(const std::string& event_id, std::uint64_t created_at, NostrRelayShared& shared) {
    seen.insert(event_id);
    progress.seen.push_back(event_id);
    // With 501 ids, drop is 1 and the oldest goes. The set is trimmed first, while the vector
    // still holds the strings to look up.
    if (progress.seen.size() > kNostrSeenKept) {
      const auto drop = progress.seen.size() - kNostrSeenKept;
      for (std::size_t i = 0; i < drop; ++i) seen.erase(progress.seen[i]);
      progress.seen.erase(progress.seen.begin(), progress.seen.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // The cursor does not move back, and a time ahead of the clock is cut to now; otherwise a
    // sender's fast clock would make the next subscription start too late and miss messages. With
    // cursor 900 and now 1000, created_at 1500 gives 1000 and created_at 700 leaves 900.
    progress.cursor = std::max(progress.cursor, std::min(now(), created_at));
    // The relay tasks read this copy when they next connect.
    shared.cursor.store(progress.cursor);
    return nostr_state_json(progress);
  }

  Task<Result<void>> record(OrderedJson saved, const std::string& event_id) {
    auto settle = [&store = state().store, id = id(), event_id, json = std::move(saved)]() -> Result<void> {
      // Save first, delete second. If the save fails, the row stays and its reply is used again;
      // the other way round, a failure in between would lose both, and the message would go
      // through the gate once more.
      if (auto saved = save_connection_state(store, id, json); !saved) return saved;
      return outbox_delete(store, id, event_id);
    };
    co_return co_await run_blocking_on(state().runtime(), std::move(settle));
  }
};

// The inbound side of a run: one event at a time, until a failure; the queue closes with it,
// which ends the relay tasks.
Task<Result<void>> inbound(Run& run, std::shared_ptr<NostrEventQueue> queue, std::shared_ptr<NostrRelayShared> shared) {
  // A destructor does the closing so that it happens on every exit, also when an exception passes
  // through or the coroutine is destroyed while waiting.
  struct CloseOnExit {
    std::shared_ptr<NostrEventQueue> queue;
    ~CloseOnExit() { queue->close(); }
  } closer{queue};
  for (;;) {
    if (auto event = queue->take()) {
      auto handled = co_await run.handle(*event, *shared);
      if (!handled) co_return handled;
      continue;
    }
    if (queue->closed()) co_return fail("The Nostr relays stopped.");
    co_await queue->wait();
  }
}

// A setting only the person can fix: shown and logged, the display cleared, and no retry.
Result<void> stop_for_settings(TransportPass& pass, const Error& error) {
  append_app_log(fmt::format("Nostr channel unavailable: {}", error.message));
  set_channel_status(pass.state, pass.connection.id, error.message);
  set_channel_display(pass.state, pass.connection.id, std::nullopt, std::nullopt);
  pass.finished = true;
  return ok();
}

Task<Result<void>> attempt(TransportPass& pass) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  // No key at all is an unfinished setup: a status and no log line. A key that is present but
  // unusable goes through stop_for_settings below.
  if (!secret_text(pass.settings, "private_key")) {
    set_channel_status(state, id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  auto secret = required_secret(pass.settings, "private_key");
  if (!secret) co_return stop_for_settings(pass, secret.error());
  auto keys = nostr_private_key(*secret);
  if (!keys) co_return stop_for_settings(pass, keys.error());
  auto relays = nostr_relays(pass.settings);
  if (!relays) co_return stop_for_settings(pass, relays.error());

  auto load = [&state, id] { return nostr_load_state(state, id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!loaded) co_return std::move(loaded).error();

  Run run{pass, std::move(*keys), std::move(*relays), std::move(*loaded), {}};
  run.seen.insert(run.progress.seen.begin(), run.progress.seen.end());
  const std::string npub = nostr_npub(run.keys.public_hex);
  set_channel_display(state, id, std::nullopt, fmt::format("Send a direct message to {} to reach the companion.", npub));
  append_app_log(fmt::format("Nostr listening as {} on {} relays", npub, run.relays.size()));
  auto shared = std::make_shared<NostrRelayShared>(state, id, run.keys.public_hex, run.progress.cursor, run.progress.floor);
  set_channel_status(state, id, kNostrConnecting);
  auto queue = std::make_shared<NostrEventQueue>();
  // Whichever side ends first ends the run. inbound() refers to run, which stays in this frame,
  // while the relay tasks get their own copies of the relay addresses and shared pointers.
  auto raced = co_await first_of(inbound(run, queue, shared), nostr_relay_fanout(run.relays, shared, queue));
  // A run stopped from outside ends without a failure of its own: its status is the stopper's.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return fail("The Nostr relays stopped.");
}

}  // namespace

Result<NostrState> nostr_load_state(ChannelsState& state, std::string_view connection_id) {
  auto stored = load_connection_state(state.store, connection_id);
  if (!stored) return std::move(stored).error();
  const OrderedJson& value = *stored;
  // A stored value without an unsigned floor is treated as a first start. A missing cursor falls
  // back to the floor, and entries of seen that are not strings are skipped.
  if (value.is_object() && value.contains("floor") && value["floor"].is_number_unsigned()) {
    NostrState out;
    out.floor = value["floor"].get<std::uint64_t>();
    out.cursor = value.contains("cursor") && value["cursor"].is_number_unsigned() ? value["cursor"].get<std::uint64_t>()
                                                                                    : out.floor;
    if (value.contains("seen") && value["seen"].is_array())
      for (const OrderedJson& seen : value["seen"])
        if (seen.is_string()) out.seen.push_back(seen.get<std::string>());
    return out;
  }
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.services.unix_s()));
  // Both times start at now, so messages dated before the first start are not answered. Saving at
  // once makes a restart keep this floor; a later one would pass over what came in between.
  NostrState fresh{.seen = {}, .floor = now, .cursor = now};
  if (auto saved = save_connection_state(state.store, connection_id, nostr_state_json(fresh)); !saved)
    return std::move(saved).error();
  return fresh;
}

OrderedJson nostr_state_json(const NostrState& progress) {
  OrderedJson out = OrderedJson::object();
  out["floor"] = progress.floor;
  out["cursor"] = progress.cursor;
  out["seen"] = progress.seen;
  return out;
}

Task<Result<void>> run_nostr(TransportPass& pass) {
  // The run's sockets, its queue and its loop all complete on this strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, attempt(pass));
}

RunnerFrame nostr_frame() {
  // Settings failures stop the run themselves (by where they came from, not by their words),
  // so every failure that reaches the frame is retried.
  return RunnerFrame{.failure_log = "Nostr channel unavailable: {}"};
}

namespace {

class NostrSender final : public ChannelSender {
 public:
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    auto secret = required_secret(settings, "private_key");
    // Errors in the settings are returned as ordinary ones, since the settings can still be
    // changed. Only the bad recipient below is marked final, by the last argument.
    if (!secret) co_return std::move(secret).error();
    auto keys = nostr_private_key(*secret);
    if (!keys) co_return std::move(keys).error();
    auto relays = nostr_relays(settings);
    if (!relays) co_return std::move(relays).error();
    // A chat whose key is no Nostr key never takes a message.
    auto recipient = nostr_public_key(target);
    if (!recipient) co_return SendError(std::move(recipient).error(), 0, true);
    // Whole seconds, rounded down: 1700000123456 milliseconds give 1700000123.
    std::function<std::uint64_t()> clock = [] { return now_unix_ms() / 1000; };
    co_return co_await nostr_send(std::move(*keys), std::move(*relays), std::move(*recipient), std::move(text), clock);
  }
};

}  // namespace

Result<void> add_nostr_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("nostr", framed_runner(nostr_frame(), run_nostr)); !r) return r;
  return state.senders.add("nostr", std::make_shared<NostrSender>());
}

}  // namespace qv::channels::nostr
