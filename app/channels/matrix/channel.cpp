/*
 * Runs a Matrix account's conversations: a session checks the account, loads or creates its sync
 * cursor, then long-polls and answers the text messages of direct rooms one after another. Replies
 * from the session and from the separate sender both go through matrix_send with the same
 * MatrixTransactions object, so a retry from either one finds the ids an earlier attempt left. The
 * cursor moves on only after its whole batch has been worked through, so an error that ends the
 * session leaves that batch to be fetched again.
 */
#include "app/channels/matrix/channel.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::matrix {

namespace {

constexpr std::string_view kNoCursor = "Matrix did not return a sync cursor.";
constexpr std::string_view kNoMembers = "Matrix did not describe this room's members.";

std::int64_t now_ms(const ChannelsState& state) {
  return state.services.unix_ms();
}

// Null `transactions`: the client counts on its own (it sends no message).
Result<MatrixClient> client_of(const ChannelSettings& settings, std::shared_ptr<MatrixTransactions> transactions = nullptr) {
  ASSIGN_OR_RETURN(std::string homeserver, matrix_homeserver(settings));
  ASSIGN_OR_RETURN(std::string token, required_secret(settings, "access_token"));
  MatrixClient client{std::move(homeserver), trim(token)};
  if (transactions) client.transactions = std::move(transactions);
  return client;
}

// The adapter's own rule, as its runner settles a reply: only a room that refused the
// account refuses for good.
SendError send_failure(const MatrixError& refused) {
  SendError failed(Error(refused.message), refused.status, refused.room_refused);
  // keep_unsent filed the remaining ids under the text from exactly this byte on, so a retry finds
  // them only if it resumes at this offset.
  failed.delivered_bytes = refused.delivered_bytes;
  return failed;
}

// A missing cursor and one of the wrong type both give none, and the session then ends, since it
// could not ask for the following batch.
std::optional<std::string> next_batch(const OrderedJson& answer) {
  if (!answer.is_object() || !answer.contains("next_batch") || !answer["next_batch"].is_string()) return std::nullopt;
  return answer["next_batch"].get<std::string>();
}

// One session's context.
struct Session {
  MatrixDirectRooms& rooms;
  TransportPass& pass;
  MatrixClient client;
  std::string user_id;
  SeenProgress progress;

  ChannelsState& state() { return pass.state; }
  const std::string& id() const { return pass.connection.id; }

  // Whether the room is answered: direct, from the cache or its members; none ends the session.
  Task<Result<bool>> direct(const std::string& room) {
    if (auto known = rooms.cached(room)) co_return *known;
    std::string url = fmt::format("{}/_matrix/client/v3/rooms/{}/joined_members", client.homeserver,
                                  http::percent_encode(room));
    auto members = co_await matrix_request(client, "GET", std::move(url));
    if (!members) {
      // The refused token is recognised by its exact sentence, and only that error leaves this
      // method. Any other failure skips the room without remembering it, so the room's next
      // messages ask for the members again.
      if (members.error().message == kMatrixTokenRejected) co_return Error(std::move(members).error());
      append_app_log(fmt::format("Matrix room {} skipped: {}", room, members.error().message));
      co_return false;
    }
    if (!members->is_object() || !members->contains("joined") || !(*members)["joined"].is_object()) {
      append_app_log(fmt::format("Matrix room {} skipped: {}", room, kNoMembers));
      co_return false;
    }
    // The joined members include the account itself: the account and one other person make 2, a
    // direct chat, while 3 make a group.
    const bool is_direct = (*members)["joined"].size() < 3;
    rooms.remember(room, is_direct);
    co_return is_direct;
  }

  Task<Result<void>> answer_room(const std::string& room, const OrderedJson& timeline) {
    // The timeline is filtered first, so a batch with nothing to answer costs no member lookup.
    const std::vector<MatrixMessage> messages = matrix_room_events(timeline, user_id);
    if (messages.empty()) co_return ok();
    auto is_direct = co_await direct(room);
    if (!is_direct) co_return std::move(is_direct).error();
    if (!*is_direct) co_return ok();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const MatrixMessage& m = messages[i];
      InboundMessage inbound{.sender_id = m.sender, .sender_name = m.sender, .chat_key = room, .text = m.text};
      // Homeservers give every event an id; the fallback only keeps such an event apart.
      std::string key = m.event_id.empty() ? fmt::format("{}:{}:{}", room, progress.since.dump(), i) : m.event_id;
      ReplySend send = [this](std::string target, std::string text) -> Task<SendResult> {
        auto sent = co_await matrix_send(client, std::move(target), std::move(text), now_ms(state()));
        if (sent) co_return SendResult();
        // The settle test below receives a plain Error without this flag, so the flag travels
        // through the session.
        room_refused = sent.error().room_refused;
        co_return send_failure(sent.error());
      };
      // A reply the room refused (the account was kicked) is settled; anything else is retried.
      SettleTest settle = [this](const Error&) {
        // Reading the flag also clears it, so one room's refusal cannot settle a later message's
        // failed reply.
        return std::exchange(room_refused, false) ? SendFailure::settle : SendFailure::retry;
      };
      auto answered = co_await answer_unseen_message(state(), pass.connection, progress, std::move(key),
                                                     std::move(inbound), std::move(send), GateFailed::apologize,
                                                     std::move(settle));
      // Stops at the first failure, so the later messages of the room are not answered ahead of
      // this one.
      if (!answered) co_return answered;
    }
    co_return ok();
  }

  bool room_refused = false;
};

}  // namespace

Task<Result<void>> run_matrix_session(MatrixDirectRooms& rooms, TransportPass& pass,
                                      std::shared_ptr<MatrixTransactions> transactions) {
  ChannelsState& state = pass.state;
  // Tested before client_of, which would turn the same missing settings into an error. Here they
  // end the pass cleanly, with a status that asks for setup.
  const auto token = secret_text(pass.settings, "access_token");
  if (!token || trim(*token).empty() || !matrix_homeserver(pass.settings)) {
    set_channel_status(state, pass.connection.id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  auto client = client_of(pass.settings, std::move(transactions));
  if (!client) co_return std::move(client).error();
  Session s{rooms, pass, std::move(*client), {}, {}};
  auto me = co_await matrix_whoami(s.client);
  if (!me) co_return Error(std::move(me).error());
  // Must be filled before any timeline is read: matrix_room_events compares senders with it to
  // leave out the account's own messages.
  s.user_id = std::move(*me);
  mark_connected(state, s.id());

  const std::string& id = s.id();
  // The references captured here stay valid because this coroutine waits for the load before it
  // goes on.
  auto load = [&state, &id] { return load_connection_state(state.store, id); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!stored) co_return std::move(stored).error();
  s.progress = seen_progress(*stored);
  if (!s.progress.since.is_string()) {
    // The first start: what came before it is history, not messages to answer.
    auto first = co_await matrix_sync(s.client, std::nullopt, 0);
    if (!first) co_return Error(std::move(first).error());
    auto cursor = next_batch(*first);
    if (!cursor) co_return fail(std::string(kNoCursor));
    s.progress = SeenProgress{*cursor, {}};
    // Saved before the first long poll, so a restart resumes here instead of taking a newer cursor
    // and passing over what arrived in between.
    auto saved = co_await save_progress(state, id, s.progress);
    if (!saved) co_return saved;
  }
  for (;;) {
    // The homeserver may hold this call for 30 seconds, which leaves 15 of the client's 45-second
    // limit for the answer to arrive. Raising the wait means raising that limit as well.
    auto batch = co_await matrix_sync(s.client, s.progress.since.get<std::string>(), kMatrixSyncWaitMs);
    if (!batch) co_return Error(std::move(batch).error());
    // Read before any message is answered, so a batch without a cursor fails before replies go out
    // that the session could not move past.
    auto cursor = next_batch(*batch);
    if (!cursor) co_return fail(std::string(kNoCursor));
    // A quiet poll may carry no rooms at all; `joined` is then null and only the cursor moves.
    // Invitations and rooms the account has left are not looked at.
    const OrderedJson joined = batch->contains("rooms") && (*batch)["rooms"].is_object() && (*batch)["rooms"].contains("join")
                            ? (*batch)["rooms"]["join"]
                            : OrderedJson();
    if (joined.is_object()) {
      for (const auto& [room, body] : joined.items()) {
        if (!body.is_object() || !body.contains("timeline") || !body["timeline"].is_object()) continue;
        // The conditional yields a temporary copy, whose life the reference extends. Missing
        // events become null and are skipped by the array test.
        const OrderedJson& events = body["timeline"].contains("events") ? body["timeline"]["events"] : OrderedJson();
        if (!events.is_array()) continue;
        auto answered = co_await s.answer_room(room, events);
        if (!answered) co_return answered;
      }
    }
    // Advanced only after all rooms are done: moving it earlier would lose the unanswered messages
    // of a batch that fails halfway.
    s.progress.since = *cursor;
    auto saved = co_await save_progress(state, id, s.progress);
    if (!saved) co_return saved;
  }
}

namespace {

// Builds a fresh client from the settings for each reply, but with the adapter's shared
// transactions, so its ids never collide with the session's. The strings and settings are taken by
// value because the coroutine still needs them after it suspends.
Task<SendResult> send_reply(ChannelsState& state, std::shared_ptr<MatrixTransactions> transactions,
                            ChannelSettings settings, std::string room, std::string text) {
  auto client = client_of(settings, std::move(transactions));
  if (!client) co_return std::move(client).error();
  auto sent = co_await matrix_send(*client, std::move(room), std::move(text), now_ms(state));
  if (!sent) co_return send_failure(sent.error());
  co_return SendResult();
}

Task<Result<void>> send_typing(ChannelSettings settings, std::string room) {
  auto client = client_of(settings);
  if (!client) co_return std::move(client).error();
  // The typing path names the account's own user id, which the settings do not hold, so each
  // typing notice asks for it first.
  auto me = co_await matrix_whoami(*client);
  if (!me) co_return Error(std::move(me).error());
  std::string url = fmt::format("{}/_matrix/client/v3/rooms/{}/typing/{}", client->homeserver,
                                http::percent_encode(room), http::percent_encode(*me));
  OrderedJson body = OrderedJson::object();
  body["typing"] = true;
  // In milliseconds: the homeserver drops the notice after 30 seconds unless it is renewed.
  body["timeout"] = 30000;
  auto sent = co_await matrix_request(*client, "PUT", std::move(url), std::move(body));
  if (!sent) co_return Error(std::move(sent).error());
  co_return ok();
}

// Keeps a reference to the state, which must outlive it, and shares ownership of the transactions
// with the runner. The first argument of send is not used.
class MatrixSender final : public ChannelSender {
 public:
  MatrixSender(ChannelsState& state, std::shared_ptr<MatrixTransactions> transactions)
      : state_(state), transactions_(std::move(transactions)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string room, std::string text) const override {
    return send_reply(state_, transactions_, std::move(settings), std::move(room), std::move(text));
  }
  bool shows_typing() const override { return true; }
  Task<Result<void>> typing(ChannelSettings settings, std::string room) const override {
    return send_typing(std::move(settings), std::move(room));
  }

 private:
  ChannelsState& state_;
  std::shared_ptr<MatrixTransactions> transactions_;
};

}  // namespace

RunnerFrame matrix_frame() {
  // The match is exact, so the token sentence must reach the runner unchanged; a prefix or added
  // detail would no longer count as a refused token.
  return RunnerFrame{.failure_log = "Matrix channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::is_exactly, kMatrixTokenRejected}}};
}


namespace {

class MatrixTraits final : public ChannelTraits {
 public:
  // The chat key already is the room id, so it is returned as it stands. Only the token is checked
  // here; a missing homeserver shows up when client_of builds the client.
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_secret(settings, "access_token"));
    return chat_key;
  }
  bool shows_typing() const override { return true; }
  Result<void> typing_check(const ChannelSettings& settings, const std::string&) const override {
    RETURN_IF_ERROR(required_secret(settings, "access_token"));
    return ok();
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> matrix_traits() { return std::make_shared<MatrixTraits>(); }

// Creates the one room cache and the one transactions object that all Matrix connections use, then
// registers traits, runner and sender in turn. The first registration that fails is returned and
// the later ones are not tried.
Result<void> add_matrix_channel(ChannelsState& state) {
  if (auto r = state.traits.add("matrix", matrix_traits()); !r) return r;
  auto rooms = std::make_shared<MatrixDirectRooms>();
  auto transactions = std::make_shared<MatrixTransactions>();
  // The closure owns both objects, which keeps the plain reference to the room cache valid while a
  // session runs.
  TransportRun run = [rooms, transactions](TransportPass& pass) { return run_matrix_session(*rooms, pass, transactions); };
  if (auto r = state.runner_catalogue.add("matrix", framed_runner(matrix_frame(), std::move(run))); !r) return r;
  return state.senders.add("matrix", std::make_shared<MatrixSender>(state, transactions));
}

}  // namespace qv::channels::matrix
