/*
 * Takes a Reef connection from its settings to a registered handle, then keeps its friends in step
 * with the relay. reef_identity_step runs first and gives either a ReefRelay whose keys carry an
 * epoch or ReefWaiting; reef_connected_step works with the former and calls reef_sync_friends. Two
 * stores carry data between runs: the channel secret "_session" holds the keys, and the connection
 * state object holds auth_started, registered, requested, changed and pins. A writer of that state
 * loads the whole object, changes its own entries and saves it back, so two of these steps must
 * not overlap for one connection.
 */
#include "app/channels/reef/account.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/core/log.h"
#include "app/core/text.h"

namespace qv::channels::reef {

namespace {

constexpr std::string_view kSignInNote =
    "Reef emailed you a sign-in link. Paste the token from it (after #) in Sign-in token.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::uint64_t now_s(const ChannelsState& state) { return reef_now(state); }

bool key_text_ok(const OrderedJson& value) {
  if (!value.is_string()) return false;
  auto bytes = decode_b64url_strict(value.get<std::string>());
  return bytes && bytes->size() == 32;
}

OrderedJson pins_json(const ReefPins& pins) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [handle, pin] : pins) {
    OrderedJson entry = OrderedJson::object();
    entry["ed25519"] = pin.ed25519;
    entry["x25519"] = pin.x25519;
    entry["epoch"] = pin.epoch;
    out[handle] = std::move(entry);
  }
  return out;
}

// The epoch the relay gave these very keys, when the registration noted one.
std::optional<std::uint64_t> noted_epoch(const OrderedJson& state, const ReefKeys& keys) {
  if (!state.contains("registered") || !state["registered"].is_object()) return std::nullopt;
  const OrderedJson& noted = state["registered"];
  const auto signing = reef_signing_public(keys);
  // The note counts only when it names the signing key in hand; a note left by other keys would
  // put a wrong epoch on these. Epoch 0 is refused, as register_handle takes epochs from 1 up.
  if (!signing || !noted.contains("ed25519") || noted["ed25519"] != *signing || !noted.contains("epoch") ||
      !noted["epoch"].is_number_unsigned() || noted["epoch"].get<std::uint64_t>() < 1)
    return std::nullopt;
  return noted["epoch"].get<std::uint64_t>();
}

// state and connection_id are captured by reference, so the caller has to await this task while
// both still live, as the callers here do at once.
Task<Result<void>> store_keys(ChannelsState& state, const std::string& connection_id, const ReefKeys& keys) {
  auto store = [&state, &connection_id, text = reef_keys_json(keys)] {
    return store_channel_secret(state.credentials(), connection_id, "_session", text);
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(store));
}

// Signs in with the e-mailed token and registers the handle with this identity's keys.
Task<Result<ReefRelay>> register_handle(ChannelsState& state, std::string connection_id, ReefRelay relay,
                                        std::string token) {
  OrderedJson complete = OrderedJson::object();
  complete["token"] = token;
  auto signed_in = co_await reef_request(relay, "POST", "/v1/auth/complete", std::move(complete), std::nullopt, false,
                                         now_s(state));
  std::string session;
  if (auto* value = std::get_if<OrderedJson>(&signed_in)) {
    if (!value->is_object() || !value->contains("session") || !(*value)["session"].is_string())
      co_return fail("The Reef relay sent no session.");
    session = (*value)["session"].get<std::string>();
  } else {
    const auto& error = std::get<ReefRequestError>(signed_in);
    // Relays that take the token itself as the session answer these for the completion.
    if (error.status != 400 && error.status != 401 && error.status != 404 && error.status != 410)
      co_return fail(reef_error_text(error));
    // The token then serves as the session for the handle request below, where a 401 or 403 gets
    // its own message.
    session = token;
  }
  auto signing = reef_signing_public(relay.keys);
  if (!signing) co_return std::move(signing).error();
  OrderedJson body = OrderedJson::object();
  body["handle"] = relay.keys.handle;
  body["ed25519_pub"] = *signing;
  body["x25519_pub"] = reef_encryption_public(relay.keys);
  body["request_policy"] = "code-only";
  auto registered = co_await reef_request(relay, "POST", "/v1/handles", std::move(body), session, false, now_s(state));
  if (auto* error = std::get_if<ReefRequestError>(&registered)) {
    // reef_sync_friends tells such failures apart by the kReefBadIdentity prefix, so it must stay
    // at the start of the message.
    if (error->status == 401 || error->status == 403)
      co_return fail(fmt::format("{} Reef refused the sign-in token: request a new email.", kReefBadIdentity));
    if (error->status == 409)
      co_return fail(fmt::format("{} The handle @{} is taken. Choose another handle.", kReefBadIdentity,
                                 relay.keys.handle));
    co_return fail(reef_error_text(*error));
  }
  const OrderedJson& answer = std::get<OrderedJson>(registered);
  // The signed read lets a negative number be refused here; the cast to unsigned below would turn
  // -1 into 18446744073709551615.
  if (!answer.is_object() || !answer.contains("key_epoch") || !answer["key_epoch"].is_number_integer() ||
      answer["key_epoch"].get<std::int64_t>() < 1)
    co_return fail("The Reef relay sent no key epoch.");
  relay.keys.epoch = answer["key_epoch"].get<std::uint64_t>();
  // The relay will not register the handle twice: note the epoch where a failed store of the
  // identity below cannot lose it, so the next start takes it up instead of asking again.
  OrderedJson stored_state = co_await reef_load_state(state, connection_id);
  stored_state["registered"] = OrderedJson{{"ed25519", *signing}, {"epoch", *relay.keys.epoch}};
  // A failed save is logged and not returned: the epoch also goes into the secret below, and that
  // copy alone is enough for the next start.
  if (auto saved = co_await reef_save_state(state, connection_id, std::move(stored_state)); !saved)
    append_app_log(fmt::format("Reef channel state could not be saved: {}", saved.error().message));
  if (auto stored = co_await store_keys(state, connection_id, relay.keys); !stored) co_return std::move(stored).error();
  append_app_log("Reef handle registered");
  co_return relay;
}

// Asks for the sign-in mail once per relay and address, then shows what to do with it.
Task<Result<void>> request_sign_in(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                   ReefRelay relay) {
  auto email = config_text(settings, "email");
  if (!email) co_return fail("Enter your Email to register this handle.");
  OrderedJson stored = co_await reef_load_state(state, connection_id);
  // The marker hashes relay and address together, so changing either one leads to a new mail,
  // while a restart with the same settings asks for none.
  const std::string marker = reef_sha256_hex(fmt::format("{}\n{}", relay.base, *email));
  if (!(stored.contains("auth_started") && stored["auth_started"] == marker)) {
    OrderedJson body = OrderedJson::object();
    body["email"] = *email;
    auto asked = co_await reef_request(relay, "POST", "/v1/auth/start", std::move(body), std::nullopt, false,
                                       now_s(state));
    if (auto* error = std::get_if<ReefRequestError>(&asked)) co_return fail(reef_error_text(*error));
    // Set only after the relay took the request, so a refused one is tried again on the next run.
    stored["auth_started"] = marker;
    if (auto saved = co_await reef_save_state(state, connection_id, std::move(stored)); !saved)
      co_return std::move(saved).error();
    append_app_log("Reef sign-in email requested");
  }
  // Reached on a marker match too, so the note and the status are shown again after a restart
  // although no mail goes out.
  state.display.set(connection_id, std::nullopt, std::string(kSignInNote));
  set_channel_status(state, connection_id, "Waiting for sign-in");
  co_return ok();
}

}  // namespace

std::uint64_t reef_now(const ChannelsState& state) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.services.unix_s()));
}

// A second put for the same key replaces the first, so the connection that entered its connected
// step last is the one found.
void ReefHandles::put(const std::string& key, const std::string& connection_id) {
  MutexLock lock(mu_);
  entries_[key] = connection_id;
}

// Returns a copy, so nothing points into the map once the lock is released.
std::optional<std::string> ReefHandles::find(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

ReefHandles& reef_handles(ChannelsState& state) { return state.adapters.get<ReefHandles>(); }

// Takes over each complete entry, so one damaged pin is skipped without losing the others. The
// names read here are those pins_json writes; both must change together.
ReefPins reef_pins(const OrderedJson& state) {
  ReefPins pins;
  if (!state.is_object() || !state.contains("pins") || !state["pins"].is_object()) return pins;
  for (auto it = state["pins"].begin(); it != state["pins"].end(); ++it) {
    const OrderedJson& v = it.value();
    if (!v.is_object() || !v.contains("ed25519") || !v["ed25519"].is_string() || !v.contains("x25519") ||
        !v["x25519"].is_string() || !v.contains("epoch") || !v["epoch"].is_number_unsigned())
      continue;
    pins[it.key()] = ReefPin{v["ed25519"].get<std::string>(), v["x25519"].get<std::string>(),
                             v["epoch"].get<std::uint64_t>()};
  }
  return pins;
}

// Splits the friends setting at commas, semicolons and line breaks, then each item into a handle
// and an optional code. "@Their-Claw CODE, @other" gives their-claw with CODE and other without a
// code. Items that are empty or whose handle is not valid are left out silently, and words after
// the code are ignored.
std::vector<ReefFriendItem> reef_friend_entries(std::string_view setting) {
  std::vector<ReefFriendItem> out;
  std::size_t start = 0;
  // With no separator left, end is the size and start becomes size + 1, which ends the loop. A
  // start equal to the size still gives one empty item, as after a trailing comma.
  while (start <= setting.size()) {
    const std::size_t end = std::min(setting.find_first_of(",;\n", start), setting.size());
    const std::string_view item = setting.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < item.size() && words.size() < 2) {
      while (i < item.size() && is_space(item[i])) ++i;
      const std::size_t from = i;
      while (i < item.size() && !is_space(item[i])) ++i;
      if (i > from) words.emplace_back(item.substr(from, i - from));
    }
    if (words.empty()) continue;
    // Drops every leading @. For a word of only @ signs find_first_not_of gives npos, and the min
    // turns that into the size, so substr returns an empty handle instead of throwing.
    std::string handle = words[0].substr(std::min(words[0].find_first_not_of('@'), words[0].size()));
    handle = ascii_lower(handle);
    if (!reef_handle_valid(handle)) continue;
    out.push_back({std::move(handle), words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt});
  }
  return out;
}

Task<OrderedJson> reef_load_state(ChannelsState& state, std::string connection_id) {
  // The job refers to this coroutine's own parameters, which live in its frame until the await
  // below has finished.
  auto load = [&state, &connection_id] { return load_connection_state(state.store, connection_id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  // A failed load and a state that is not an object look the same to callers, which can therefore
  // use contains and assign by name without a check.
  if (!loaded || !loaded->is_object()) co_return OrderedJson::object();
  co_return std::move(*loaded);
}

Task<Result<void>> reef_save_state(ChannelsState& state, std::string connection_id, OrderedJson json) {
  auto save = [&state, &connection_id, &json] { return save_connection_state(state.store, connection_id, json); };
  co_return co_await run_blocking_on(state.runtime(), std::move(save));
}

// Tries three cases in order: keys with an epoch are ready, keys without one are registered if a
// token is set, and otherwise the sign-in mail is requested. Nothing here waits for the user, so
// the step has to run again once the token is in the settings.
Task<Result<ReefIdentityOutcome>> reef_identity_step(ChannelsState& state, std::string connection_id,
                                                     ChannelSettings settings,
                                                     std::shared_ptr<ReefTimestamps> timestamps) {
  auto base = reef_relay_url(settings);
  if (!base) co_return std::move(base).error();
  auto handle = reef_handle(settings);
  if (!handle) co_return std::move(handle).error();
  // A store that cannot answer is not a missing identity: a registered one must never be
  // replaced because the Secret Service failed for a moment.
  auto read = [&state, &connection_id] {
    return read_channel_secret_checked(state.credentials(), connection_id, "_session");
  };
  auto secret = co_await run_blocking_on(state.runtime(), std::move(read));
  if (!secret) co_return std::move(secret).error();
  std::optional<ReefKeys> keys = *secret ? reef_keys(**secret) : std::nullopt;
  // Stored keys belong to one relay and one handle. Editing either setting is answered with an
  // error rather than with new keys, so the stored identity is not overwritten.
  if (keys && (keys->relay != *base || keys->handle != *handle))
    co_return fail(fmt::format("{} This connection already holds @{} on {}. Add a new connection for another handle.",
                               kReefBadIdentity, keys->handle, keys->relay));
  if (!keys) {
    auto made = reef_new_keys(*base, *handle);
    if (!made) co_return std::move(made).error();
    // Stored before the relay hears of them. If registration succeeds and the program then stops,
    // the next run still has the very keys the handle was registered with.
    if (auto stored = co_await store_keys(state, connection_id, *made); !stored) co_return std::move(stored).error();
    keys = std::move(*made);
  }
  ReefRelay relay{.keys = std::move(*keys), .base = *base, .timestamps = std::move(timestamps)};
  if (!relay.keys.epoch) {
    // Takes up the epoch noted by register_handle when storing the keys failed after a successful
    // registration, and repeats that store.
    if (auto epoch = noted_epoch(co_await reef_load_state(state, connection_id), relay.keys)) {
      relay.keys.epoch = epoch;
      if (auto stored = co_await store_keys(state, connection_id, relay.keys); !stored)
        co_return std::move(stored).error();
    }
  }
  if (relay.keys.epoch) co_return ReefIdentityOutcome(std::move(relay));
  if (auto token = secret_text(settings, "token")) {
    auto registered = co_await register_handle(state, connection_id, std::move(relay), *token);
    if (!registered) co_return std::move(registered).error();
    co_return ReefIdentityOutcome(std::move(*registered));
  }
  if (auto asked = co_await request_sign_in(state, connection_id, settings, relay); !asked)
    co_return std::move(asked).error();
  co_return ReefIdentityOutcome(ReefWaiting{});
}

Task<Result<void>> reef_connected_step(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                       ReefRelay relay) {
  // Published before any call to the relay, so the connection can be found by handle even when a
  // later part of this step fails.
  reef_handles(state).put(fmt::format("{}\n{}", relay.base, relay.keys.handle), connection_id);
  auto synced = co_await reef_sync_friends(state, connection_id, settings, relay);
  if (!synced) co_return std::move(synced).error();
  auto code = co_await reef_signed_call(relay, "POST", "/v1/friend-codes", std::nullopt, now_s(state));
  if (!code) co_return std::move(code).error();
  auto signing = reef_signing_public(relay.keys);
  if (!signing) co_return std::move(signing).error();
  std::string line = fmt::format("@{} · safety number {}", relay.keys.handle,
                                 reef_safety_number(*signing, reef_encryption_public(relay.keys)));
  // An answer without a code is not an error; the line is then shown without that part.
  if (code->is_object() && code->contains("code") && (*code)["code"].is_string())
    line += fmt::format(" · friend code {}", (*code)["code"].get<std::string>());
  if (*synced) line += fmt::format(" · {}", **synced);
  state.display.set(connection_id, std::nullopt, std::move(line));
  co_return ok();
}

Task<Result<std::optional<std::string>>> reef_sync_friends(ChannelsState& state, std::string connection_id,
                                                           ChannelSettings settings, ReefRelay relay) {
  // The state is loaded once here and written once near the end. An early return in between leaves
  // the stored state as it was.
  OrderedJson stored = co_await reef_load_state(state, connection_id);
  std::vector<std::string> requested;
  if (stored.contains("requested") && stored["requested"].is_array())
    for (const auto& r : stored["requested"])
      if (r.is_string()) requested.push_back(r.get<std::string>());

  for (const ReefFriendItem& item : reef_friend_entries(config_text(settings, "friends").value_or(""))) {
    // Handle and code are hashed together: a new code for the same handle gives a new marker and
    // sends another request, and the state keeps the hash instead of the code.
    const std::string marker = reef_sha256_hex(fmt::format("{}\n{}", item.handle, item.code.value_or("")));
    // Skips the own handle and what was already sent, including a repeated item in this same list,
    // because each success is added to requested at once.
    if (item.handle == relay.keys.handle ||
        std::find(requested.begin(), requested.end(), marker) != requested.end())
      continue;
    OrderedJson body = OrderedJson::object();
    body["to"] = item.handle;
    if (item.code) body["code"] = *item.code;
    auto sent = co_await reef_signed_call(relay, "POST", "/v1/friends/request", std::move(body), now_s(state));
    // Only a bad identity ends the sync here; another refusal is logged and, with no marker
    // recorded, tried again on the next run.
    if (sent) {
      requested.push_back(marker);
      append_app_log("Reef friend request sent");
    } else if (sent.error().message.starts_with(kReefBadIdentity)) {
      co_return std::move(sent).error();
    } else {
      append_app_log("Reef friend request refused");
    }
  }
  stored["requested"] = requested;

  auto listed = co_await reef_signed_call(relay, "GET", "/v1/friends", std::nullopt, now_s(state));
  if (!listed) co_return std::move(listed).error();
  // pins is built anew from the relay's list, with the old pins serving only for comparison. A
  // friend who is no longer listed loses the pin, and that is how removing and adding a friend
  // lets new keys be pinned.
  const ReefPins old_pins = reef_pins(stored);
  ReefPins pins;
  std::vector<std::string> changed;
  const OrderedJson friendships = listed->is_object() && listed->contains("friendships") &&
                                          (*listed)["friendships"].is_array()
                                      ? (*listed)["friendships"]
                                      : OrderedJson::array();
  for (const OrderedJson& f : friendships) {
    if (!f.is_object() || !f.contains("peer") || !f["peer"].is_string() ||
        !reef_handle_valid(f["peer"].get<std::string>()) || !f.contains("ed25519_pub") ||
        !key_text_ok(f["ed25519_pub"]) || !f.contains("x25519_pub") || !key_text_ok(f["x25519_pub"]) ||
        !f.contains("key_epoch") || !f["key_epoch"].is_number_unsigned())
      continue;
    const std::string peer = f["peer"].get<std::string>();
    const ReefPin seen{f["ed25519_pub"].get<std::string>(), f["x25519_pub"].get<std::string>(),
                       f["key_epoch"].get<std::uint64_t>()};
    const std::string status = f.contains("status") && f["status"].is_string() ? f["status"].get<std::string>() : "";
    if (status == "active") {
      auto old = old_pins.find(peer);
      // The comparison covers both keys and the epoch. With epoch 1 pinned and epoch 2 listed, the
      // old pin is kept and the peer is reported; the keys just seen are not taken.
      if (old != old_pins.end() && old->second != seen) {
        changed.push_back(peer);
        pins[peer] = old->second;
      } else {
        pins[peer] = seen;
      }
    } else if (status == "reapprove_required") {
      // Reported without a pin, so this peer's earlier keys drop out of the saved state.
      changed.push_back(peer);
    } else if (status == "pending") {
      const bool ours = f.contains("initiated_by") && f["initiated_by"].is_string() &&
                        f["initiated_by"].get<std::string>() == relay.keys.handle;
      if (ours) continue;
      OrderedJson body = OrderedJson::object();
      body["peer"] = peer;
      body["accept"] = true;
      // The answer repeats the epoch and keys from the list, so what is accepted is what gets
      // pinned below.
      body["expected_key_epoch"] = seen.epoch;
      body["expected_ed25519_pub"] = seen.ed25519;
      body["expected_x25519_pub"] = seen.x25519;
      auto answered = co_await reef_signed_call(relay, "POST", "/v1/friends/respond", std::move(body), now_s(state));
      if (!answered) co_return std::move(answered).error();
      // Pinned in this run only if the relay reports the friendship active; otherwise a later run
      // that finds it listed as active makes the pin.
      if (answered->is_object() && answered->contains("status") && (*answered)["status"] == "active") pins[peer] = seen;
    }
  }
  stored["changed"] = changed;
  stored["pins"] = pins_json(pins);
  if (auto saved = co_await reef_save_state(state, connection_id, std::move(stored)); !saved)
    co_return std::move(saved).error();
  if (changed.empty()) co_return std::optional<std::string>();
  std::string names;
  for (const auto& c : changed) names += (names.empty() ? "" : ", @") + c;
  co_return std::optional<std::string>(fmt::format(
      "Keys changed for @{}: remove and add the friend again after comparing safety numbers.", names));
}

}  // namespace qv::channels::reef
