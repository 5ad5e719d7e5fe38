/*
 * Follows a signal-cli daemon's event stream and answers over its JSON-RPC endpoint. The runner
 * loads the connection's stored progress, then races the download of the stream against a reader,
 * which cuts event blocks from a buffer, parses them and finishes each message before it takes the
 * next. Stream replies, texts sent through the sender and typing signals all end in one RPC
 * function, which turns the daemon's answer into a result or an error that tells whether a retry
 * can help.
 */
#include "app/channels/signal/signal.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/channels/common/body_feed.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/core/code_points.h"
#include "app/core/json_members.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::signal {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kRpcLimit{15};
constexpr std::string_view kNoAccount = "Enter the phone number signal-cli is linked to.";

// One run of the stream for one connection. It borrows the `TransportPass`, and the reply callback
// holds a pointer to it, so it must outlive the message being answered; `run_signal` keeps it in
// its frame.
struct Session {
  TransportPass& pass;
  std::string daemon;
  std::string account;
  SeenProgress progress;

  // Reads blocks until the stream ends or a turn or reply fails.
  Task<Result<void>> read(std::shared_ptr<BodyFeed> feed) {
    std::string buffer;
    bool connected = false;
    for (;;) {
      BodyFeed::Taken taken = feed->take();
      const std::string& chunk = taken.bytes;
      const int status = taken.status;
      const bool oversized = taken.oversized;
      std::optional<http::HttpResult>& ended = taken.ended;
      // Status 0 means that no response status has come yet; it counts neither as a failure nor as
      // connected.
      if (status != 0 && !http_success(status))
        co_return fail(fmt::format("signal-cli answered {} for the event stream. Confirm the daemon is running with "
                                   "--http and linked to the phone number.",
                                   http_status_line(status, "<unknown status code>")));
      if (status != 0 && !connected) {
        connected = true;
        mark_connected(pass.state, pass.connection.id);
      }
      buffer += chunk;
      // Checked before events are cut out, so the cap covers the unfinished rest plus the new
      // chunk: 999,990 bytes left over and a chunk of 20 end the session even if that chunk
      // completes the event.
      if (oversized || buffer.size() > kSignalEventBufferBytes)
        co_return fail("The signal-cli daemon sent an event over the safety limit.");
      for (const Json& event : signal_take_events(buffer)) {
        auto handled = co_await answer(event);
        if (!handled) co_return handled;
      }
      // Looked at only after the buffered events are answered, so messages that came with the last
      // bytes still get their turn; an unfinished block left in the buffer is dropped.
      if (ended) {
        if (status == 0)
          co_return fail(http::unreachable(fmt::format("Could not reach the signal-cli daemon at {}. Is it running?",
                                                       http::without_user_info(daemon))));
        if (!*ended) co_return fail("The Signal event stream was interrupted.");
        co_return fail("The signal-cli event stream closed; reconnecting.");
      }
      // Waits only after an empty take. More bytes may have come in while events were being
      // answered, so a take that brought some is followed by another at once.
      if (chunk.empty()) (void)co_await feed->wait();
    }
  }

  Task<Result<void>> answer(const Json& event) {
    auto inbound = signal_parse_envelope(event, account);
    if (!inbound) co_return ok();
    // A daemon that hands an event out again (a restart before it was acknowledged) must not
    // get a second answer: the sender and Signal's timestamp name the message.
    const Json& envelope = event.is_object() && event.contains("envelope") ? event["envelope"] : event;
    if (auto stamp = json_u64(json_member(envelope, "timestamp"))) {
      ReplySend send = [this](std::string target, std::string text) {
        return signal_send(daemon, account, std::move(target), std::move(text));
      };
      std::string key = fmt::format("{}:{}", inbound->sender_id, *stamp);
      co_return co_await answer_unseen_message(pass.state, pass.connection, progress, std::move(key),
                                               std::move(*inbound), std::move(send), GateFailed::retry);
    }
    // Without a timestamp there is no key to name the message by, so it is answered with no check
    // for repeats.
    auto reply = co_await handle_channel_message(pass.state, pass.connection, std::move(*inbound));
    if (!reply) co_return std::move(reply).error();
    if (!*reply) co_return ok();
    co_return co_await signal_send(daemon, account, (*reply)->target, (*reply)->text);
  }
};

}  // namespace

std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (c.value < 0 || !is_unicode_space(c.value)) out.append(text.substr(at, c.size));
    at += c.size;
  }
  return out;
}

std::string signal_rpc_id() {
  static std::atomic<std::uint64_t> calls{1};
  std::uint64_t random = 0;
  const std::string bytes = random_bytes(sizeof random);
  std::memcpy(&random, bytes.data(), sizeof random);
  // The count is atomic, so two calls in one process differ in the last 16 digits even if their
  // random halves agree: the third call ends in 0000000000000003.
  return fmt::format("{:016x}{:016x}", random, calls.fetch_add(1));
}

namespace {

// signal-cli's JSON-RPC error code for a user error: the request itself is wrong (a recipient
// that is not registered, a number that is no number), so the same send fails again. Its
// other errors (I/O, an untrusted key, a rate limit, its own trouble) may pass.
constexpr std::int64_t kSignalUserError = -1;

}  // namespace

Task<Result<Json, SendError>> signal_rpc(std::string daemon, std::string method, OrderedJson params) {
  OrderedJson body = OrderedJson::object();
  body["jsonrpc"] = "2.0";
  body["method"] = method;
  body["params"] = std::move(params);
  body["id"] = signal_rpc_id();
  http::HttpRequest request{.method = "POST", .url = daemon + "/api/v1/rpc"};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.connect_timeout = 10s;
  request.total_timeout = kRpcLimit;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return SendError(fail(http::unreachable(
        fmt::format("Could not reach the signal-cli daemon at {}. Is it running?", http::without_user_info(daemon)), answer)));
  const int status = answer->status;
  if (status == 201) co_return Json();
  // Parsed before the status is judged, so a JSON-RPC error sent with a failing status still gives
  // its own sentence instead of the bare status line.
  const Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded())
    co_return SendError(fail(fmt::format("signal-cli answered {} for {} without a JSON body.",
                                         http_status_line(status, "<unknown status code>"), method)),
                        status);
  if (parsed.is_object() && parsed.contains("error")) {
    const Json& error = parsed["error"];
    const std::string said = optional_string_member(error, "message").value_or("the request failed");
    const auto code = json_i64(json_member(error, "code"));
    // The comparison yields false for an absent code too, so `for_good` is set either way and
    // outweighs the status: code -1 is final even with a 200, while code -3 with a 400 may be
    // retried.
    co_return SendError(fail(fmt::format("signal-cli rejected {}: {}", method, cut_chars(said, 200))), status,
                        code == kSignalUserError);
  }
  if (http_success(status)) co_return parsed.is_object() && parsed.contains("result") ? parsed["result"] : Json();
  co_return SendError(
      fail(fmt::format("signal-cli answered {} for {}.", http_status_line(status, "<unknown status code>"), method)),
      status);
}

// Each piece is awaited before the next goes out, which keeps their order. A text of 13,000
// characters needs at least three calls; if the second fails, the first stays delivered and the
// third is never tried.
Task<SendResult> signal_send(std::string daemon, std::string account, std::string target, std::string text) {
  for (ReplyPiece& piece : trimmed_reply_pieces(text, kSignalPieceChars)) {
    OrderedJson params = OrderedJson::object();
    params["account"] = account;
    params["recipient"] = OrderedJson::array({target});
    params["message"] = std::move(piece.text);
    auto sent = co_await signal_rpc(daemon, "send", std::move(params));
    if (!sent) co_return piece.failed(std::move(sent).error());
  }
  co_return SendResult();
}

// Each early return drops an event that must get no answer, such as a sync envelope, a group
// message, a blank text or one of the account's own. The sender doubles as `chat_key`, which
// `send_target` later hands on unchanged as the recipient.
std::optional<InboundMessage> signal_parse_envelope(const Json& event, std::string_view account) {
  const Json& envelope = event.is_object() && event.contains("envelope") ? event["envelope"] : event;
  if (!envelope.is_object() || envelope.contains("syncMessage")) return std::nullopt;
  const Json& data = json_member(envelope, "dataMessage");
  if (!data.is_object()) return std::nullopt;
  const Json& group = json_member(data, "groupInfo");
  if (group.is_object() && group.contains("groupId")) return std::nullopt;
  const std::string text = trim(optional_string_member(data, "message").value_or(""));
  if (text.empty()) return std::nullopt;
  std::string sender = without_white_space(optional_string_member(envelope, "sourceNumber").value_or(""));
  // The number is preferred and the UUID stands in when it is missing. The prefix keeps the two
  // kinds of key apart: "ab12" becomes "uuid:ab12".
  if (sender.empty()) {
    const std::string uuid = without_white_space(optional_string_member(envelope, "sourceUuid").value_or(""));
    if (uuid.empty()) return std::nullopt;
    sender = "uuid:" + uuid;
  }
  // Answering the account's own texts could set the channel talking to itself. Both sides lose
  // their white space first, so an account entered as "+1 555 123 4567" still matches
  // "+15551234567".
  if (ascii_iequals(sender, without_white_space(account))) return std::nullopt;
  const std::string name = trim(optional_string_member(envelope, "sourceName").value_or(""));
  InboundMessage out;
  out.sender_id = sender;
  out.sender_name = name.empty() ? sender : name;
  out.chat_key = sender;
  out.text = text;
  return out;
}

std::vector<Json> signal_take_events(std::string& buffer) {
  std::vector<Json> out;
  for (;;) {
    const std::size_t lf = buffer.find("\n\n");
    const std::size_t crlf = buffer.find("\r\n\r\n");
    // `npos` is the largest value, so the minimum picks the earlier separator and is `npos` only
    // when neither is there. The unfinished tail then stays in `buffer` for the next chunk.
    const std::size_t at = std::min(lf, crlf);
    if (at == std::string::npos) return out;
    const std::size_t end = at + (at == lf ? 2 : 4);
    const std::string block = buffer.substr(0, end);
    // Cut off before any check, so a block skipped below is not found again on the next pass.
    buffer.erase(0, end);
    if (!is_valid_utf8(block)) continue;
    std::optional<std::string> name;
    std::string data;
    bool has_data = false;
    std::string_view rest = block;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty() || line.starts_with(":")) continue;
      if (line.starts_with("event:")) {
        name = trim(line.substr(6));
      } else if (line.starts_with("data:")) {
        // Several data lines form one value: "data: {" followed by "data: }" becomes "{\n}" and
        // parses as one object.
        if (has_data) data += "\n";
        data += trim(line.substr(5));
        has_data = true;
      }
    }
    if (data.empty() || (name && *name != "receive")) continue;
    Json parsed = parse_json_or_discarded(data);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
}

Task<Result<void>> run_signal(TransportPass& pass) {
  auto account = config_text(pass.settings, "account");
  if (!account) co_return fail(std::string(kNoAccount));
  auto daemon = signal_daemon_url(pass.settings);
  if (!daemon) co_return std::move(daemon).error();
  Session session{pass, *daemon, without_white_space(*account), {}};
  const std::string& id = pass.connection.id;
  auto load = [&pass, &id] { return load_connection_state(pass.state.store, id); };
  auto stored = co_await run_blocking_on(pass.state.runtime(), std::move(load));
  if (!stored) co_return std::move(stored).error();
  // Set before the stream opens, so the first event is already compared with the stored progress.
  session.progress = seen_progress(*stored);
  auto feed = BodyFeed::make(co_await asio::this_coro::executor);
  http::HttpRequest request{.method = "GET", .url = fmt::format("{}/api/v1/events?account={}", session.daemon,
                                                                 http::percent_encode(session.account))};
  request.headers = {{"Accept", "text/event-stream"}};
  request.connect_timeout = 10s;
  request.idle_timeout = std::chrono::milliseconds(0);
  // An event stream has no natural end, so its total size gets no practical cap; what may be held
  // at once is limited by the check on the buffer in `read`.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto raced = co_await first_of(BodyFeed::run(feed, std::move(request)), session.read(feed));
  // Index 1 is the reader, whose error names the reason for the end; if the download finishes
  // first, only the general sentence below is left.
  if (raced.index() == 1) co_return std::get<1>(std::move(raced));
  co_return fail("The signal-cli event stream closed; reconnecting.");
}

RunnerFrame signal_frame() { return RunnerFrame{.failure_log = "Signal channel unavailable: {}"}; }

namespace {

Task<SendResult> send_reply(ChannelSettings settings, std::string target, std::string text) {
  auto account = config_text(settings, "account");
  if (!account) co_return fail(std::string(kNoAccount));
  auto daemon = signal_daemon_url(settings);
  if (!daemon) co_return std::move(daemon).error();
  co_return co_await signal_send(std::move(*daemon), without_white_space(*account), std::move(target), std::move(text));
}

Task<Result<void>> send_typing(ChannelSettings settings, std::string target) {
  auto account = config_text(settings, "account");
  if (!account) co_return fail(std::string(kNoAccount));
  auto daemon = signal_daemon_url(settings);
  if (!daemon) co_return std::move(daemon).error();
  OrderedJson params = OrderedJson::object();
  params["account"] = without_white_space(*account);
  params["recipient"] = OrderedJson::array({std::move(target)});
  auto sent = co_await signal_rpc(std::move(*daemon), "sendTyping", std::move(params));
  // Only the sentence is passed on; the status and the verdict on a retry have no place in a
  // `Result<void>`.
  if (!sent) co_return std::move(sent).error();
  co_return ok();
}

// Hands its arguments by value to free coroutines, so the returned task refers to nothing in the
// sender. The connection id is ignored: account and address come from the settings, and no open
// stream is needed.
class SignalSender final : public ChannelSender {
 public:
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return send_reply(std::move(settings), std::move(target), std::move(text));
  }
  bool shows_typing() const override { return true; }
  Task<Result<void>> typing(ChannelSettings settings, std::string target) const override {
    return send_typing(std::move(settings), std::move(target));
  }
};

class SignalTraits final : public ChannelTraits {
 public:
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_config(settings, "account", "Enter the phone number signal-cli is linked to."));
    ASSIGN_OR_RETURN(auto url, required_config(settings, "url", "Enter the signal-cli daemon HTTP address."));
    settings.config["url"] = without_trailing_slashes(url);
    return chat_key;
  }
  bool shows_typing() const override { return true; }
  // Makes the same two presence checks as `send_target` but leaves the settings as they are, since
  // it gets them as const.
  Result<void> typing_check(const ChannelSettings& settings, const std::string&) const override {
    if (!config_text(settings, "account")) return fail("Enter the phone number signal-cli is linked to.");
    if (!config_text(settings, "url")) return fail("Enter the signal-cli daemon HTTP address.");
    return ok();
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> signal_traits() { return std::make_shared<SignalTraits>(); }

// Stops at the first refusal and takes nothing back: if the runner is refused, the traits entered
// before it stay and no sender is added. A second call for the same state therefore ends in an
// error at the latest when the sender is entered.
Result<void> add_signal_channel(ChannelsState& state) {
  if (auto r = state.traits.add("signal", signal_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("signal", framed_runner(signal_frame(), run_signal)); !r) return r;
  return state.senders.add("signal", std::make_shared<SignalSender>());
}

}  // namespace qv::channels::signal
