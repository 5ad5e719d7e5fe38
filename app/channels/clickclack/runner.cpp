/*
 * Keeps one ClickClack connection running and delivers outgoing texts for it. An attempt settles
 * the credentials, checks the bot, picks the workspace, works through the event log from the saved
 * cursor, and then follows the realtime socket from where the log ended. Both stages pass events
 * to clickclack_handle_event and move the cursor only after it succeeds, so a failed event is read
 * again by the next attempt. The attempt also publishes its session, through which
 * clickclack_deliver finds the server and token of a setup-code connection.
 */
#include "app/channels/clickclack/runner.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/channels/clickclack/clickclack.h"
#include "app/channels/clickclack/messages.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/runner/websocket.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/http/url.h"
#include "app/platform/sha256.h"

namespace qv::channels::clickclack {

namespace {

using namespace std::chrono_literals;

// Time between pings, and so the longest single wait for a frame.
constexpr auto kTick = 30s;
// Longest silence allowed, tested only at a tick. With the last frame at 0 s, the ticks at 30 s
// and 60 s pass and the one at 90 s ends the attempt.
constexpr auto kSilence = 75s;

// What an attempt logs in with. A pasted token leaves both optional members empty; they belong to
// setup-code connections.
struct Credentials {
  std::string token;
  std::string base;
  std::optional<std::string> setup_hash;
  std::optional<std::string> claimed_workspace;
};

// A failed read and a state that is no object both come back as an empty object, so callers see
// them as nothing stored.
Task<OrderedJson> load_state(ChannelsState& state, std::string connection_id) {
  auto load = [&state, &connection_id] { return load_connection_state(state.store, connection_id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!loaded || !loaded->is_object()) co_return OrderedJson::object();
  co_return std::move(*loaded);
}

// Unlike text_member in messages.cpp, this returns an empty string as a value; a null cursor reads
// as none.
std::optional<std::string> string_member(const OrderedJson& object, const char* name) {
  if (!object.contains(name) || !object[name].is_string()) return std::nullopt;
  return object[name].get<std::string>();
}

// A pasted token wins over a setup code. For a code, the stored hash decides: the same hash reuses
// the kept session, while a different one means a new code was entered and is claimed. A failed
// claim ends the attempt.
Task<Result<Credentials>> settle_credentials(ChannelsState& state, const TransportPass& pass) {
  if (auto token = secret_text(pass.settings, "token")) {
    auto base = clickclack_base_url(pass.settings);
    if (!base) co_return std::move(base).error();
    co_return Credentials{.token = *token, .base = *base, .setup_hash = std::nullopt, .claimed_workspace = std::nullopt};
  }
  auto setup = clickclack_claim_setup_code(pass.settings);
  if (!setup) co_return std::move(setup).error();
  if (!*setup) co_return fail("Enter the Bot token or a Setup code.");
  // The state holds only this hash, which is enough to recognise the code later without storing
  // it.
  const std::string hash = platform::sha256_hex((*setup)->code);
  const std::string id = pass.connection.id;
  OrderedJson stored = co_await load_state(state, id);
  auto read = [&state, &id] { return read_channel_secret(state.credentials(), id, "_session"); };
  const auto session = co_await run_blocking_on(state.runtime(), std::move(read));
  const bool claimed = string_member(stored, "code") == hash;
  // A claim whose state was never written still left its token: the code cannot be claimed
  // twice, so that token is the only way back in.
  const bool half_written = !stored.contains("code") && session.has_value();
  if (claimed || half_written) {
    // The state says the code was used but its token is gone. The message begins with
    // kClickClackBadCode, which clickclack_frame tests for.
    if (!session)
      co_return fail(fmt::format("{} It was already claimed: create a new one in ClickClack.", kClickClackBadCode));
    // A half-written claim may have stored no api_base, so the server named by the setup stands
    // in.
    Credentials out{.token = *session, .base = string_member(stored, "api_base").value_or((*setup)->url),
                    .setup_hash = hash, .claimed_workspace = string_member(stored, "claimed_workspace")};
    co_return out;
  }
  auto claim = co_await clickclack_claim(state, id, **setup);
  if (!claim) co_return std::move(claim).error();
  co_return Credentials{.token = claim->token, .base = claim->api_base, .setup_hash = hash,
                        .claimed_workspace = claim->workspace};
}

// The moving state of one attempt. It borrows the channel state and the transport pass, so it must
// not outlive either.
struct Pass {
  ChannelsState& state;
  const TransportPass& transport;
  Credentials credentials;
  std::string workspace;
  std::optional<std::string> cursor;
  std::vector<std::string> seen;

  // A failed write ends nothing: at worst an event is read again and the seen list and the
  // outbox keep it from being answered twice.
  Task<void> save() {
    const std::string id = transport.connection.id;
    auto write = [this, &id] {
      // The state is read again and only these members replaced, so others, such as the api_base
      // and claimed_workspace that settle_credentials looks up, survive the write.
      auto loaded = load_connection_state(state.store, id);
      OrderedJson json = loaded && loaded->is_object() ? *loaded : OrderedJson::object();
      json["workspace"] = workspace;
      json["cursor"] = cursor ? OrderedJson(*cursor) : OrderedJson(nullptr);
      json["seen"] = seen;
      // This also completes a half-written claim: the next attempt finds the hash and takes the
      // claimed path.
      if (credentials.setup_hash) json["code"] = *credentials.setup_hash;
      if (auto saved = save_connection_state(state.store, id, json); !saved)
        append_app_log(fmt::format("ClickClack channel state could not be saved: {}", saved.error().message));
    };
    co_await run_blocking_on(state.runtime(), std::move(write));
  }

  Task<Result<OrderedJson>> get(std::string path) {
    co_return co_await clickclack_request(credentials.base, std::move(path), credentials.token, "GET", std::nullopt);
  }
};

// A control character such as a line break in the token would corrupt the Authorization header, so
// the token is checked before the socket is opened.
bool header_safe(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Runs until something fails: the socket loop has no successful exit, so each return carries an
// error.
Task<Result<void>> attempt(TransportPass& transport) {
  ChannelsState& state = transport.state;
  auto credentials = co_await settle_credentials(state, transport);
  if (!credentials) co_return std::move(credentials).error();
  auto bot = co_await clickclack_me(credentials->base, credentials->token);
  if (!bot) co_return std::move(bot).error();
  // Published only after clickclack_me accepted the token. The key is computed from the settings,
  // so clickclack_deliver reaches the same entry from its own copy of them.
  clickclack_sessions(state).put(clickclack_setup(transport.settings), credentials->base, credentials->token);
  auto setting = config_text(transport.settings, "workspace");
  // The workspace in the settings takes precedence over the one that came with the claim.
  if (!setting) setting = credentials->claimed_workspace;
  auto workspace = co_await clickclack_workspace(credentials->base, credentials->token, setting);
  if (!workspace) co_return std::move(workspace).error();

  Pass pass{state, transport, std::move(*credentials), std::move(*workspace), std::nullopt, {}};
  const OrderedJson stored = co_await load_state(state, transport.connection.id);
  // The cursor and seen list belong to one workspace; after a switch to another they are ignored
  // and later overwritten.
  const bool followed = string_member(stored, "workspace") == pass.workspace;
  if (followed) {
    pass.cursor = string_member(stored, "cursor");
    if (stored.contains("seen") && stored["seen"].is_array())
      for (const auto& s : stored["seen"])
        if (s.is_string()) pass.seen.push_back(s.get<std::string>());
  }
  // Only a workspace followed for the first time starts at the tail: one whose log had no
  // cursor then reads from the start, so an event that failed before any cursor is kept.
  if (!pass.cursor && !followed) {
    auto tail = co_await pass.get(clickclack_events_path(pass.workspace, std::nullopt, true));
    if (!tail) co_return std::move(tail).error();
    // Without a tail_cursor, the last event in the answer that has a cursor marks the tail.
    if (auto at = string_member(*tail, "tail_cursor")) {
      pass.cursor = at;
    } else if (tail->contains("events") && (*tail)["events"].is_array()) {
      for (const auto& e : (*tail)["events"])
        if (e.is_object() && string_member(e, "cursor")) pass.cursor = string_member(e, "cursor");
    }
    // Saved even when no cursor was found, so the next attempt sees the workspace as followed and
    // reads its log from the start.
    co_await pass.save();
  }

  // The context refers to pass.seen itself, so ids marked while handling an event are in the next
  // save.
  ClickClackContext context{state, transport.connection, pass.credentials.base, pass.credentials.token, *bot,
                            config_flag(transport.settings, "every_message", false), pass.seen};
  // Catches up page by page until a page comes back empty; only then is the socket opened.
  for (;;) {
    auto page = co_await pass.get(clickclack_events_path(pass.workspace, pass.cursor, false));
    if (!page) co_return std::move(page).error();
    const OrderedJson events = page->is_object() && page->contains("events") && (*page)["events"].is_array()
                                   ? (*page)["events"]
                                   : OrderedJson::array();
    if (events.empty()) break;
    for (const OrderedJson& event : events) {
      const auto at = event.is_object() ? string_member(event, "cursor") : std::nullopt;
      // An event without a cursor, or with the one just used, would make the loop ask for the same
      // page forever.
      if (!at || at == pass.cursor) co_return fail("ClickClack's event log did not advance.");
      if (auto handled = co_await clickclack_handle_event(context, event); !handled) co_return handled;
      // If the third event of a page fails, the saved cursor is that of the second, so the next
      // attempt resumes at the third.
      pass.cursor = at;
      co_await pass.save();
    }
  }

  const std::string url = clickclack_socket_url(pass.credentials.base, pass.workspace, pass.cursor);
  // clickclack_socket_url leaves a base with any other scheme unchanged, and it is refused here.
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) co_return fail("This ClickClack address is not valid.");
  if (!header_safe(pass.credentials.token))
    co_return fail(fmt::format("{} The token has invalid characters.", kClickClackBadToken));
  auto declined = std::make_shared<int>(0);
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + pass.credentials.token}};
  auto opened = co_await ChannelSocket::connect(url, std::chrono::milliseconds(30'000), std::move(headers), declined);
  if (!opened) {
    // The 401 message must begin with kClickClackBadToken to meet the stop test; other refusals
    // get a general message that does not.
    if (*declined == 401) co_return fail(fmt::format("{} Create a new token in ClickClack.", kClickClackBadToken));
    co_return fail("Could not open the ClickClack realtime stream.");
  }
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));
  SocketInbox inbox(socket, co_await asio::this_coro::executor);
  mark_connected(state, transport.connection.id);
  append_app_log("ClickClack connected");

  auto last_frame = channel_steady(state);
  auto next_tick = last_frame;  // the first tick comes at once
  for (;;) {
    // A ping or pong counts as a frame too.
    if (inbox.control_arrived()) last_frame = channel_steady(state);
    const auto now = channel_steady(state);
    if (now >= next_tick) {
      if (now - last_frame > kSilence) co_return fail("The ClickClack realtime stream stopped answering.");
      if (auto pinged = co_await socket->send_ping(); !pinged) co_return pinged;
      next_tick = now + kTick;
      continue;
    }
    // The wait ends at the next tick at the latest, so pings go out on a quiet stream. An empty
    // result leads back to the checks above.
    auto incoming = co_await inbox.next(state, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now));
    if (!incoming) continue;
    if (!*incoming) {
      if (socket->last_end() == ChannelSocket::ReadEnd::closed) co_return fail("ClickClack closed the realtime stream.");
      co_return fail(fmt::format("ClickClack stream error: {}", incoming->error().message));
    }
    last_frame = channel_steady(state);
    // Other frames have already counted as a sign of life but carry no event.
    if (!(*incoming)->text) continue;
    OrderedJson event = parse_ordered_json_or_discarded((*incoming)->data);
    if (event.is_discarded()) continue;
    // Read before the event is moved into the handler.
    const auto at = event.is_object() ? string_member(event, "cursor") : std::nullopt;
    if (auto handled = co_await clickclack_handle_event(context, std::move(event)); !handled) co_return handled;
    // An event without a cursor is still handled but leaves the position as it was; the save below
    // then still keeps the seen list.
    if (at) pass.cursor = at;
    co_await pass.save();
  }
}

}  // namespace

// Workspace "w1" with cursor "c9" gives
// "/api/realtime/events?workspace_id=w1&after_cursor=c9&limit=100". With tail set, include_tail
// replaces the limit. Both values are percent-encoded, so characters such as '&' cannot break the
// query.
std::string clickclack_events_path(std::string_view workspace, const std::optional<std::string>& cursor, bool tail) {
  std::string path = fmt::format("/api/realtime/events?workspace_id={}", http::percent_encode(workspace));
  if (cursor) path += fmt::format("&after_cursor={}", http::percent_encode(*cursor));
  path += tail ? "&include_tail=true" : "&limit=100";
  return path;
}

// Swaps http for ws and https for wss, keeping the host and any path of the base. The cursor asks
// the stream to go on after the last event handled.
std::string clickclack_socket_url(std::string_view base, std::string_view workspace,
                                  const std::optional<std::string>& cursor) {
  std::string socket_base(base);
  if (socket_base.starts_with("https://")) socket_base = "wss://" + socket_base.substr(8);
  else if (socket_base.starts_with("http://")) socket_base = "ws://" + socket_base.substr(7);
  std::string url = fmt::format("{}/api/realtime/ws?workspace_id={}", socket_base, http::percent_encode(workspace));
  if (cursor) url += fmt::format("&after_cursor={}", http::percent_encode(*cursor));
  return url;
}

Task<Result<void>> run_clickclack(TransportPass& pass) { co_return co_await attempt(pass); }

// The stop tests look at the start of the failure text, so an error meant to meet them must begin
// with one of the two constants, with any advice after it.
RunnerFrame clickclack_frame() {
  return RunnerFrame{.failure_log = "ClickClack channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kClickClackBadToken},
                                   {StopTest::Kind::starts_with, kClickClackBadCode}},
                     .long_run_reset = std::nullopt,
                     .after_clean = AfterCleanRun::again_from_two};
}

// Sends a text outside the event flow, so nothing is quoted and the outbox is not used here.
Task<SendResult> clickclack_deliver(ChannelsState& state, ChannelSettings settings, std::string chat,
                                    std::string text) {
  std::string base, token;
  if (auto pasted = secret_text(settings, "token")) {
    auto url = clickclack_base_url(settings);
    if (!url) co_return std::move(url).error();
    base = std::move(*url);
    token = *pasted;
  } else {
    // The entry exists only once an attempt has got past clickclack_me; until then the delivery
    // fails.
    auto session = clickclack_sessions(state).find(clickclack_setup(settings));
    if (!session) co_return fail("ClickClack is still connecting.");
    base = std::move(session->first);
    token = std::move(session->second);
  }
  // The nonce is drawn anew for each call, so sending the same text twice on purpose is not
  // mistaken for a repeat.
  co_return co_await clickclack_send(std::move(base), std::move(token), std::move(chat), std::move(text), std::nullopt,
                                     fmt::format("quon-{}", random_hex(8)));
}

// The runner is registered first; if that fails, no sender is added.
Result<void> add_clickclack_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("clickclack", framed_runner(clickclack_frame(), run_clickclack)); !r) return r;
  return state.senders.add("clickclack", std::make_shared<StateTextSender<&clickclack_deliver>>(state));
}

}  // namespace qv::channels::clickclack
