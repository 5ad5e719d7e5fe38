/*
 * Runs a Slack app over Socket Mode and posts text to Slack through its Web API. run_slack checks
 * the bot token, trades the app token for a socket URL, and then loops over the frames:
 * acknowledge, drop repeats, parse, ask the channel core for a reply, post it with slack_send.
 * SlackSender uses the same slack_send without a socket, for texts that do not come from a run.
 * Token rejections are marked by two fixed message openings, which both the loop and the runner
 * frame look for to tell a dead connection from one failed message.
 */
#include "app/channels/slack/slack.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/channels/common/connect.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/probes/cloud_probes.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::slack {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kApiBase = "https://slack.com/api/";
// These openings are matched as well as shown: is_slack_token_rejection and slack_frame compare
// error texts against them, so a rejection has to be built with the constant at its very start.
constexpr std::string_view kBotRejected = "Slack rejected this bot token:";
constexpr std::string_view kAppRejected = "Slack rejected this app token:";
constexpr std::size_t kPieceChars = 3500;
// The error text in run_slack spells out the 90 seconds, so the two change together.
constexpr std::chrono::seconds kSilence{90};
constexpr std::chrono::seconds kOpenLimit{15};
constexpr std::chrono::seconds kSendLimit{30};

bool ok_answer(const Json& answer) {
  // Slack reports refusals in the body with "ok": false, so the HTTP status alone does not show
  // success. The contains test comes first because a const lookup of an absent key is not allowed.
  return answer.is_object() && answer.contains("ok") && answer["ok"] == true;
}

}  // namespace

// Success here means only that Slack answered with JSON and a good HTTP status; callers still have
// to look at "ok". The strings are taken by value because the coroutine needs them after it
// suspends.
Task<Result<Json>> slack_api_call(std::chrono::milliseconds limit, std::string token, std::string method,
                                  std::vector<std::pair<std::string, std::string>> fields,
                                  http::HttpClientOptions options) {
  http::HttpRequest request{.method = "POST", .url = std::string(kApiBase) + method};
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = http::form_encode(fields);
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(http::unreachable(fmt::format("Could not reach Slack ({}).", method), answer));
  // Parsed before the status is checked, so an HTTP 502 with an HTML page is reported as invalid
  // JSON, not by its status.
  Json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail(fmt::format("Slack returned invalid JSON from {}.", method));
  if (!http_success(answer->status))
    co_return fail(fmt::format("Slack {} failed with HTTP {}.", method, http_status_line(answer->status)));
  co_return body;
}

std::string slack_error_code(const Json& answer) { return optional_string_member(answer, "error").value_or("unknown_error"); }

// Slack's answers that a later try may not get again: its own trouble, or too many requests.
bool slack_may_pass_later(std::string_view code) {
  return code == "ratelimited" || code == "internal_error" || code == "fatal_error" ||
         code == "service_unavailable" || code == "request_timeout" || code == "team_added_to_org";
}

Task<SendResult> slack_send(std::string token, std::string channel, std::string text,
                            http::HttpClientOptions options) {
  // Pieces are posted one after another, each waiting for Slack's answer, which keeps them in
  // order. The first failure ends the loop: pieces already posted stay in the chat and later ones
  // are not tried.
  for (ReplyPiece& piece : trimmed_reply_pieces(text, kPieceChars)) {
    std::vector<std::pair<std::string, std::string>> fields = {{"channel", channel}, {"text", std::move(piece.text)}};
    std::string method = "chat.postMessage";
    auto answer = co_await slack_api_call(kSendLimit, token, std::move(method), std::move(fields), options);
    if (!answer) co_return piece.failed(Error(std::move(answer).error()));
    if (ok_answer(*answer)) continue;
    const std::string code = slack_error_code(*answer);
    // A rejected token is the connection's trouble, never this text's.
    if (code == "not_authed" || code == "invalid_auth" || code == "token_revoked" || code == "account_inactive")
      co_return piece.failed(SendError(fail(fmt::format("{} {}.", kBotRejected, code)), 0, false));
    // slack_error_code turns a missing error into "unknown_error", so the presence of the member
    // is tested separately. A refusal is final only if Slack named a reason that will not pass:
    // "channel_not_found" gives true, while "ratelimited" or no error at all gives false.
    const bool stated = optional_string_member(*answer, "error").has_value();
    co_return piece.failed(SendError(fail(fmt::format("Slack could not deliver the reply: {}.", code)), 0,
                                     stated && !slack_may_pass_later(code)));
  }
  co_return SendResult();
}

Task<Result<void>> slack_ack_envelope(ChannelSocket& socket, const Json& envelope) {
  auto id = optional_string_member(envelope, "envelope_id");
  // A frame without an id, such as "hello", needs no acknowledgement, and that counts as success.
  if (!id) co_return ok();
  OrderedJson ack = OrderedJson::object();
  ack["envelope_id"] = *id;
  ack["payload"] = OrderedJson::object();
  co_return co_await ws_send_text(socket, ack);
}

std::optional<InboundMessage> slack_parse_event(const Json& event, std::string_view bot_user) {
  if (optional_string_member(event, "type") != "message" || optional_string_member(event, "channel_type") != "im") return std::nullopt;
  // The mere presence of either key is enough, whatever its value. Slack marks edits, deletions
  // and other special messages with a subtype, and answering posts from bots could start a loop.
  if (event.contains("bot_id") || event.contains("subtype")) return std::nullopt;
  auto user = optional_string_member(event, "user");
  // The bot's own messages are dropped here, or it would answer itself.
  if (!user || *user == bot_user) return std::nullopt;
  auto text = optional_string_member(event, "text");
  if (!text || trim(*text).empty()) return std::nullopt;
  auto channel = optional_string_member(event, "channel");
  if (!channel) return std::nullopt;
  InboundMessage out;
  out.sender_id = *user;
  // The event brings only the user id, so that serves as the name too.
  out.sender_name = *user;
  out.chat_key = *channel;
  out.text = trim(*text);
  return out;
}

bool is_slack_token_rejection(std::string_view text) {
  return text.starts_with(kBotRejected) || text.starts_with(kAppRejected);
}

// The set answers the lookup and the queue remembers the arrival order; both hold the same ids.
// When the 513th different id arrives, the oldest is dropped from both, and would count as new if
// it came again.
bool RecentEnvelopes::first_time(const std::string& id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kKept) {
    // The set goes first, because the id to erase is read from the front of the queue.
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

Task<Result<void>> run_slack(TransportPass& pass, http::HttpClientOptions options) {
  ChannelsState& state = pass.state;
  const auto bot_token = secret_text(pass.settings, "bot_token");
  const auto app_token = secret_text(pass.settings, "app_token");
  if (!bot_token || !app_token) {
    set_channel_status(state, pass.connection.id, kStatusNeedsSetup);
    // A missing token cannot be cured by trying again, so the run marks itself finished and
    // returns without an error.
    pass.finished = true;
    co_return ok();
  }
  std::string bot = *bot_token;
  // Proves the bot token before a socket is opened, and yields the bot's user id that
  // slack_parse_event needs to recognise its own messages.
  auto bot_user = co_await slack_auth_test(std::move(bot), options);
  if (!bot_user) co_return Error(std::move(bot_user).error());

  std::vector<std::pair<std::string, std::string>> no_fields;
  std::string app = *app_token, open_method = "apps.connections.open";
  auto opened = co_await slack_api_call(kOpenLimit, std::move(app), std::move(open_method), std::move(no_fields), options);
  if (!opened) co_return Error(std::move(opened).error());
  if (!ok_answer(*opened)) {
    const std::string code = slack_error_code(*opened);
    // Only these codes get the app-token opening; any other refusal to open the socket is an
    // ordinary failure.
    if (code == "not_authed" || code == "invalid_auth") co_return fail(fmt::format("{} {}.", kAppRejected, code));
    co_return fail(fmt::format("Slack could not open a socket: {}.", code));
  }
  auto url = optional_string_member(*opened, "url");
  if (!url) co_return fail("Slack did not return a socket URL.");
  std::string socket_url = *url;
  auto opened_socket = co_await ws_connect(std::move(socket_url), kOpenLimit);
  if (!opened_socket) co_return Error(std::move(opened_socket).error());
  // Turned into shared ownership because the inbox holds the socket too, while this loop still
  // writes acknowledgements to it.
  std::shared_ptr<ChannelSocket> socket(std::move(*opened_socket));
  SocketInbox inbox(socket, co_await asio::this_coro::executor);
  ChannelSocket& ws = *socket;

  RecentEnvelopes seen;
  // Any frame, a ping or pong too, starts the silence limit again.
  auto heard = channel_steady(state);
  for (;;) {
    // A control frame brings no message, so it is noticed here, before the silence is measured.
    if (inbox.control_arrived()) heard = channel_steady(state);
    const auto now = channel_steady(state);
    if (now - heard >= kSilence) co_return fail("No heartbeat from Slack in 90 seconds; reconnecting.");
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(heard + kSilence - now);
    // Waits just for what is left of the limit: last heard 60 seconds ago, it waits 30 more. The
    // cast cuts 0.4 ms down to 0, so the floor of 1 ms keeps the wait from being empty.
    auto incoming = co_await inbox.next_or_control(state, std::max(wait, std::chrono::milliseconds(1)));
    // Nothing to read, because the time ran out or a control frame came; the top of the loop
    // decides which.
    if (!incoming) continue;
    if (!*incoming) {
      if (ws.last_end() == ChannelSocket::ReadEnd::closed) co_return fail("Slack closed the connection.");
      co_return fail(fmt::format("Slack connection failed: {}", incoming->error().message));
    }
    heard = channel_steady(state);
    const ChannelSocket::Message& message = **incoming;
    if (!message.text) continue;
    const Json frame = parse_json_or_discarded(message.data);
    if (frame.is_discarded()) continue;
    const std::string type = optional_string_member(frame, "type").value_or("");
    if (type == "hello") {
      set_channel_status(state, pass.connection.id, kStatusConnected);
      append_app_log(fmt::format("Slack connected as {}", *bot_user));
      continue;
    }
    // Slack asks for a new connection this way, so it is a clean end and not an error; after_clean
    // in slack_frame covers what follows.
    if (type == "disconnect") co_return ok();
    // Acknowledged before anything else, so Slack does not deliver it again meanwhile.
    if (auto acked = co_await slack_ack_envelope(ws, frame); !acked) co_return acked;
    if (type != "events_api") continue;
    // Comes after the acknowledgement on purpose: a repeated envelope is acknowledged again, yet
    // its event is not answered twice.
    if (auto id = optional_string_member(frame, "envelope_id"); id && !seen.first_time(*id)) continue;
    const Json* event = nullptr;
    try {
      // `at` throws when the path is missing, and such a frame is skipped. The pointer refers into
      // `frame`, which outlives its use in this pass of the loop.
      event = &frame.at(Json::json_pointer("/payload/event"));
    } catch (const std::exception&) {
      continue;
    }
    auto inbound = slack_parse_event(*event, *bot_user);
    if (!inbound) continue;
    const std::string chat = inbound->chat_key;
    auto reply = co_await handle_channel_message(state, pass.connection, std::move(*inbound));
    Result<void> handled = ok();
    if (!reply) handled = Error(std::move(reply).error());
    else if (*reply) {
      std::string token = *bot_token, target = (*reply)->target, text = (*reply)->text;
      handled = co_await slack_send(std::move(token), std::move(target), std::move(text), options);
    }
    // A long turn is no silence: the wait starts again once the loop reads again.
    heard = channel_steady(state);
    if (handled) continue;
    // A rejected token would fail every later reply as well, so it ends the run. Any other failure
    // costs only this message: it is logged, shown in the status, and the loop reads on.
    if (is_slack_token_rejection(handled.error().message)) co_return handled;
    append_app_log(fmt::format("Slack channel turn failed: {}", handled.error().message));
    set_channel_status(state, pass.connection.id, kMessageFailedStatus);
  }
}

RunnerFrame slack_frame() {
  // The stop tests match on the start of the error text, so the code Slack adds after the opening
  // does not matter.
  return RunnerFrame{.failure_log = "Slack channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kBotRejected},
                                   {StopTest::Kind::starts_with, kAppRejected}},
                     .after_clean = AfterCleanRun::again_from_two};
}

namespace {

class SlackTraits final : public ChannelTraits {
 public:
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    // Checked here so that a missing token is reported before anything is sent. The chat key is
    // already the Slack channel id and is handed back unchanged.
    RETURN_IF_ERROR(required_secret(settings, "bot_token"));
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> slack_traits() { return std::make_shared<SlackTraits>(); }

namespace {

class SlackSender final : public ChannelSender {
 public:
  explicit SlackSender(http::HttpClientOptions options) : options_(std::move(options)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    // The token is read from the settings passed with each send, so the sender keeps no token
    // between calls.
    auto token = required_secret(settings, "bot_token");
    if (!token) co_return std::move(token).error();
    co_return co_await slack_send(std::move(*token), std::move(target), std::move(text), options_);
  }

 private:
  http::HttpClientOptions options_;
};

}  // namespace

Result<void> add_slack_channel(ChannelsState& state, http::HttpClientOptions options) {
  if (auto r = state.traits.add("slack", slack_traits()); !r) return r;
  // The options are captured by copy because the runner is called after this function has
  // returned.
  TransportRun run = [options](TransportPass& pass) { return run_slack(pass, options); };
  if (auto r = state.runner_catalogue.add("slack", framed_runner(slack_frame(), std::move(run))); !r) return r;
  return state.senders.add("slack", std::make_shared<SlackSender>(options));
}

}  // namespace qv::channels::slack
