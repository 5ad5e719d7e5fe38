// A personal Zalo account through zca: its listener's lines read into messages, replies sent
// with "msg send", and the runner: each attempt checks the login, learns the account's own id,
// starts one listener and answers its lines one at a time until it ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/zalo_personal/zca.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/process_asio.h"

namespace qv::channels::zalo_personal {

namespace {

using namespace std::chrono_literals;

constexpr auto kQueryLimit = 15s;
// Applies to each piece of a reply, not to the reply as a whole.
constexpr auto kSendLimit = 30s;
// A line that reaches 1 MiB without a line feed makes the read fail, which ends the attempt
// instead of letting the buffer grow.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::string_view kNotLoggedIn = "Not logged in to Zalo. Run zca auth login in a terminal.";
constexpr std::string_view kLoginHelp =
    "In a terminal, run: zca auth login — then scan the QR code with the Zalo app. Quonvelli connects on its own once "
    "you are logged in.";

const Json& member(const Json& value, std::string_view key) { return json_member(value, key); }

// A non-negative integer, or a text of an optional "+" and digits; 0 otherwise.
std::uint64_t stamp_of(const Json& value) {
  if (auto n = json_u64(value)) return *n;
  if (!value.is_string()) return 0;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits; a twentieth could
  // overflow the sum below.
  if (text.empty() || text.size() > 19) return 0;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

}  // namespace

// None means that the output gave no usable id; listen_once then goes on without one.
std::optional<std::string> zalo_personal_own_id(std::string_view output) {
  const Json parsed = parse_json_or_discarded(trim(output));
  if (parsed.is_discarded()) return std::nullopt;
  const Json& account = parsed.is_object() && parsed.contains("data") ? parsed["data"] : parsed;
  if (!account.is_object()) return std::nullopt;
  // A present "userId" decides alone: when it is null or empty, "uid" is not tried.
  const Json& id = account.contains("userId") ? account["userId"] : member(account, "uid");
  // A numeric id becomes its digits, so 42 can be compared with a sender id held as the text "42".
  if (id.is_number()) return id.dump();
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  return std::nullopt;
}

// Returns none for whatever needs no answer: lines that are not JSON objects, group messages,
// messages without text and the account's own. The caller just reads on.
std::optional<zalo::ZaloMessage> zalo_personal_parse_message(std::string_view line, const std::optional<std::string>& own_id) {
  const Json m = parse_json_or_discarded(trim(line));
  if (!m.is_object()) return std::nullopt;
  const Json& metadata = member(m, "metadata");
  const Json& is_group = member(metadata, "isGroup");
  if (is_group == true) return std::nullopt;
  // The type is consulted only when "isGroup" is not a boolean, so an explicit false keeps a
  // message even with type 1.
  if (!is_group.is_boolean() && member(m, "type").is_number_integer() && member(m, "type") == 1) return std::nullopt;
  auto thread = json_id_text(member(m, "threadId"));
  if (!thread) return std::nullopt;
  auto text = json_trimmed_text(m, "content");
  if (!text) return std::nullopt;
  // Without a "fromId" the thread id stands for the sender.
  std::string sender = json_id_text(member(metadata, "fromId")).value_or(*thread);
  // Keeps the account from answering itself. When own_id is unknown, "isSelf" is the only guard
  // left.
  if ((own_id && *own_id == sender) || member(m, "isSelf") == true) return std::nullopt;
  const std::uint64_t stamp = stamp_of(member(m, "timestamp"));
  // The id is what marks a message as seen, so there must be one. The last resort joins the thread
  // and the raw stamp, as in "77:1700000000123".
  std::string id = json_id_text(member(m, "msgId"))
                       .value_or(json_id_text(member(m, "cliMsgId")).value_or(fmt::format("{}:{}", *thread, stamp)));
  std::string name = json_trimmed_text(metadata, "senderName").value_or(sender);
  // Stamps from 100000000001 up are taken as milliseconds: 1700000000123 becomes 1700000000, while
  // 1700000000 stays as it is. The name was filled in earlier because its fallback copies the
  // sender, which is moved away here.
  return zalo::ZaloMessage{.id = std::move(id),
                     .date = stamp >= 100'000'000'001ull ? stamp / 1000 : stamp,
                     .sender_id = std::move(sender),
                     .sender_name = std::move(name),
                     .chat_id = std::move(*thread),
                     .text = std::move(*text)};
}

Task<SendResult> zalo_personal_send(AsyncRuntime* runtime, ChannelSettings settings, std::string thread_id,
                                    std::string text) {
  // The thread id is a bare argument, so one with a leading "-" could be read by zca as an option.
  if (thread_id.empty() || thread_id.starts_with('-')) co_return fail("The Zalo chat identifier was invalid.");
  // One run of zca per piece, in order, so the parts arrive in sequence; 4500 characters need at
  // least three runs. The first failure stops the rest and is reported through its piece.
  for (ReplyPiece& piece : trimmed_reply_pieces(text, zalo::kZaloPieceChars)) {
    std::vector<std::string> args{"msg", "send"};
    // So that zca does not read the piece as one of its options.
    if (piece.text.starts_with('-')) args.push_back("--");
    args.push_back(thread_id);
    args.push_back(std::move(piece.text));
    const std::chrono::milliseconds limit = kSendLimit;
    auto sent = co_await run_zca(runtime, settings, std::move(args), limit);
    // This failure means zca did not start or took too long; the next one means it ran and exited
    // with an error, whose text is quoted.
    if (!sent) co_return piece.failed(std::move(sent).error());
    if (!sent->succeeded) {
      const std::string said = sent->text.empty() ? std::string("no details") : cut_chars(sent->text, 160);
      co_return piece.failed(fail(fmt::format("zca could not send the reply: {}", said)));
    }
  }
  co_return SendResult();
}

namespace {

// One attempt; it only ends with the reason.
Task<Error> listen_once(ChannelsState& state, const EnabledConnection& pass) {
  // A reference into the runner's own copy of the connection, which stays alive while this
  // coroutine is suspended.
  const std::string& id = pass.connection.id;
  AsyncRuntime* runtime = state.runtime();
  std::vector<std::string> login_args{"auth", "status"};
  const std::chrono::milliseconds query = kQueryLimit;
  auto login = co_await run_zca(runtime, pass.settings, std::move(login_args), query);
  if (!login) co_return login.error();
  if (!login->succeeded) {
    // The login help stays on display across attempts until a later login check succeeds and
    // clears it.
    set_channel_display(state, id, std::nullopt, std::string(kLoginHelp));
    co_return Error{std::string(kNotLoggedIn)};
  }
  set_channel_display(state, id, std::nullopt, std::nullopt);
  std::vector<std::string> me_args{"me", "info", "-j"};
  auto me = co_await run_zca(runtime, pass.settings, std::move(me_args), query);
  if (!me) co_return me.error();
  std::optional<std::string> own_id;
  // A zca that runs but reports failure here does not end the attempt; the own id is then unknown.
  if (me->succeeded) own_id = zalo_personal_own_id(me->text);

  // Clamped at 0, because a negative clock value would turn into a huge unsigned time. It is in
  // seconds, like the message dates it is compared with.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
  auto load = [&state, &id, now] { return zalo::zalo_load_state(state.store, id, now, zalo::kZaloClawbotSeenKept); };
  // The store is read on the blocking pool. The lambda may hold references, since this coroutine
  // waits for it to finish.
  auto seen = co_await run_blocking_on(runtime, std::move(load));
  if (!seen) co_return seen.error();

  platform::SpawnOptions options = zca_command(pass.settings, {"listen", "-r", "-k"});
  // Nothing here reads the listener's errors, and a full pipe would block zca.
  options.err = platform::Stdio::null;
  auto spawn = [&options] { return platform::spawn_process(options); };
  auto spawned = co_await run_blocking_on(runtime, std::move(spawn));
  if (!spawned) co_return Error{zca_start_error(pass.settings)};
  // Killed with its process group when the attempt ends, however it ends.
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);
  if (!child->stdout_pipe()) co_return Error{"The zca listener output is unavailable."};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto out = platform::pipe_stream(executor, std::move(child->stdout_pipe()));
  mark_connected(state, id);
  append_app_log("Zalo personal listener started");

  // Holds its own copy of the settings and copies them again for each send, so one reply leaves
  // them intact for the next.
  const ReplySend send = [runtime, settings = pass.settings](std::string target, std::string text) {
    return zalo_personal_send(runtime, settings, std::move(target), std::move(text));
  };
  // Lives outside the loop because a read may bring in more than one line, and the surplus belongs
  // to the next round.
  std::string buffer;
  for (;;) {
    // The size counts up to and including the line feed: with "a\nbc" in the buffer it is 2, and
    // "bc" stays behind. Errors come back as a value instead of being thrown.
    auto [error, size] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) {
      // A last line without its line feed still counts.
      if (!buffer.empty())
        if (auto message = zalo_personal_parse_message(std::exchange(buffer, {}), own_id))
          if (auto turned = co_await zalo::zalo_inline_turn(state, pass.connection, *seen, std::move(*message),
                                                      zalo::ZaloOld::record, "Zalo personal turn failed: {}", send);
              !turned)
            co_return turned.error();
      (void)co_await platform::async_wait_exit(*child);
      // Even an orderly exit is returned as an error, so the runner waits and starts a new
      // listener.
      co_return Error{"The zca listener stopped; restarting."};
    }
    if (error) co_return Error{"The zca listener output was interrupted."};
    // Copied out before the erase shifts the buffer. The line feed is still on it, and the parser
    // trims it.
    const std::string line = buffer.substr(0, size);
    buffer.erase(0, size);
    auto message = zalo_personal_parse_message(line, own_id);
    if (!message) continue;
    // The turn ends before the next line is read, so messages are answered one by one in their
    // order. A failed turn ends the whole attempt, and the message stays unseen.
    if (auto turned = co_await zalo::zalo_inline_turn(state, pass.connection, *seen, std::move(*message), zalo::ZaloOld::record,
                                                "Zalo personal turn failed: {}", send);
        !turned)
      co_return turned.error();
  }
}

// Repeats attempts until the connection can no longer be read as enabled.
Task<void> zalo_personal_runner(RunnerContext context) {
  ChannelsState& state = *context.channels;
  // Declared outside the loop, so a new attempt does not reset it here.
  std::uint64_t delay = kFirstBackoffSeconds;
  for (;;) {
    // Read again before each attempt, so changed settings take effect at the next reconnect.
    auto pass = co_await read_enabled_connection(state, context);
    if (!pass) {
      set_channel_display(state, context.connection_id, std::nullopt, std::nullopt);
      co_return;
    }
    const Error error = co_await listen_once(state, *pass);
    append_app_log(fmt::format("Zalo personal channel unavailable: {}", error.message));
    // Set before the wait, so the reason is visible while the runner is backing off.
    set_channel_status(state, context.connection_id, error.message);
    co_await reconnect_backoff(state, delay);
  }
}

}  // namespace

namespace {

// Sends outside the polling loop take the same path as the runner's replies. The runtime is not
// owned and must outlive the sender.
class ZaloPersonalSender final : public ChannelSender {
 public:
  explicit ZaloPersonalSender(AsyncRuntime* runtime) : runtime_(runtime) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return zalo_personal_send(runtime_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  AsyncRuntime* runtime_;
};

}  // namespace

// Both entries use the key "zalo-personal", the id of the catalogue row. If the runner is refused,
// the sender is not added.
Result<void> add_zalo_personal_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("zalo-personal", zalo_personal_runner); !r) return r;
  return state.senders.add("zalo-personal", std::make_shared<ZaloPersonalSender>(state.runtime()));
}

}  // namespace qv::channels::zalo_personal
