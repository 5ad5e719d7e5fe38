/*
 * Fetches new messages from a BlueBubbles server and sends the replies back through it. Each pass
 * of run_bluebubbles_poll loads the stored cursor, asks for one batch created after it, turns each
 * entry into an inbound message or drops it, and hands the rest to answer_unseen_message with a
 * callback to bluebubbles_send. The cursor is saved only after the whole batch is through, so a
 * failure midway makes the next pass fetch the batch again. Attempt counts live outside the pass
 * and decide when a failing message is skipped. add_bluebubbles_channel ties the checks, the
 * runner and the sender to the channels state.
 */
#include "app/channels/bluebubbles/bluebubbles.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::bluebubbles {

namespace {

using namespace std::chrono_literals;

// Bounds each whole HTTP request, sends as well as polls.
constexpr std::chrono::seconds kPollLimit{30};
// The state key of the poll cursor: the creation time, in milliseconds, the next poll asks after.
constexpr std::string_view kCursorKey = "after";

// Names the configured server without its user info, and not the request address, which carries
// the password.
std::string server_unreachable(std::string_view server, const http::HttpResult& answer) {
  return http::unreachable(fmt::format("Could not reach the BlueBubbles server at {}.", http::without_user_info(server)), answer);
}

// Splits at every ';' and keeps empty parts: "iMessage;-;+15550102345" gives "iMessage", "-" and
// "+15550102345". Even an empty guid gives one piece, so back() on the result has an element to
// return.
std::vector<std::string_view> pieces_of(std::string_view guid) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t semi = guid.find(';', start);
    out.push_back(guid.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

// Steps by code point rather than by byte, so Unicode spaces longer than one byte are found too.
bool has_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (c.value >= 0 && is_unicode_space(c.value)) return true;
    at += c.size;
  }
  return false;
}

// Accepts an email-like address (something before the '@', a dot after it, no space) or a phone
// number of at least five digits with only " ()+-." between them. "+1 (555) 010-2345" passes with
// 11 digits; "1234" is too short and "chat12345" fails at its first letter.
bool usable_address(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at != std::string_view::npos)
    return at > 0 && address.find('.', at + 1) != std::string_view::npos && !has_space(address);
  int digits = 0;
  for (char c : address) {
    if (c >= '0' && c <= '9') ++digits;
    else if (std::string_view(" ()+-.").find(c) == std::string_view::npos) return false;
  }
  return digits >= 5;
}

// Sleeps on the state's own time service, not on a clock of this file.
Task<void> pause(ChannelsState& state, std::chrono::seconds d) {
  co_await state.services.time->sleep(d);
}

// A clock before 1970 gives 0; the cast alone would turn a negative time into a huge cursor.
std::uint64_t now_ms(const ChannelsState& state) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.services.unix_ms()));
}

}  // namespace

// The password sentence is returned unchanged because bluebubbles_frame stops the runner on a
// failure that starts with it. Other statuses quote at most 120 characters of the body, made valid
// UTF-8 before the cut.
std::string bluebubbles_refusal(int status, std::string_view body) {
  if (status == 401 || status == 403) return std::string(kBlueBubblesPasswordRejected);
  return fmt::format("BlueBubbles {}: {}", http_status_line(status, "<unknown status code>"),
                     cut_chars(lossy_utf8(body), 120));
}

// Pieces go out one after another, and the first failure ends the send, so the earlier pieces may
// already be in the chat. The failure is returned through the piece it happened on.
Task<SendResult> bluebubbles_send(std::string server, std::string password, std::string chat_guid,
                                  std::string text) {
  const std::string url = bluebubbles_url(server, "message/text", password);
  for (ReplyPiece& piece : reply_pieces(text, kBlueBubblesPieceChars)) {
    OrderedJson body = OrderedJson::object();
    body["chatGuid"] = chat_guid;
    // Drawn anew for each piece, so no two pieces of a reply share an id.
    body["tempGuid"] = random_hex(16);
    body["message"] = std::move(piece.text);
    body["method"] = "apple-script";
    http::HttpRequest request{.method = "POST", .url = url};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.total_timeout = kPollLimit;
    auto answer = co_await http_call(std::move(request));
    if (!answer) co_return piece.failed(fail(server_unreachable(server, answer)));
    if (!http_success(answer->status)) {
      const bool password = answer->status == 401 || answer->status == 403;
      co_return piece.failed(SendError(fail(bluebubbles_refusal(answer->status, answer->body)), answer->status,
                                       password ? std::optional<bool>(false) : std::nullopt));
    }
  }
  co_return SendResult();
}

// Returns nothing for whatever should not be answered: own messages, entries without text, group
// chats, and senders whose address is neither an email nor a phone number. The poll still moves
// its cursor past these.
std::optional<BlueBubblesMessage> bluebubbles_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  if (message.contains("isFromMe") && message["isFromMe"] == true) return std::nullopt;
  auto text = json_trimmed_text(message, "text");
  // A message with no text but a subject is answered by its subject.
  if (!text) text = json_trimmed_text(message, "subject");
  if (!text) return std::nullopt;
  const Json& chats = json_member(message, "chats");
  const Json& chat = chats.is_array() && !chats.empty() ? chats[0] : json_member(message, "chat");
  if (!chat.is_object()) return std::nullopt;
  auto guid = json_trimmed_text(chat, "chatGuid");
  if (!guid) guid = json_trimmed_text(chat, "guid");
  if (!guid) return std::nullopt;
  const auto pieces = pieces_of(*guid);
  // The middle part of the guid marks a group: "iMessage;+;chat123" is dropped here,
  // "iMessage;-;+15550102345" goes on. The participant count below catches groups whose guid does
  // not show it.
  if (pieces.size() > 1 && pieces[1] == "+") return std::nullopt;
  const Json& participants = json_member(chat, "participants");
  if (participants.is_array() && participants.size() > 2) return std::nullopt;
  std::string sender = trim(message.contains("/handle/address"_json_pointer) &&
                                    message.at("/handle/address"_json_pointer).is_string()
                                ? message.at("/handle/address"_json_pointer).get<std::string>()
                                : std::string());
  // Without a handle address the last part of the guid stands in, which in a one-to-one chat such
  // as "iMessage;-;+15550102345" is the other person's number.
  if (sender.empty()) sender = trim(pieces.back());
  if (!usable_address(sender)) return std::nullopt;
  BlueBubblesMessage out;
  // The key is what marks a message as answered and counts its attempts, so it has to come out the
  // same on every fetch. Without a guid it is built from sender and creation time, as in
  // "+15550102345:1700000000000".
  out.key = json_trimmed_text(message, "guid").value_or(
      fmt::format("{}:{}", sender, json_u64(json_member(message, "dateCreated")).value_or(0)));
  out.inbound.sender_id = sender;
  out.inbound.sender_name = sender;
  out.inbound.chat_key = *guid;
  out.inbound.text = *text;
  return out;
}

// Counts before the attempt is made: a missing entry starts at 0, so the first call returns 1.
int BlueBubblesAttempts::count(std::string_view connection_id, std::string_view key) {
  qv::MutexLock lock(mu_);
  return ++counts_[{std::string(connection_id), std::string(key)}];
}

void BlueBubblesAttempts::forget(std::string_view connection_id, std::string_view key) {
  qv::MutexLock lock(mu_);
  counts_.erase({std::string(connection_id), std::string(key)});
}

// An error returned from here leaves the stored cursor where it was; the runner's frame decides
// what follows a failed or a clean pass.
Task<Result<void>> run_bluebubbles_poll(BlueBubblesAttempts& attempts, TransportPass& pass) {
  ChannelsState& state = pass.state;
  const std::string& id = pass.connection.id;
  auto server = config_text(pass.settings, "server");
  auto secret = secret_text(pass.settings, "password");
  // Missing setup is not a failure: the pass is marked finished and ends cleanly with the status
  // set.
  if (!server || !secret || trim(*secret).empty()) {
    set_channel_status(state, id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  auto password = required_secret(pass.settings, "password");
  if (!password) co_return std::move(password).error();

  auto load = [&state, &id] { return load_connection_state(state.store, id); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!stored) co_return std::move(stored).error();
  SeenProgress progress = seen_progress(*stored, kCursorKey);
  // A state saved by an earlier build holds its cursor as "since".
  if (!json_u64(progress.since)) {
    if (const SeenProgress earlier = seen_progress(*stored); json_u64(earlier.since)) progress.since = earlier.since;
  }
  if (!json_u64(progress.since)) {
    // The first start: what the Mac held before it is history, not messages to answer.
    progress = SeenProgress{now_ms(state), {}, std::string(kCursorKey)};
    // Saved before the first request, so a restart goes on from this moment instead of taking a
    // later one and passing over what arrived in between.
    auto saved = co_await save_progress(state, id, progress);
    if (!saved) co_return saved;
    co_await pause(state, 2s);
  }
  const std::uint64_t cursor = *json_u64(progress.since);

  OrderedJson query = OrderedJson::object();
  // With the oldest first, a backlog longer than 50 is worked off over several passes, each
  // starting from the newest time of the one before.
  query["limit"] = 50;
  query["sort"] = "ASC";
  query["after"] = cursor;
  // bluebubbles_message needs the chat's guid and its participants to tell a group from a
  // one-to-one chat.
  query["with"] = OrderedJson::array({"chat", "chat.participants"});
  http::HttpRequest request{.method = "POST", .url = bluebubbles_url(*server, "message/query", *password)};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = query.dump();
  request.total_timeout = kPollLimit;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(server_unreachable(*server, answer));
  if (!http_success(answer->status)) co_return fail(bluebubbles_refusal(answer->status, answer->body));
  const Json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail("BlueBubbles returned invalid JSON.");
  mark_connected(state, id);

  std::uint64_t newest = cursor;
  const Json& data = json_member(body, "data");
  for (const Json& message : data.is_array() ? data : Json::array()) {
    // Read before the message is filtered, so dropped entries advance the cursor as well.
    // Otherwise a full batch of own or group messages would be fetched again on every pass.
    if (auto created = json_u64(json_member(message, "dateCreated"))) newest = std::max(newest, *created);
    auto m = bluebubbles_message(message);
    if (!m || progress.has(m->key)) continue;
    // With a limit of 3, counts 1 to 3 are tried and the fourth encounter gives up.
    if (attempts.count(id, m->key) > kBlueBubblesAttempts) {
      // A message whose answer keeps failing would hold every later one back.
      append_app_log(fmt::format("BlueBubbles message {} given up after {} failed attempts.", m->key,
                                 kBlueBubblesAttempts));
      auto settle = [&state, &progress, &id, &m] {
        return outbox_delete_rt(state.store, progress.seen, progress.since, id, m->key, progress.cursor_key);
      };
      // The count is forgotten only once this has succeeded; if the store fails, the count stays
      // above the limit and the next pass gives up again instead of trying anew.
      auto settled = co_await run_blocking_on(state.runtime(), std::move(settle));
      if (!settled) co_return settled;
      attempts.forget(id, m->key);
      continue;
    }
    ReplySend send = [&server, &password](std::string target, std::string text) {
      return bluebubbles_send(*server, *password, std::move(target), std::move(text));
    };
    const std::string key = m->key;
    auto answered =
        co_await answer_unseen_message(state, pass.connection, progress, key, std::move(m->inbound), std::move(send),
                                      GateFailed::retry);
    // Ends the pass with the cursor unmoved and the attempt still counted. With cursor 1000 and
    // messages at 1100, 1200 and 1300, a failure at 1200 makes the next poll fetch all three; 1100
    // is skipped as seen and 1300 waits its turn.
    if (!answered) co_return answered;
    attempts.forget(id, key);
  }
  progress.since = newest;
  auto saved = co_await save_progress(state, id, progress);
  if (!saved) co_return saved;
  co_await pause(state, 4s);
  co_return ok();
}

RunnerFrame bluebubbles_frame() {
  return RunnerFrame{.failure_log = "BlueBubbles channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kBlueBubblesPasswordRejected}},
                     .after_clean = AfterCleanRun::again_from_two};
}

namespace {

// Takes its arguments by value because the coroutine uses them after it may have been suspended.
Task<SendResult> send_reply(ChannelSettings settings, std::string chat, std::string text) {
  auto server = config_text(settings, "server");
  if (!server) co_return fail("Enter the BlueBubbles Server address.");
  auto password = required_secret(settings, "password");
  if (!password) co_return std::move(password).error();
  co_return co_await bluebubbles_send(std::move(*server), std::move(*password), std::move(chat), std::move(text));
}

class BluebubblesTraits final : public ChannelTraits {
 public:
  // Both settings are checked only for their errors; the chat key is already the guid that
  // bluebubbles_send addresses, so it is returned unchanged.
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_config(settings, "server", "Enter the BlueBubbles Server address."));
    RETURN_IF_ERROR(required_secret(settings, "password"));
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> bluebubbles_traits() { return std::make_shared<BluebubblesTraits>(); }

Result<void> add_bluebubbles_channel(ChannelsState& state) {
  if (auto r = state.traits.add("bluebubbles", bluebubbles_traits()); !r) return r;
  // Owned by the run callback, so the counts carry over from pass to pass. They are held in memory
  // only and start from zero after a restart.
  auto attempts = std::make_shared<BlueBubblesAttempts>();
  TransportRun run = [attempts](TransportPass& pass) { return run_bluebubbles_poll(*attempts, pass); };
  if (auto r = state.runner_catalogue.add("bluebubbles", framed_runner(bluebubbles_frame(), std::move(run))); !r)
    return r;
  return state.senders.add("bluebubbles", std::make_shared<TextSender<&send_reply>>());
}

}  // namespace qv::channels::bluebubbles
