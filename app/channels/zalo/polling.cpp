// The Zalo bots' side of a conversation: updates read into messages, replies in pieces, the
// {"since", "seen"} state, the turn inside the polling loop, and the runners of "zalo" (one
// attempt polls until it fails) and "zalo-clawbot" (one poll per pass).
#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/runner/frame.h"
#include "app/channels/zalo/zalo.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::zalo {

namespace {

using namespace std::chrono_literals;

// An error that begins with this text ends the "zalo" runner instead of being retried, so it has
// to match the wording the bot calls report.
constexpr std::string_view kZaloStopToken = "Zalo rejected this bot token.";
constexpr std::string_view kClawbotStopToken = "Zalo rejected this ClawBot token.";

// Tries the keys in the given order and returns the first that yields text, so `display_name` wins
// over `name` when both are present.
std::optional<std::string> first_name(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto name = json_trimmed_text(object, key)) return name;
  return std::nullopt;
}

// Sends the pieces one after another and stops at the first failure, so no later piece goes out
// after a lost one. The failing piece itself turns the error into the result. `send_one` is held
// by reference and must live until this task has finished.
Task<SendResult> send_pieces(std::vector<ReplyPiece> pieces,
                             const std::function<Task<SendResult>(std::string piece)>& send_one) {
  for (ReplyPiece& piece : pieces)
    if (auto sent = co_await send_one(std::move(piece.text)); !sent) co_return piece.failed(std::move(sent).error());
  co_return SendResult();
}

OrderedJson send_body(const std::string& chat_id, std::string piece) {
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = chat_id;
  body["text"] = std::move(piece);
  return body;
}

}  // namespace

Task<SendResult> zalo_send(LimitedClient client, std::string token, std::string chat_id, std::string text) {
  // A named local, not a temporary: the coroutine made by each call reads `client`, `token` and
  // `chat_id` through this lambda's captures, so the lambda must outlive it.
  const std::function<Task<SendResult>(std::string)> one = [&](std::string piece) -> Task<SendResult> {
    std::string method = "sendMessage";
    OrderedJson body = send_body(chat_id, std::move(piece));
    auto sent = co_await zalo_request(client, token, std::move(method), std::move(body));
    if (!sent) co_return std::move(sent).error();
    co_return SendResult();
  };
  co_return co_await send_pieces(reply_pieces(text, kZaloPieceChars), one);
}

// Works like `zalo_send`, but takes its pieces from the trimming splitter and passes a 30 s limit
// with each request, where `zalo_send` relies on the client it was given.
Task<SendResult> zalo_clawbot_send(std::string token, std::string chat_id, std::string text,
                                   http::HttpClientOptions options) {
  const std::function<Task<SendResult>(std::string)> one = [&](std::string piece) -> Task<SendResult> {
    std::string method = "sendMessage";
    OrderedJson body = send_body(chat_id, std::move(piece));
    const std::chrono::seconds limit = 30s;
    auto sent = co_await zalo_clawbot_request(token, std::move(method), std::move(body), limit, options);
    if (!sent) co_return std::move(sent).error();
    co_return SendResult();
  };
  co_return co_await send_pieces(trimmed_reply_pieces(text, kZaloPieceChars), one);
}

// Looks for the bot's name after an @, ignoring case, and returns the text without it; nothing
// means the bot was not mentioned. For a bot named Helper, "@helper hello" becomes "hello", and a
// bare "@Helper" becomes an empty string, which `zalo_parse_update` then drops. With an empty bot
// name no text counts as a mention.
std::optional<std::string> zalo_group_mention(std::string_view text, std::string_view bot_name) {
  if (bot_name.empty()) return std::nullopt;
  const std::string lowered = to_lower(text);
  const std::string wanted = "@" + to_lower(bot_name);
  const auto at = lowered.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  // Positions of the lowered text only match the original while lowering kept its length.
  if (lowered.size() != text.size()) return std::string(text);
  // The added space keeps the words on both sides apart when the mention stood directly between
  // them.
  return trim(std::string(text.substr(0, at)) + " " + std::string(text.substr(at + wanted.size())));
}

std::optional<std::string> zalo_sender_name(const Json& from) { return first_name(from, {"display_name", "name"}); }

// Turns one update into a message, or into nothing when it is to be passed over. An event marked
// unsupported still gets through if it carries text. `date` comes out in milliseconds, the unit
// `zalo_attempt` uses for `since`, and as 0 when the update has no usable date.
std::optional<ZaloMessage> zalo_parse_update(const Json& update, std::string_view bot_id, std::string_view bot_name) {
  const Json& event = json_member(update, "event_name");
  if (event != "message.text.received" && event != "message.unsupported.received") return std::nullopt;
  const Json& m = json_member(update, "message");
  auto id = json_id_text(json_member(m, "message_id"));
  auto sender = json_id_text(json_at(m, {"from", "id"}));
  if (!id || !sender) return std::nullopt;
  // Keeps the bot from answering itself or getting into an endless exchange with another bot.
  if (*sender == bot_id || json_at(m, {"from", "is_bot"}) == true) return std::nullopt;
  auto chat = json_id_text(json_at(m, {"chat", "id"}));
  if (!chat) return std::nullopt;
  const Json& raw = json_member(m, "text");
  std::string text = raw.is_string() ? trim(raw.get_ref<const std::string&>()) : std::string();
  const Json& type = json_at(m, {"chat", "chat_type"});
  if (type == "GROUP") {
    auto mentioned = zalo_group_mention(text, bot_name);
    if (!mentioned) return std::nullopt;
    text = std::move(*mentioned);
  } else if (type != "PRIVATE") {
    return std::nullopt;
  }
  // Tested after the mention is cut out, so a group message holding nothing but the mention is
  // dropped too.
  if (text.empty()) return std::nullopt;
  std::uint64_t date = 0;
  // Values below 10^12 count as seconds: 1700000000 becomes 1700000000000, while 1700000000000 is
  // kept as it is.
  if (auto stamp = json_u64(json_member(m, "date"))) date = *stamp < 1'000'000'000'000ull ? *stamp * 1000 : *stamp;
  return ZaloMessage{.id = std::move(*id),
                     .date = date,
                     .sender_id = *sender,
                     .sender_name = zalo_sender_name(json_member(m, "from")).value_or("Zalo user"),
                     .chat_id = std::move(*chat),
                     .text = std::move(text)};
}

// Accepts only private text messages, so it needs neither the bot's name nor mention handling.
// `date` comes out in seconds, the unit `clawbot_attempt` passes as `now`; the two parsers cannot
// be swapped without changing that too.
std::optional<ZaloMessage> zalo_clawbot_parse_update(const Json& update) {
  if (json_member(update, "event_name") != "message.text.received") return std::nullopt;
  const Json& m = json_member(update, "message");
  if (json_at(m, {"chat", "chat_type"}) != "PRIVATE") return std::nullopt;
  if (json_at(m, {"from", "is_bot"}) == true) return std::nullopt;
  auto text = json_trimmed_text(m, "text");
  if (!text) return std::nullopt;
  auto id = json_text(m, "message_id");
  auto sender = json_text(json_member(m, "from"), "id");
  auto chat = json_text(json_member(m, "chat"), "id");
  if (!id || !sender || !chat) return std::nullopt;
  std::uint64_t date = 0;
  if (const Json& stamp = json_member(m, "date"); stamp.is_number()) {
    const double value = stamp.get<double>();
    if (value > 0) {
      // An unsigned integer is taken exactly and another positive number loses its fraction; 0 and
      // negative values leave the date at 0, meaning unknown.
      date = stamp.is_number_unsigned() ? stamp.get<std::uint64_t>() : static_cast<std::uint64_t>(value);
      // Values over 10^11 count as milliseconds: 1700000000000 becomes 1700000000.
      if (date > 100'000'000'000ull) date /= 1000;
    }
  }
  // Has to run before `sender` is moved from below, since the id stands in for a missing name.
  std::string name = first_name(json_member(m, "from"), {"display_name", "name"}).value_or(*sender);
  return ZaloMessage{.id = std::move(*id),
                     .date = date,
                     .sender_id = std::move(*sender),
                     .sender_name = std::move(name),
                     .chat_id = std::move(*chat),
                     .text = std::move(*text)};
}

// Reads the ids already handled and the time from which messages count. A state without an
// unsigned `since` is treated as a first run: `since` becomes `now` and is saved at once, so a
// later load keeps the same starting point and does not take messages sent in between for old
// ones. `now` must be in the unit of the message dates.
Result<ZaloSeen> zalo_load_state(const ChannelsStore& store, std::string_view connection_id, std::uint64_t now,
                                 std::size_t kept, ZaloFirstSeen first) {
  auto loaded = load_connection_state(store, connection_id);
  if (!loaded) return std::move(loaded).error();
  ZaloSeen out{.kept = kept};
  if (loaded->is_object())
    if (auto seen = loaded->find("seen"); seen != loaded->end() && seen->is_array())
      for (const auto& id : *seen)
        if (id.is_string()) out.seen.push_back(id.get<std::string>());
  if (loaded->is_object())
    if (auto since = loaded->find("since"); since != loaded->end() && since->is_number_unsigned()) {
      out.since = since->get<std::uint64_t>();
      return out;
    }
  out.since = now;
  // With `cleared`, a first run also forgets ids found in the stored state; otherwise they stay
  // and go on blocking repeats.
  if (first == ZaloFirstSeen::cleared) out.seen.clear();
  if (auto saved = zalo_save_seen(store, connection_id, out); !saved) return std::move(saved).error();
  return out;
}

// Writes both fields each time, so `seen` must hold the complete state even when only one of them
// changed.
Result<void> zalo_save_seen(const ChannelsStore& store, std::string_view connection_id, const ZaloSeen& seen) {
  OrderedJson state = OrderedJson::object();
  state["since"] = seen.since;
  state["seen"] = seen.seen;
  return save_connection_state(store, connection_id, state);
}

// Closes a message: its id joins the seen list, then its stored reply is deleted. The list is
// saved first because a stop between the two steps then leaves just a spare outbox entry; the
// other order could leave no trace of the delivery, and the message could be answered twice.
Result<void> zalo_mark_delivered(const ChannelsStore& store, std::string_view connection_id, ZaloSeen& seen,
                                 std::string_view message_id) {
  seen.seen.emplace_back(message_id);
  // Drops the oldest ids from the front: with `kept` at 3, the ids a, b, c, d become b, c, d.
  if (seen.seen.size() > seen.kept)
    seen.seen.erase(seen.seen.begin(), seen.seen.end() - static_cast<std::ptrdiff_t>(seen.kept));
  if (auto saved = zalo_save_seen(store, connection_id, seen); !saved) return saved;
  return outbox_delete(store, connection_id, message_id);
}

// Takes one message all the way to its sent reply, and the poll loop waits for it. The reply is
// stored before it is sent, and the id is marked only after sending, so when a send fails and the
// update comes again, the outbox can supply the reply without a second turn. Both callers end
// their attempt on an error.
Task<Result<void>> zalo_inline_turn(ChannelsState& state, const ChannelConnection& connection, ZaloSeen& seen,
                                    ZaloMessage message, ZaloOld old, std::string_view failed_line,
                                    std::function<Task<SendResult>(std::string, std::string)> send) {
  if (std::find(seen.seen.begin(), seen.seen.end(), message.id) != seen.seen.end()) co_return ok();
  const std::string& id = connection.id;
  auto mark = [&state, &id, &seen, &message] { return zalo_mark_delivered(state.store, id, seen, message.id); };
  // A date of 0 is unknown and never counts as old; a date equal to `since` is not old either.
  // `skip` leaves an old message unrecorded, as this test catches it again next time, while the
  // other choice writes its id to the seen list.
  if (message.date != 0 && message.date < seen.since) {
    if (old == ZaloOld::skip) co_return ok();
    co_return co_await run_blocking_on(state.runtime(), mark);
  }
  auto look = [&state, &id, &message] { return outbox_get(state.store, id, message.id); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(look));
  if (!stored) co_return std::move(stored).error();
  std::string target, text;
  // A stored reply comes from an earlier try that was not completed, so the message does not go
  // through the gate again.
  if (*stored) {
    target = (*stored)->reply_to;
    text = (*stored)->message;
  } else {
    // The fields are copied because the failure branch below still needs `chat_id`.
    InboundMessage inbound{.sender_id = message.sender_id, .sender_name = message.sender_name,
                           .chat_key = message.chat_id, .text = message.text};
    auto gate = co_await handle_channel_message(state, connection, std::move(inbound));
    // Three outcomes: an error is logged and answered with an apology in the same chat, an empty
    // result leaves nothing to send and the message is just marked, and a value carries the reply
    // with its target. The apology then takes the same way through the outbox as a normal reply.
    if (!gate) {
      append_app_log(fmt::format(fmt::runtime(failed_line), gate.error().message));
      set_channel_status(state, id, kMessageFailedStatus);
      target = message.chat_id;
      text = std::string(kGateApology);
    } else if (!*gate) {
      co_return co_await run_blocking_on(state.runtime(), mark);
    } else {
      target = (*gate)->target;
      text = (*gate)->text;
    }
    auto put = [&state, &id, &message, &target, &text] { return outbox_put(state.store, id, message.id, target, text); };
    // A reply that cannot be stored is not sent, and the message stays unmarked.
    if (auto kept = co_await run_blocking_on(state.runtime(), std::move(put)); !kept) co_return kept;
  }
  // `text` is copied into the call because the failure path needs it again; for the same reason
  // the error is moved out only after `keep_undelivered_rest` has read it.
  if (auto sent = co_await send(target, text); !sent) {
    co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), id, message.id, text,
                                   sent.error());
    co_return Error(std::move(sent).error());
  }
  co_return co_await run_blocking_on(state.runtime(), mark);
}

namespace {

// A clock before 1970 counts as 0; converted to unsigned, a negative value would become a huge
// `since` and make new messages look old.
std::uint64_t now_s(const ChannelsState& state) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
}

// `again` lets the runner start its next pass without a wait, `stop` ends the runner. Failures
// travel as the error of the surrounding Result.
enum class PassEnd { again, stop };

// One "zalo" attempt: the bot checked, then polls until one fails or the connection goes.
Task<Result<PassEnd>> zalo_attempt(ChannelsState& state, const RunnerContext& context, EnabledConnection pass,
                                   std::uint64_t& delay, const http::HttpClientOptions& options) {
  const std::string& id = context.connection_id;
  auto token = required_secret(pass.settings, "token");
  if (!token) co_return std::move(token).error();
  if (auto shaped = zalo_bot_token(*token); !shaped) co_return std::move(shaped).error();
  const LimitedClient client = zalo_client(15s, options);
  // The id and account name are kept for the parser: the id to leave out the bot's own messages,
  // the name to find mentions in groups.
  auto bot = co_await zalo_get_me(client, *token);
  if (!bot) co_return std::move(bot).error();
  std::string info_method = "getWebhookInfo";
  OrderedJson empty = OrderedJson::object();
  // A failed lookup is ignored; only a webhook address that was really read ends the attempt. That
  // error matches no stop rule, so the runner tries again after a wait and can go on once the
  // webhook is removed.
  if (auto info = co_await zalo_request(client, *token, std::move(info_method), std::move(empty)); info)
    if (json_trimmed_text(info->result, "url"))
      co_return fail("This Zalo bot has a webhook set. Remove it in the Zalo Bot Platform so Quonvelli can poll.");
  append_app_log("Zalo connected");
  // A long poll keeps its request open, so it gets a client with a limit above the "30" asked for
  // in the body; the 15 s client would cut it off.
  const LimitedClient polls = zalo_client(40s, options);
  // Milliseconds, to match `zalo_parse_update`. The state is loaded once per attempt; after that
  // the turns keep `seen` up to date in memory and in the store.
  auto load = [&state, &id, now = now_s(state) * 1000] {
    return zalo_load_state(state.store, id, now, kZaloSeenKept, ZaloFirstSeen::cleared);
  };
  auto seen = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!seen) co_return std::move(seen).error();
  const ReplySend send = [&client, &token](std::string target, std::string text) {
    return zalo_send(client, *token, std::move(target), std::move(text));
  };
  for (;;) {
    // Read again before each poll because this loop does not return to the runner in between;
    // otherwise a connection that was removed or switched off would go on being polled.
    auto list = [&state] { return list_channel_connections(state); };
    auto listed = co_await run_blocking_on(state.runtime(), std::move(list));
    if (!listed) co_return std::move(listed).error();
    auto still = take_connection_by_id(*listed, id);
    if (!still || !still->enabled) co_return PassEnd::stop;
    OrderedJson body = OrderedJson::object();
    body["timeout"] = "30";
    std::string method = "getUpdates";
    auto polled = co_await zalo_request(polls, *token, std::move(method), std::move(body));
    if (!polled) co_return std::move(polled).error();
    mark_connected(state, id);
    // `delay` belongs to `zalo_runner`, so a poll that worked starts the backoff over for the next
    // failure.
    delay = kFirstBackoffSeconds;
    if (polled->no_updates || polled->result.is_null()) continue;
    auto message = zalo_parse_update(polled->result, bot->id, bot->account_name);
    if (!message) continue;
    if (auto turned = co_await zalo_inline_turn(state, pass.connection, *seen, std::move(*message), ZaloOld::skip,
                                                "Zalo channel turn failed: {}", send);
        !turned)
      co_return std::move(turned).error();
  }
}

// One "zalo-clawbot" pass: the bot checked once per run (and after each failure), one poll.
Task<Result<PassEnd>> clawbot_attempt(ChannelsState& state, const RunnerContext& context, EnabledConnection pass,
                                      std::uint64_t& delay, bool& verified, const http::HttpClientOptions& options) {
  const std::string& id = context.connection_id;
  auto token = required_secret(pass.settings, "token");
  if (!token) co_return std::move(token).error();
  // `verified` lives in `zalo_runner`, which clears it after a failure; passes that follow a good
  // one skip the check.
  if (!verified) {
    std::string method = "getMe";
    OrderedJson empty = OrderedJson::object();
    const std::chrono::seconds limit = 15s;
    auto me = co_await zalo_clawbot_request(*token, std::move(method), std::move(empty), limit, options);
    if (!me) co_return std::move(me).error();
    // Only a fresh check of the bot says "Connected": a failed turn's status stays until then.
    mark_connected(state, id);
    append_app_log("Zalo ClawBot connected");
    verified = true;
  }
  // Seconds, to match `zalo_clawbot_parse_update`. Each pass loads the state anew, since nothing
  // but `delay` and `verified` outlives it.
  auto load = [&state, &id, now = now_s(state)] { return zalo_load_state(state.store, id, now, kZaloClawbotSeenKept); };
  auto seen = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!seen) co_return std::move(seen).error();
  OrderedJson body = OrderedJson::object();
  body["timeout"] = "30";
  std::string method = "getUpdates";
  const std::chrono::seconds limit = 40s;
  auto polled = co_await zalo_clawbot_request(*token, std::move(method), std::move(body), limit, options);
  if (!polled) co_return std::move(polled).error();
  std::vector<Json> updates;
  // The result may be one update or an array of them; both end up in the same list.
  if (!polled->no_updates && !polled->result.is_null()) {
    if (polled->result.is_array()) updates.assign(polled->result.begin(), polled->result.end());
    else updates.push_back(polled->result);
  }
  const ReplySend send = [&token, &options](std::string target, std::string text) {
    return zalo_clawbot_send(*token, std::move(target), std::move(text), options);
  };
  // Handled in order. A failed turn leaves the rest of the batch unhandled; if the batch comes
  // again, the ids in `seen` hold back the messages already answered.
  for (const Json& update : updates) {
    auto message = zalo_clawbot_parse_update(update);
    if (!message) continue;
    if (auto turned = co_await zalo_inline_turn(state, pass.connection, *seen, std::move(*message), ZaloOld::record,
                                                "Zalo ClawBot turn failed: {}", send);
        !turned)
      co_return std::move(turned).error();
  }
  // Reached only after the whole batch, so a pass that polled well but failed in a turn does not
  // start the backoff over.
  delay = kFirstBackoffSeconds;
  co_return PassEnd::again;
}

// What sets the two providers apart in the shared runner. `failure_log` is a format string with
// one placeholder for the error, and `stop_when` lists the errors after which a retry is
// pointless.
struct ZaloKind {
  std::string_view failure_log;
  std::vector<StopTest> stop_when;
  bool clawbot = false;
};

// Runs passes until the connection is gone or disabled, its token is missing, or an error matches
// a stop rule. `delay` and `verified` are kept here because they must survive from one pass to the
// next. For "zalo" a pass lasts as long as its polls succeed; for "zalo-clawbot" it is a single
// poll, so the connection is read again before each one.
Task<void> zalo_runner(RunnerContext context, ZaloKind kind, http::HttpClientOptions options) {
  ChannelsState& state = *context.channels;
  std::uint64_t delay = kFirstBackoffSeconds;
  bool verified = false;
  for (;;) {
    auto pass = co_await read_enabled_connection(state, context);
    if (!pass) co_return;
    // Checked before an attempt so that a missing token shows as needing setup, not as a failure,
    // and is not retried.
    if (!secret_text(pass->settings, "token")) {
      set_channel_status(state, context.connection_id, kStatusNeedsSetup);
      co_return;
    }
    Result<PassEnd> ended = PassEnd::again;
    if (kind.clawbot) ended = co_await clawbot_attempt(state, context, std::move(*pass), delay, verified, options);
    else ended = co_await zalo_attempt(state, context, std::move(*pass), delay, options);
    if (ended) {
      if (*ended == PassEnd::stop) co_return;
      continue;
    }
    const std::string error = ended.error().message;
    append_app_log(fmt::format(fmt::runtime(kind.failure_log), error));
    set_channel_status(state, context.connection_id, error);
    // Tested after the status is set, so the reason stays visible when the runner ends here.
    if (stop_rule_matches(kind.stop_when, error)) co_return;
    verified = false;
    co_await reconnect_backoff(state, delay);
  }
}

class ZaloTraits final : public ChannelTraits {
 public:
  // The chat key already is the address to send to; the token is checked first so that a
  // connection without one fails here and not at the send.
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> zalo_traits() { return std::make_shared<ZaloTraits>(); }

namespace {

// Serves sends that do not come from the polling loop. The token is taken from the settings passed
// with each call, so the sender keeps nothing but its HTTP options.
class ZaloBotSender final : public ChannelSender {
 public:
  explicit ZaloBotSender(http::HttpClientOptions options) : options_(std::move(options)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    auto token = required_secret(settings, "token");
    if (!token) co_return std::move(token).error();
    LimitedClient client = zalo_client(30s, options_);
    co_return co_await zalo_send(std::move(client), std::move(*token), std::move(target), std::move(text));
  }

 private:
  http::HttpClientOptions options_;
};

// The ClawBot counterpart; it builds no client, as `zalo_clawbot_send` passes the options on with
// each request.
class ZaloClawbotSender final : public ChannelSender {
 public:
  explicit ZaloClawbotSender(http::HttpClientOptions options) : options_(std::move(options)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    auto token = required_secret(settings, "token");
    if (!token) co_return std::move(token).error();
    co_return co_await zalo_clawbot_send(std::move(*token), std::move(target), std::move(text), options_);
  }

 private:
  http::HttpClientOptions options_;
};

}  // namespace

// Enters the traits, then the runners, then the senders of both providers. The first refusal is
// returned at once, and entries made before it stay in place.
Result<void> add_zalo_channels(ChannelsState& state, http::HttpClientOptions options) {
  if (auto r = state.traits.add("zalo", zalo_traits()); !r) return r;
  if (auto r = state.traits.add("zalo-clawbot", zalo_traits()); !r) return r;
  // Besides a rejected token, "zalo" also stops on errors that begin with "Paste"; ClawBot has
  // only the rejection rule.
  const ZaloKind bot{"Zalo channel unavailable: {}",
                     {{StopTest::Kind::starts_with, kZaloStopToken}, {StopTest::Kind::starts_with, "Paste"}}};
  const ZaloKind clawbot{"Zalo ClawBot unavailable: {}", {{StopTest::Kind::starts_with, kClawbotStopToken}}, true};
  for (const auto& [provider, kind] : {std::pair{"zalo", bot}, std::pair{"zalo-clawbot", clawbot}}) {
    // The runner owns copies of `kind` and `options`, because the pairs of this loop are gone by
    // the time it is called.
    ChannelRunner runner = [kind = kind, options](RunnerContext context) {
      return zalo_runner(std::move(context), kind, options);
    };
    if (auto r = state.runner_catalogue.add(provider, std::move(runner)); !r) return r;
  }
  if (auto r = state.senders.add("zalo", std::make_shared<ZaloBotSender>(options)); !r) return r;
  return state.senders.add("zalo-clawbot", std::make_shared<ZaloClawbotSender>(options));
}

}  // namespace qv::channels::zalo
