/*
 * Keeps a Discord bot connected to the gateway, hands its direct messages to the message gate and
 * sends text through the REST API. run_discord checks the token, loads the saved session and opens
 * one socket after another; gateway_connection takes a socket from Hello through Resume or
 * Identify to its end. Direct messages run as separate turns: they pass the gate in order of
 * arrival but send their answers side by side. The session id, resume address and last sequence
 * sit behind a mutex that is released before anything is awaited, and are saved so that a later
 * run can resume.
 */
#include "app/channels/discord/discord.h"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/async/async_mutex.h"
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/connect.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/probes/cloud_probes.h"
#include "app/channels/registries.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"

namespace qv::channels::discord {

namespace {

using namespace std::chrono_literals;

// Discord's limit for the content of one message; discord_send splits longer text into pieces of
// this size.
constexpr std::size_t kPieceChars = 2000;
constexpr std::chrono::seconds kMeLimit{15};
constexpr std::chrono::seconds kGatewayLimit{30};
constexpr std::chrono::seconds kHelloLimit{15};
constexpr std::chrono::seconds kReadyLimit{30};
constexpr std::chrono::seconds kReopenPause{1};
constexpr std::chrono::seconds kResumePause{2};
// How many frames may be read after Resume or Identify before READY or RESUMED has to have come.
constexpr int kReadyFrames = 4;

// A frame without a usable op gives no value, which compares unequal to every op number tested
// below.
std::optional<std::uint64_t> op_of(const Json& frame) { return json_u64(json_member(frame, "op")); }

// The gateway state of one run, shared by the line loop, its heartbeats and its turns.
struct SharedState {
  Mutex mu;
  DiscordGatewayState gateway GUARDED_BY(mu);
};

// Copies the state out under the lock, so the slow write to the store happens after the lock is
// free.
OrderedJson snapshot(SharedState& shared) {
  MutexLock lock(shared.mu);
  return discord_state_json(shared.gateway);
}

// Written on the blocking pool: the store waits on the disk.
Task<void> save_state(ChannelsState& state, std::string connection_id, OrderedJson saved) {
  // The id and the JSON are captured by value because the write runs on another thread; only the
  // state is shared with it.
  auto write = [&state, connection_id, saved] { return save_connection_state(state.store, connection_id, saved); };
  auto written = co_await run_blocking_on(state.runtime(), std::move(write));
  if (!written) append_app_log(fmt::format("Discord channel state could not be saved: {}", written.error().message));
}

Task<void> save_shared(ChannelsState& state, const std::string& connection_id, SharedState& shared) {
  OrderedJson saved = snapshot(shared);
  co_await save_state(state, connection_id, std::move(saved));
}

// Clears the session in memory and in the store, so that a restart does not try to resume a
// session Discord has given up. The inner block releases the mutex before the save is awaited.
Task<void> forget_session(ChannelsState& state, const std::string& connection_id, SharedState& shared) {
  {
    MutexLock lock(shared.mu);
    discord_forget(shared.gateway);
  }
  co_await save_shared(state, connection_id, shared);
}

Task<void> pause(const TimeSource* time, std::chrono::milliseconds d) { co_await time->sleep(d); }

// One open gateway socket. Everything on it runs on the run's strand: the line loop, the
// heartbeat task and the writes of both.
struct GatewayLink {
  std::unique_ptr<ChannelSocket> ws;
  // The line loop and the heartbeat task both write to this socket; the lock keeps one frame from
  // starting while another is still being sent.
  AsyncMutex writes;
  // True from the sending of a timed beat until op 11 arrives.
  bool ack_pending = false;
  // Tells the heartbeat task to stop at its next wake-up, since nothing interrupts its sleep.
  bool over = false;
};

Task<Result<void>> send_frame(GatewayLink& link, const OrderedJson& frame) {
  // Held until the send has finished; it is an async lock, so waiting for it suspends the
  // coroutine and does not block the thread.
  auto guard = co_await link.writes.lock();
  auto sent = co_await ws_send_text(*link.ws, frame);
  co_return sent;
}

OrderedJson heartbeat_frame(SharedState& shared) {
  OrderedJson frame = OrderedJson::object();
  frame["op"] = 1;
  MutexLock lock(shared.mu);
  // The last sequence seen, or null before the first one, as the gateway expects. The same frame
  // serves the timed beats and the answer to a beat Discord asks for.
  frame["d"] = shared.gateway.seq ? OrderedJson(*shared.gateway.seq) : OrderedJson(nullptr);
  return frame;
}

// Beats every interval; a beat whose acknowledgement has not come closes the socket, which
// ends the line loop's read and reopens the gateway.
Task<void> heartbeat(std::shared_ptr<GatewayLink> link, std::shared_ptr<SharedState> shared,
                     const TimeSource* time, std::chrono::milliseconds interval) {
  try {
    for (;;) {
      co_await pause(time, interval);
      // The connection may have ended during the sleep. The task holds the link by shared pointer,
      // so it can still read the flag then.
      if (link->over) co_return;
      // With an interval of 45 seconds, a beat sent at 45 that is still unanswered at 90 ends the
      // connection.
      if (link->ack_pending) {
        append_app_log("Discord missed a heartbeat acknowledgement; reconnecting");
        link->over = true;
        co_await link->ws->close();
        co_return;
      }
      OrderedJson beat = heartbeat_frame(*shared);
      // Pending before the send: the acknowledgement can be read before the send resumes here.
      link->ack_pending = true;
      // A failed write closes the socket too, so the line loop's read ends and does not wait on a
      // dead connection.
      if (auto sent = co_await send_frame(*link, beat); !sent) {
        link->over = true;
        co_await link->ws->close();
        co_return;
      }
    }
  } catch (const std::exception& e) {
    // The task is detached, so nobody else would report the exception.
    append_app_log(fmt::format("Discord heartbeat stopped: {}", e.what()));
  }
}

// A direct message's turn, off the line loop. The companion's answer leaves through the
// reply dispatcher; what the gate answers at once (a pairing code, a command) is sent here.
Task<void> discord_turn(ChannelsState& state, ChannelConnection connection, std::string token,
                        http::HttpClientOptions options, std::shared_ptr<SharedState> shared, DiscordInbound inbound,
                        TurnLock::Place gate_place) {
  // The gate takes the messages one at a time, in the order they came, so each chat's turns
  // keep that order; the answers then go out side by side.
  std::optional<GateOutcome> gated;
  {
    // The place was taken by the line loop before this task started, so waiting here follows the
    // order of arrival and not the order in which tasks get to run. It is given up at the end of
    // the block, before any answer is sent.
    TurnLock::Held held = co_await gate_place.wait();
    gated = co_await handle_channel_message(state, connection, std::move(inbound.message));
  }
  GateOutcome& outcome = *gated;
  Result<void> handled = ok();
  // Three outcomes: an error, an answer to send now, or an empty value, which means there is
  // nothing to send from here and counts as handled.
  if (!outcome) {
    handled = Error(std::move(outcome).error());
  } else if (*outcome) {
    std::string target = (*outcome)->target, text = (*outcome)->text;
    handled = co_await discord_send(std::move(token), std::move(target), std::move(text), std::move(options));
  }
  if (!handled) {
    // The saved sequence stays before the message, so a resume after a restart brings it again.
    append_app_log(fmt::format("Discord channel turn failed: {}", handled.error().message));
    set_channel_status(state, connection.id, kMessageFailedStatus);
    co_return;
  }
  co_await save_shared(state, connection.id, *shared);
}

// The next frame as JSON within `limit`, skipping frames that are not text.
Task<Result<Json>> gateway_read(ChannelSocket& ws, std::chrono::milliseconds limit) {
  // One deadline covers the whole call, so a series of skipped frames cannot stretch the wait
  // beyond the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto message = co_await ws.read(deadline);
    if (!message) {
      // The kind of ending picks the text, and the text matters: a close that discord_close_text
      // words as a rejection makes the runner stop instead of trying again.
      switch (ws.last_end()) {
        case ChannelSocket::ReadEnd::timed_out: co_return fail("Discord gave the gateway no answer in time.");
        case ChannelSocket::ReadEnd::closed: co_return fail(discord_close_text(ws.close_frame()));
        default: co_return fail(fmt::format("Discord gateway error: {}", message.error().message));
      }
    }
    if (!message->text) continue;
    Json frame = parse_json_or_discarded(message->data);
    if (frame.is_discarded()) co_return fail("Discord sent a gateway frame Quonvelli could not read.");
    co_return frame;
  }
}

// Frames without a number in "s" leave the stored sequence as it is, so a heartbeat
// acknowledgement does not wipe it.
void take_seq(SharedState& shared, const Json& frame) {
  if (auto s = json_u64(json_member(frame, "s"))) {
    MutexLock lock(shared.mu);
    shared.gateway.seq = *s;
  }
}

// An address that already has a "?" gets "&" before the added part. JSON encoding is asked for
// because the readers here skip frames that are not text.
std::string with_query(std::string url) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + "v=10&encoding=json";
}

// Values that stay the same for all sockets of one run. The pass and the gateway are references
// into run_discord's call, so this must not outlive it; the shared state is a shared pointer
// because turns can still be running when the run ends.
struct RunValues {
  TransportPass& pass;
  const DiscordGateway& gateway;
  std::string token;
  std::string bot_user;
  std::shared_ptr<SharedState> shared;

  ChannelsState& state() { return pass.state; }
  const std::string& id() { return pass.connection.id; }
};

// Empty when there is no session to resume, in which case the caller has to identify.
std::optional<OrderedJson> resume_of(RunValues& run) {
  MutexLock lock(run.shared->mu);
  return discord_resume_frame(run.shared->gateway, run.token);
}

// Steps from Hello to the socket's end: success reopens the gateway, an error ends the run.
Task<Result<void>> gateway_connection(RunValues& run, std::shared_ptr<GatewayLink> link) {
  auto hello = co_await gateway_read(*link->ws, kHelloLimit);
  if (!hello) co_return Error(std::move(hello).error());
  // Op 10 is Hello, which must come first because it carries the heartbeat interval.
  if (op_of(*hello) != 10u) co_return fail("Discord did not start the gateway stream.");
  const auto interval = discord_heartbeat_interval(*hello);

  // Records whether the last handshake frame sent was a Resume; the answer to an op 9 below
  // depends on it.
  bool resumed = false;
  // If the Resume cannot be sent, the session is forgotten and the Identify below is tried on the
  // same socket.
  if (auto resume = resume_of(run)) {
    if (co_await send_frame(*link, *resume)) resumed = true;
    else co_await forget_session(run.state(), run.id(), *run.shared);
  }
  const OrderedJson identify = discord_identify_frame(run.token);
  if (!resumed)
    if (auto sent = co_await send_frame(*link, identify); !sent) co_return sent;

  Json up;
  for (int frames = 1;; ++frames) {
    // Frames of other kinds and refused sessions count as well, so a gateway that keeps answering
    // op 9 cannot hold the loop: after four frames without success the fifth round fails.
    if (frames > kReadyFrames) co_return fail("Discord would not accept this bot on the gateway.");
    auto frame = co_await gateway_read(*link->ws, kReadyLimit);
    if (!frame) co_return Error(std::move(frame).error());
    take_seq(*run.shared, *frame);
    const auto op = op_of(*frame);
    const auto t = optional_string_member(*frame, "t");
    // READY answers an Identify and RESUMED answers a Resume; both mean the session is running.
    if (op == 0u && (t == "READY" || t == "RESUMED")) {
      up = std::move(*frame);
      break;
    }
    if (op != 9u) continue;
    // Op 9 says the session is invalid, and "d" being true says it may still be resumed. That only
    // matters if a Resume was what Discord refused; after an Identify there is nothing worth
    // keeping.
    const bool may_resume = json_member(*frame, "d") == true && resumed;
    if (may_resume) {
      bool forget = false;
      {
        MutexLock lock(run.shared->mu);
        // The first and second refusals leave the session in place for another try; the third
        // forgets it. resume_of then gives nothing and control falls through to the Identify.
        forget = ++run.shared->gateway.resume_attempts >= 3;
      }
      if (forget) co_await forget_session(run.state(), run.id(), *run.shared);
      if (auto resume = resume_of(run)) {
        co_await pause(run.state().services.time, kResumePause);
        // The flag stays true on this path, so another op 9 is again read as the answer to a
        // Resume.
        if (co_await send_frame(*link, *resume)) continue;
        co_await forget_session(run.state(), run.id(), *run.shared);
      }
    } else {
      co_await forget_session(run.state(), run.id(), *run.shared);
    }
    // Whatever led here, the session has been forgotten, and a new one is asked for on the same
    // socket.
    resumed = false;
    if (auto sent = co_await send_frame(*link, identify); !sent) co_return sent;
  }
  {
    MutexLock lock(run.shared->mu);
    // Also sets the count of refused resumes back to 0. RESUMED need not name a session; members
    // it lacks keep their stored values.
    discord_take_session(run.shared->gateway, up);
  }
  // Saved as soon as the session is known, so a restart before the first message can resume it.
  co_await save_shared(run.state(), run.id(), *run.shared);
  mark_connected(run.state(), run.id());
  append_app_log(fmt::format("Discord connected as {}", run.bot_user));

  // The first beat goes out one whole interval after READY.
  asio::co_spawn(co_await asio::this_coro::executor,
                 heartbeat(link, run.shared, run.state().services.time, interval), asio::detached);
  // Marks the link as over on every way out, including an exception, so the heartbeat task stops
  // at its next wake-up.
  struct Over {
    GatewayLink& link;
    ~Over() { link.over = true; }
  } over{*link};

  // The runtime of the pass comes first; the one of the channel state stands in when the pass has
  // none.
  AsyncRuntime* runtime = run.pass.context.runtime ? run.pass.context.runtime : run.state().runtime();
  const auto gate_line = std::make_shared<TurnLock>();
  for (;;) {
    // No deadline is needed here, since a quiet gateway is normal. A dead one is noticed by the
    // heartbeat task, which closes the socket and so ends this read.
    auto message = co_await link->ws->read(std::chrono::steady_clock::time_point::max());
    if (!message) {
      if (link->ws->last_end() == ChannelSocket::ReadEnd::closed && link->ws->close_frame()) {
        const std::string text = discord_close_text(link->ws->close_frame());
        // A rejected token or configuration would be rejected again, so it ends the run with an
        // error. Other endings return success, and the caller opens the next socket.
        if (text.starts_with(kDiscordRejected)) co_return fail(text);
      }
      co_return ok();
    }
    if (!message->text) continue;
    const Json frame = parse_json_or_discarded(message->data);
    if (frame.is_discarded()) continue;
    take_seq(*run.shared, frame);
    const auto op = op_of(frame);
    if (op == 0u) {
      // Other events have served their purpose once their sequence has been taken.
      if (optional_string_member(frame, "t") != "MESSAGE_CREATE") continue;
      auto inbound = discord_inbound(frame, run.bot_user);
      // A resume replays what the gateway thinks was missed, in this pass or after a reconnect.
      if (inbound && !admit_runner_id(run.pass.context, inbound->message_id)) continue;
      // Only a handled direct message moves the saved sequence: one skipped after a failed
      // turn must not carry it past that message.
      if (!inbound) continue;
      // join is called here, in the line loop, so places in the gate are handed out in the order
      // the frames were read. The turn gets copies of what it needs, apart from the channel state,
      // because it can outlast this socket.
      runtime->spawn(discord_turn(run.state(), run.pass.connection, run.token, run.gateway.options, run.shared,
                                  std::move(*inbound), gate_line->join()),
                     std::string("Discord channel turn"));
    } else if (op == 1u) {
      // Discord may ask for a beat at any time. It is answered at once and leaves ack_pending
      // alone, so the timed beats keep their own count.
      OrderedJson beat = heartbeat_frame(*run.shared);
      if (!co_await send_frame(*link, beat)) co_return ok();
    } else if (op == 7u) {
      // Op 7 asks for a reconnect. The session is kept, so the next socket tries to resume it.
      co_return ok();
    } else if (op == 9u) {
      // The session is dropped unless Discord says it can be resumed; either way this socket is
      // finished.
      if (json_member(frame, "d") != true) co_await forget_session(run.state(), run.id(), *run.shared);
      co_return ok();
    } else if (op == 11u) {
      // Op 11 acknowledges a beat; without this reset the next timed beat would close the socket.
      link->ack_pending = false;
    }
  }
}

// A connection that is no longer listed counts as disabled. If the list itself cannot be read the
// answer is true, so trouble with the store does not end a working channel.
Task<bool> still_enabled(ChannelsState& state, std::string id) {
  auto read = [&state, id]() -> std::optional<bool> {
    auto listed = list_channel_connections(state);
    if (!listed) return std::nullopt;
    auto connection = take_connection_by_id(*listed, id);
    return connection && connection->enabled;
  };
  auto enabled = co_await run_blocking_on(state.runtime(), std::move(read));
  co_return enabled.value_or(true);
}

}  // namespace

// Missing values are written as null. The count of refused resumes is left out, so a restart
// begins again at 0.
OrderedJson discord_state_json(const DiscordGatewayState& state) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = state.session_id ? OrderedJson(*state.session_id) : OrderedJson(nullptr);
  out["resume_url"] = state.resume_url ? OrderedJson(*state.resume_url) : OrderedJson(nullptr);
  out["seq"] = state.seq ? OrderedJson(*state.seq) : OrderedJson(nullptr);
  return out;
}

// Members are read one by one, and one that is missing or of the wrong type stays empty. A partly
// readable record therefore loads without an error, and discord_resume_frame later finds it
// incomplete.
DiscordGatewayState discord_state_from(const OrderedJson& stored) {
  DiscordGatewayState state;
  if (!stored.is_object()) return state;
  if (auto it = stored.find("session_id"); it != stored.end() && it->is_string()) state.session_id = it->get<std::string>();
  if (auto it = stored.find("resume_url"); it != stored.end() && it->is_string()) state.resume_url = it->get<std::string>();
  if (auto it = stored.find("seq");
      it != stored.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
    state.seq = it->get<std::uint64_t>();
  return state;
}

// Overwrites only what the frame carries, which lets the same function take both READY and
// RESUMED.
void discord_take_session(DiscordGatewayState& state, const Json& ready) {
  const Json& d = json_member(ready, "d");
  if (auto id = optional_string_member(d, "session_id")) state.session_id = *id;
  if (auto url = optional_string_member(d, "resume_gateway_url")) state.resume_url = *url;
  if (auto s = json_u64(json_member(ready, "s"))) state.seq = *s;
  state.resume_attempts = 0;
}

// Replaces the whole state, including the count of refused resumes, so the next session starts
// with fresh tries.
void discord_forget(DiscordGatewayState& state) { state = DiscordGatewayState{}; }

std::optional<OrderedJson> discord_resume_frame(const DiscordGatewayState& state, std::string_view token) {
  // A Resume needs the id, the sequence and the address together. run_discord relies on this: when
  // a frame can be built, it reads the address without testing it again.
  if (state.resume_attempts > 2 || !state.session_id || !state.seq || !state.resume_url) return std::nullopt;
  OrderedJson d = OrderedJson::object();
  d["token"] = std::string(token);
  d["session_id"] = *state.session_id;
  d["seq"] = *state.seq;
  OrderedJson frame = OrderedJson::object();
  frame["op"] = 6;
  frame["d"] = std::move(d);
  return frame;
}

OrderedJson discord_identify_frame(std::string_view token) {
  OrderedJson properties = OrderedJson::object();
  properties["os"] = "windows";
  properties["browser"] = "quonvelli";
  properties["device"] = "quonvelli";
  OrderedJson d = OrderedJson::object();
  d["token"] = std::string(token);
  d["intents"] = 36864;
  d["properties"] = std::move(properties);
  OrderedJson frame = OrderedJson::object();
  frame["op"] = 2;
  frame["d"] = std::move(d);
  return frame;
}

// A Hello without a usable interval gives 45 seconds. Others are held between 1 second and 5
// minutes: 200 becomes 1000 and 600000 becomes 300000, so a value of 0 cannot make the heartbeat
// task spin.
std::chrono::milliseconds discord_heartbeat_interval(const Json& hello) {
  const Json* value = nullptr;
  try {
    // at throws when part of the path is missing, and the catch turns that into the default.
    value = &hello.at(Json::json_pointer("/d/heartbeat_interval"));
  } catch (const std::exception&) {
    return 45000ms;
  }
  auto ms = json_u64(*value);
  if (!ms) return 45000ms;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 1000, 300000));
}

// The opening words steer the runner. Code 4004 and codes 4010 to 4014 give a text starting with
// kDiscordRejected, which discord_frame stops on; other codes give a text that does not stop it. A
// close with 4014 and the reason "x" contains "(4014: x)", and without a reason "(4014)".
std::string discord_close_text(const std::optional<ChannelSocket::CloseFrame>& close) {
  if (!close) return "Discord closed the gateway connection.";
  if (close->code == 4004) return fmt::format("{} token.", kDiscordRejected);
  if (close->code >= 4010 && close->code <= 4014) {
    const std::string reason = trim(close->reason);
    return fmt::format("{} configuration ({}{}). Check the bot in the Discord Developer Portal, then reconnect.",
                       kDiscordRejected, close->code, reason.empty() ? std::string() : ": " + reason);
  }
  return fmt::format("Discord closed the gateway connection ({}).", close->code);
}

Result<std::string> discord_messages_path(std::string_view channel_id) {
  // The id becomes part of a request path, where a slash or question mark would change which
  // address is called. The empty case needs its own test because all_of is true for an empty
  // range.
  const bool digits = !channel_id.empty() &&
                      std::all_of(channel_id.begin(), channel_id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return fail("Discord sent a channel identifier Quonvelli cannot use.");
  return fmt::format("/channels/{}/messages", channel_id);
}

std::optional<DiscordInbound> discord_inbound(const Json& frame, std::string_view bot_user) {
  const Json& d = json_member(frame, "d");
  if (!d.is_object()) return std::nullopt;
  // A guild id marks a message from a server; only direct messages are taken.
  if (!json_member(d, "guild_id").is_null()) return std::nullopt;
  const Json& author = json_member(d, "author");
  if (!author.is_object() || json_member(author, "bot") == true) return std::nullopt;
  auto author_id = optional_string_member(author, "id");
  // The bot's own messages come back through the gateway as well and must not be answered.
  if (!author_id || *author_id == bot_user) return std::nullopt;
  auto content = optional_string_member(d, "content");
  if (!content || trim(*content).empty()) return std::nullopt;
  // The display name is preferred, then the user name, and the id is left when there is neither.
  std::string name = *author_id;
  if (auto global = optional_string_member(author, "global_name"); global && !trim(*global).empty()) name = *global;
  else if (auto username = optional_string_member(author, "username")) name = *username;
  auto channel = optional_string_member(d, "channel_id");
  if (!channel) return std::nullopt;
  DiscordInbound out;
  // Without an id the channel and content stand in, so a replay still finds its reply.
  out.message_id = optional_string_member(d, "id").value_or(*channel + ":" + *content);
  out.message.sender_id = *author_id;
  out.message.sender_name = std::move(name);
  out.message.chat_key = *channel;
  out.message.text = trim(*content);
  return out;
}

// Sends the pieces in order and stops at the first refusal, so the earlier pieces may already have
// been delivered when an error is returned.
Task<SendResult> discord_send(std::string token, std::string channel_id, std::string text,
                              http::HttpClientOptions options) {
  auto path = discord_messages_path(channel_id);
  if (!path) co_return std::move(path).error();
  for (ReplyPiece& piece : reply_pieces(text, kPieceChars)) {
    Json body = Json::object();
    body["content"] = std::move(piece.text);
    // Made anew for each piece because the call takes them by move, while the path itself is
    // needed again for the next piece.
    std::string method = "POST", at = *path;
    auto sent = co_await discord_request_with_body(std::move(method), std::move(at), token, kGatewayLimit, options,
                                                   std::move(body));
    if (!sent) {
      const DiscordError& refused = sent.error();
      // A 401 concerns the token and not this text, so it is marked as not refused for good; for
      // the rest the status is left to decide.
      co_return piece.failed(SendError(Error(refused.message), refused.status,
                                       refused.status == 401 ? std::optional<bool>(false) : std::nullopt));
    }
  }
  co_return SendResult();
}

Task<Result<void>> run_discord(TransportPass& pass, DiscordGateway gateway) {
  ChannelsState& state = pass.state;
  const auto secret = secret_text(pass.settings, "token");
  // A missing or blank token is no failure: the pass is finished and the status asks for setup.
  if (!secret || trim(*secret).empty()) {
    set_channel_status(state, pass.connection.id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  RunValues run{pass, gateway, trim(*secret), {}, std::make_shared<SharedState>()};
  std::string get = "GET", me_path = "/users/@me";
  // Tests the token before a socket is opened and fetches the bot's own id, which discord_inbound
  // needs to leave out the bot's own messages.
  auto me = co_await discord_request(std::move(get), std::move(me_path), run.token, kMeLimit, gateway.options);
  if (!me) co_return Error(std::move(me).error());
  auto bot_user = optional_string_member(*me, "id");
  if (!bot_user) co_return fail("Discord did not return the bot account details.");
  run.bot_user = *bot_user;

  auto load = [&state, id = pass.connection.id] { return load_connection_state(state.store, id); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(load));
  {
    MutexLock lock(run.shared->mu);
    // When nothing could be loaded the state is empty, and the first socket identifies instead of
    // resuming.
    run.shared->gateway = stored ? discord_state_from(*stored) : DiscordGatewayState{};
  }

  for (;;) {
    // Read again before every socket, so a channel that was switched off ends cleanly here instead
    // of reconnecting.
    const bool enabled = co_await still_enabled(state, pass.connection.id);
    if (!enabled) co_return ok();
    std::string address;
    // resume_of has released the lock by the time it is taken here, and its having a value
    // guarantees that resume_url is set.
    if (resume_of(run)) {
      MutexLock lock(run.shared->mu);
      address = *run.shared->gateway.resume_url;
    } else {
      std::string method = "GET", path = "/gateway/bot";
      auto found = co_await discord_request(std::move(method), std::move(path), run.token, kGatewayLimit, gateway.options);
      auto url = found ? optional_string_member(*found, "url") : std::nullopt;
      address = url && url->size() >= 6 && url->starts_with("wss://") ? *url : gateway.fallback_url;
    }
    std::string url = with_query(std::move(address));
    auto socket = co_await ws_connect(std::move(url), kGatewayLimit);
    if (!socket) co_return Error(std::move(socket).error());
    auto link = std::make_shared<GatewayLink>();
    link->ws = std::move(*socket);
    auto ended = co_await gateway_connection(run, link);
    link->over = true;
    if (!ended) co_return ended;
    // Keeps a gateway that ends its connections right away from being called in a tight loop.
    co_await pause(state.services.time, kReopenPause);
  }
}

RunnerFrame discord_frame() {
  return RunnerFrame{.failure_log = "Discord channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kDiscordRejected}},
                     .after_clean = AfterCleanRun::again_from_two};
}

namespace {

class DiscordTraits final : public ChannelTraits {
 public:
  // The chat key is the channel id and serves as the target unchanged; what can fail here is a
  // missing token. The form of the id is tested later, in discord_messages_path.
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return chat_key;
  }
  bool shows_typing() const override { return true; }
  // Applies the same digits rule as discord_messages_path, and tests the id before the token, so a
  // bad id is what gets reported when both are wrong.
  Result<void> typing_check(const ChannelSettings& settings, const std::string& chat_key) const override {
    const bool digits = !chat_key.empty() && std::all_of(chat_key.begin(), chat_key.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return fail("Discord channel ID must contain only digits.");
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return ok();
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> discord_traits() { return std::make_shared<DiscordTraits>(); }

namespace {

// Sends text apart from a gateway run: it needs just the token from the settings and the HTTP
// options it was built with, so no open socket is required.
class DiscordSender final : public ChannelSender {
 public:
  explicit DiscordSender(http::HttpClientOptions options) : options_(std::move(options)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    auto token = required_secret(settings, "token");
    if (!token) co_return std::move(token).error();
    // Trimmed as in run_discord, so a token pasted with spaces around it works in both places.
    std::string bot = trim(*token);
    co_return co_await discord_send(std::move(bot), std::move(target), std::move(text), options_);
  }

 private:
  http::HttpClientOptions options_;
};

}  // namespace

Result<void> add_discord_channel(ChannelsState& state, DiscordGateway gateway) {
  // Traits, runner and sender are entered in this order, and the first failure is returned at
  // once; what was entered before it stays.
  if (auto r = state.traits.add("discord", discord_traits()); !r) return r;
  // Captures the gateway by value because the runner is called long after this function has
  // returned.
  TransportRun run = [gateway](TransportPass& pass) { return run_discord(pass, gateway); };
  if (auto r = state.runner_catalogue.add("discord", framed_runner(discord_frame(), std::move(run))); !r) return r;
  return state.senders.add("discord", std::make_shared<DiscordSender>(gateway.options));
}

}  // namespace qv::channels::discord
