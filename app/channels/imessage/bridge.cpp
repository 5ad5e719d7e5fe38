/*
 * Runs the bridge program as a child process and answers the messages it reports. `run_imessage`
 * races `Run::loop`, `read_output` and the child's exit. `read_output` hands replies to the
 * waiting `ImsgRpc::call` and "message" notifications to the queue the loop drains, so it has to
 * be running for a call to get its answer. Replies to chats go out through `ImessageSender`, which
 * finds the live `ImsgRpc` in the shared `ImsgBridges` by command text. The progress, a row cursor
 * and the recent message keys, is loaded before the loop starts and saved as messages are dealt
 * with.
 */
#include "app/channels/imessage/bridge.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/imessage/imsg.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/waiting_replies.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"
#include "app/platform/process_asio.h"

namespace qv::channels::imessage {

namespace {

using namespace std::chrono_literals;
using Stream = asio::posix::stream_descriptor;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Errors come back as a value beside the result instead of being thrown, so the loops below can
// tell an overlong line from the end of the stream.
constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxLine = 1024 * 1024;

// A missing key counts as false, so a notification that leaves a flag out is treated as not having
// it.
bool is_true(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && *it == true;
}

// The "message" notifications, in order, until the reader ends.
struct Notifications {
  // The bell holds one ring. A ring sent before anyone waits is kept, and a second one that finds
  // it full can be dropped, because `next` looks at the queue itself after waking.
  explicit Notifications(const asio::any_io_executor& ex) : bell(ex, 1) {}
  qv::Mutex mu;
  std::deque<Json> items GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  Bell bell;

  void push(Json value) {
    {
      qv::MutexLock lock(mu);
      items.push_back(std::move(value));
    }
    (void)bell.try_send(boost::system::error_code());
  }
  void close() {
    {
      qv::MutexLock lock(mu);
      closed = true;
    }
    (void)bell.try_send(boost::system::error_code());
  }
  // The next value; none once closed and empty.
  Task<std::optional<Json>> next() {
    // The lock is let go before the wait, since `push` and `close` need it to change what is being
    // waited for. A leftover ring costs one more look at the queue, nothing else.
    for (;;) {
      {
        qv::MutexLock lock(mu);
        if (!items.empty()) {
          Json value = std::move(items.front());
          items.pop_front();
          co_return value;
        }
        // Tested after the queue, so values pushed before `close` are still handed out.
        if (closed) co_return std::nullopt;
      }
      (void)co_await bell.async_receive(kAsError);
    }
  }
};

// Reads the bridge's output until it ends: replies to their calls, messages to the queue.
Task<void> read_output(Stream& out, ImsgRpc& rpc, Notifications& notes) {
  std::string buffer;
  for (;;) {
    // The two extra bytes leave room for the line feed and for one byte too many: a line of
    // kMaxLine + 1 bytes is still found here and dropped by the size check below, while a longer
    // one gives not_found.
    auto [error, size] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, kMaxLine + 2), '\n', kAsError);
    if (error == asio::error::not_found) {  // a line past the limit: dropped whole
      // Its rest, up to the line feed, goes too: read on its own it would pass for a line.
      buffer.clear();
      // Throws the rest away in pieces of at most 64 KiB, so memory stays bounded however long the
      // line is. Once the line feed turns up, what follows it stays in the buffer as the start of
      // the next line.
      for (;;) {
        auto [skip_error, skipped] =
            co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, 64 * 1024), '\n', kAsError);
        if (!skip_error) {
          buffer.erase(0, skipped);
          break;
        }
        // The stream failed or ended while skipping; the outer read meets the same end and leaves
        // the loop.
        if (skip_error != asio::error::not_found) break;
        buffer.clear();
      }
      continue;
    }
    if (error) break;
    // `size` counts the line feed, so one byte less is the line. The buffer may already hold later
    // lines, which is why just `size` bytes are erased from it.
    const std::string line = buffer.substr(0, size - 1);
    buffer.erase(0, size);
    if (line.size() > kMaxLine) continue;
    // Output that is not a JSON object, such as a stray line of text, is passed over without
    // ending the reader.
    const Json message = parse_json_or_discarded(line);
    if (!message.is_object()) continue;
    const auto id = message.contains("id") ? json_u64(message["id"]) : std::nullopt;
    // An id alone does not make a reply; it also needs a result or an error.
    if (id && (message.contains("result") || message.contains("error"))) {
      const Json& e = json_member(message, "error");
      // An `error` of null counts as success, so {"id":3,"result":{},"error":null} delivers the
      // empty object.
      if (!e.is_null() && message.contains("error")) {
        const std::string why = e.is_object() && e.contains("message") && e["message"].is_string()
                                    ? e["message"].get<std::string>()
                                    : "request failed";
        rpc.deliver(*id, fail(fmt::format("imsg: {}", cut_chars(why, 160))));
      } else {
        rpc.deliver(*id, message.contains("result") ? message["result"] : Json());
      }
      continue;
    }
    const auto method = message.contains("method") && message["method"].is_string()
                            ? message["method"].get<std::string>()
                            : std::string();
    if (method == "message") notes.push(message.contains("params") ? message["params"] : Json());
    else if (method == "error") append_app_log("iMessage watch reported an error");
  }
  // Nothing more can arrive, so both kinds of waiters are woken: calls fail at once instead of
  // sitting out their limit, and `next` returns none when its queue is empty.
  rpc.close();
  notes.close();
}

// A child ended by a signal has no exit code to show, so the stopped sentence leaves that part
// out.
std::optional<int> exit_code_of(const platform::ExitStatus& status) {
  if (status.signal != 0 || status.code < 0) return std::nullopt;
  return status.code;
}

}  // namespace

// One call's meeting point with the reader. Both sides hold it by shared pointer, so a reply that
// comes just as the call gives up still has somewhere valid to write.
struct ImsgRpc::Slot {
  explicit Slot(const asio::any_io_executor& ex) : bell(ex, 1) {}
  qv::Mutex mu;
  std::optional<Result<Json>> outcome GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  Bell bell;
};

Task<Result<Json>> ImsgRpc::call(std::string method, OrderedJson params, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
  std::uint64_t id = 0;
  {
    // Entered before the request is written, because the reader may see the answer before the
    // write here has resumed.
    qv::MutexLock lock(mu_);
    id = next_id_++;
    pending_[id] = slot;
  }
  OrderedJson request = OrderedJson::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  const std::string line = request.dump() + "\n";
  {
    // Held for the write alone, so lines never mix, yet other calls can send theirs while this one
    // waits for its answer.
    auto guard = co_await write_mu_.lock();
    auto [error, written] = co_await asio::async_write(in_, asio::buffer(line), kAsError);
    if (error) {
      // No answer will come for a request that was not written, so its entry is taken out again.
      qv::MutexLock lock(mu_);
      pending_.erase(id);
      co_return fail("The iMessage command stopped taking requests.");
    }
  }
  // The slot is a parameter, not a capture: the coroutine's own frame then keeps it alive,
  // whatever becomes of the lambda.
  auto answered = [](std::shared_ptr<Slot> s) -> Task<void> { (void)co_await s->bell.async_receive(kAsError); };
  auto raced = co_await first_of(answered(slot), sleep_for(limit));
  {
    // The slot decides, not the winner of the race: an answer that landed together with the
    // timeout is still returned.
    qv::MutexLock lock(slot->mu);
    if (slot->outcome) co_return std::move(*slot->outcome);
    if (slot->closed) co_return fail("The iMessage command stopped before answering.");
  }
  (void)raced;
  // Once the entry is gone, a late reply finds no id in `deliver` and is dropped.
  qv::MutexLock lock(mu_);
  pending_.erase(id);
  co_return fail(fmt::format("imsg did not answer {} in time.", method));
}

void ImsgRpc::deliver(std::uint64_t id, Result<Json> outcome) {
  std::shared_ptr<Slot> slot;
  {
    // The slot leaves the map under `mu_` and is filled under its own lock, so the two locks are
    // never held together. Taking it out also means a second reply with the same id has no effect.
    qv::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  {
    qv::MutexLock lock(slot->mu);
    slot->outcome = std::move(outcome);
  }
  (void)slot->bell.try_send(boost::system::error_code());
}

void ImsgRpc::close() {
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
  {
    qv::MutexLock lock(mu_);
    closed_ = true;
    // Swapped out whole, so the slots are marked and rung without holding `mu_`.
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) {
    {
      qv::MutexLock lock(slot->mu);
      slot->closed = true;
    }
    (void)slot->bell.try_send(boost::system::error_code());
  }
}

void ImsgBridges::add(const std::string& command, std::shared_ptr<ImsgRpc> rpc) {
  qv::MutexLock lock(mu_);
  // A later run with the same command text replaces the entry.
  bridges_[command] = std::move(rpc);
}

void ImsgBridges::remove(const std::string& command, const std::shared_ptr<ImsgRpc>& rpc) {
  qv::MutexLock lock(mu_);
  auto it = bridges_.find(command);
  // The pointer is compared because a newer run may have put its own bridge under this command; an
  // old run that ends late must not take that one away.
  if (it != bridges_.end() && it->second == rpc) bridges_.erase(it);
}

std::shared_ptr<ImsgRpc> ImsgBridges::find(const std::string& command) {
  qv::MutexLock lock(mu_);
  auto it = bridges_.find(command);
  // The caller gets a share of the bridge, so a send under way keeps its `ImsgRpc` alive after the
  // run has removed it.
  return it == bridges_.end() ? nullptr : it->second;
}

Task<SendResult> imessage_send(ImsgRpc& rpc, std::string target, std::string text) {
  std::optional<std::uint64_t> chat;
  if (target.starts_with("chat:")) {
    std::string_view number = std::string_view(target).substr(5);
    // `from_chars` takes no plus sign, so it is removed first: "chat:+42" becomes "42" and then
    // chat 42.
    if (number.starts_with("+")) number.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The whole rest must be a number that fits 64 bits. "chat:42x" stops at the x and "chat:" has
    // no digits, so both go out unchanged as `to`.
    if (!number.empty() && ec == std::errc() && end == number.data() + number.size()) chat = n;
  }
  // Pieces go one at a time, each after the one before was answered, which keeps them in order.
  // The 60 s limit is per piece: a reply of three may wait up to 180 s for its answers. The first
  // failure ends the send, and that piece builds the error.
  for (ReplyPiece& piece : reply_pieces(text, kImessagePieceChars)) {
    OrderedJson params = OrderedJson::object();
    if (chat) params["chat_id"] = *chat;
    else params["to"] = target;
    params["text"] = std::move(piece.text);
    params["service"] = "auto";
    auto sent = co_await rpc.call("send", std::move(params), 60s);
    if (!sent) co_return piece.failed(std::move(sent).error());
    // The bridge took the request and refused the message: sent again, it says so again.
    if (sent->is_object() && sent->contains("success") && (*sent)["success"] == false) {
      const Json& e = json_member(*sent, "error");
      co_return piece.failed(
          SendError(fail(fmt::format("iMessage could not send the reply: {}",
                                     cut_chars(e.is_string() ? e.get<std::string>() : "send failed", 160))),
                    0, true));
    }
  }
  co_return SendResult();
}

std::optional<ImsgMessage> imessage_message(const Json& params) {
  const Json& m = json_member(params, "message");
  if (!m.is_object()) return std::nullopt;
  // Messages sent from this side have to be dropped, or the channel would answer its own replies.
  // Group messages and reactions are not answered either.
  for (const char* flag : {"is_from_me", "is_group", "is_reaction", "is_tapback"})
    if (is_true(m, flag)) return std::nullopt;
  if (auto associated = m.find("associated_message_guid");
      associated != m.end() && associated->is_string() && !associated->get<std::string>().empty())
    return std::nullopt;
  auto sender = json_trimmed_text(m, "sender");
  auto text = json_trimmed_text(m, "text");
  if (!sender || !text) return std::nullopt;
  ImsgMessage out;
  out.rowid = m.contains("id") ? json_u64(m["id"]) : std::nullopt;
  // The key is what recognises a message already answered. The guid comes first, the row number
  // stands in for it, and a message with neither is ignored because it could not be told from a
  // repeat.
  if (auto guid = m.find("guid"); guid != m.end() && guid->is_string() && !guid->get<std::string>().empty())
    out.key = guid->get<std::string>();
  else if (out.rowid)
    out.key = std::to_string(*out.rowid);
  else
    return std::nullopt;
  const auto chat = m.contains("chat_id") ? json_u64(m["chat_id"]) : std::nullopt;
  out.inbound.sender_id = *sender;
  out.inbound.sender_name = json_trimmed_text(m, "sender_name").value_or(*sender);
  // The same form `imessage_send` reads back: chat_id 42 becomes "chat:42" and is sent as chat_id
  // 42, while a message without a chat is answered to its sender through `to`.
  out.inbound.chat_key = chat ? fmt::format("chat:{}", *chat) : *sender;
  out.inbound.text = *text;
  return out;
}

namespace {

// One run's view of its connection. `rowid` and `seen` are the progress in memory; `advance` moves
// them, and they count for the next run once they are in the store.
struct Run {
  TransportPass& pass;
  ImsgRpc& rpc;
  Notifications& notes;
  std::optional<std::uint64_t> rowid;
  std::vector<std::string> seen;

  ChannelsState& state() { return pass.state; }
  const std::string& id() const { return pass.connection.id; }

  // The message answered: its key joins `seen`, its row the cursor; the state to save.
  OrderedJson advance(const ImsgMessage& m) {
    seen.push_back(m.key);
    // Keeps the newest 200 keys: with 201 held, the oldest goes. A repeat older than that is no
    // longer recognised by its key.
    if (seen.size() > kImessageSeenKept) seen.erase(seen.begin(), seen.end() - kImessageSeenKept);
    // The cursor never goes back: at 120, a message with row 118 leaves it at 120.
    if (m.rowid) rowid = rowid ? std::max(*rowid, *m.rowid) : *m.rowid;
    OrderedJson saved = OrderedJson::object();
    saved["rowid"] = rowid ? OrderedJson(*rowid) : OrderedJson();
    saved["seen"] = seen;
    return saved;
  }

  Task<Result<void>> record(OrderedJson saved, const std::string& key) {
    // The progress is saved before the outbox row is deleted. If the save fails, the row is still
    // there and the next attempt reuses its text; the other order could lose the reply and ask for
    // a new one. The references stay valid because this coroutine waits for the work to finish.
    auto work = [this, &saved, &key]() -> Result<void> {
      RETURN_IF_ERROR(save_connection_state(state().store, id(), saved));
      return outbox_delete(state().store, id(), key);
    };
    co_return co_await run_blocking_on(state().runtime(), std::move(work));
  }

  Task<Result<void>> loop() {
    OrderedJson params = OrderedJson::object();
    params["attachments"] = false;
    params["include_reactions"] = false;
    // With no saved row, the request names no starting point.
    if (rowid) params["since_rowid"] = *rowid;
    auto subscribed = co_await rpc.call("watch.subscribe", std::move(params), 30s);
    if (!subscribed) co_return std::move(subscribed).error();
    mark_connected(state(), id());
    // Subscribed: a failure from here on waits 2 s again, however long earlier ones waited.
    pass.backoff_reset = true;
    append_app_log("iMessage connected through imsg rpc");
    for (;;) {
      auto value = co_await notes.next();
      if (!value) co_return fail("The iMessage command stopped sending messages.");
      auto m = imessage_message(*value);
      // The bridge may report a message again, for instance after a new subscription; a key in
      // `seen` was dealt with and is skipped.
      if (!m || std::find(seen.begin(), seen.end(), m->key) != seen.end()) continue;
      auto look = [this, &m] { return outbox_get(state().store, id(), m->key); };
      auto stored = co_await run_blocking_on(state().runtime(), std::move(look));
      if (!stored) co_return std::move(stored).error();
      std::string to, text;
      // A reply kept by an earlier attempt is used as it stands, so the message does not go
      // through `handle_channel_message` a second time.
      if (*stored) {
        to = (*stored)->reply_to;
        text = (*stored)->message;
      } else {
        const std::string chat = m->inbound.chat_key;
        auto gate = co_await handle_channel_message(state(), pass.connection, m->inbound);
        // Three outcomes: a reply to send, a success without one, which leaves `to` empty so that
        // the message is just recorded, and a failure, which is answered with an apology to the
        // chat.
        if (gate && *gate) {
          to = (*gate)->target;
          text = (*gate)->text;
        } else if (!gate) {
          append_app_log(fmt::format("iMessage channel turn failed: {}", gate.error().message));
          set_channel_status(state(), id(), kMessageFailedStatus);
          to = chat;
          text = std::string(kGateApology);
        }
        if (!to.empty()) {
          // Stored before any attempt to send, so a run that ends from here on finds the finished
          // reply again.
          auto put = [this, &m, &to, &text] { return outbox_put(state().store, id(), m->key, to, text); };
          auto kept = co_await run_blocking_on(state().runtime(), std::move(put));
          if (!kept) co_return kept;
        }
      }
      OrderedJson saved = advance(*m);
      if (!to.empty()) {
        // Kept with the message recorded as answered, the reply goes out from its chat's own
        // sender, so the next message is read at once whatever the bridge does with this one.
        auto queued = co_await queue_stored_reply(state(), id(), m->key, to, text, saved);
        // Neither sent nor kept: the row stays and the message, unrecorded, is answered again.
        if (queued.fate == QueuedReply::Fate::not_kept) co_return fail(std::move(queued.why));
        // A dropped reply is logged and the message still recorded below, so it is not answered
        // again.
        if (queued.fate == QueuedReply::Fate::dropped)
          append_app_log(fmt::format("iMessage reply not delivered: {}", queued.why));
      }
      auto recorded = co_await record(std::move(saved), m->key);
      if (!recorded) co_return recorded;
    }
  }
};

}  // namespace

Task<Result<void>> run_imessage(std::shared_ptr<ImsgBridges> bridges, TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto started = start_imsg_bridge(pass.settings);
  if (!started) co_return std::move(started).error();
  const std::string command = std::move(started->command);
  const std::string program = std::move(started->program);
  // Killed, with whatever it started, when this run ends.
  std::unique_ptr<platform::ChildProcess> child = std::move(started->child);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The bridge's input now belongs to `rpc`; its output and error pipes get streams of their own.
  auto rpc = std::make_shared<ImsgRpc>(platform::pipe_stream(ex, std::move(child->stdin_pipe())));
  Stream out = platform::pipe_stream(ex, std::move(child->stdout_pipe()));
  auto last = std::make_shared<ImsgLastError>();
  // Runs detached and may outlast this coroutine, so it owns its stream and shares `last`.
  asio::co_spawn(ex, keep_imsg_last_error(platform::pipe_stream(ex, std::move(child->stderr_pipe())), last),
                 asio::detached);
  // From here on, every way out has to remove the entry again, or senders would keep finding a
  // bridge whose run is over.
  bridges->add(command, rpc);

  const std::string& id = pass.connection.id;
  auto load = [&state, &id] { return load_connection_state(state.store, id); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(load));
  // Without its state the run would answer what it answered before.
  if (!stored) {
    bridges->remove(command, rpc);
    co_return std::move(stored).error();
  }
  Notifications notes(ex);
  Run run{pass, *rpc, notes, std::nullopt, {}};
  // A connection without saved state starts with no cursor and no keys.
  if (stored->is_object()) {
    if (stored->contains("rowid")) run.rowid = json_u64((*stored)["rowid"]);
    run.seen = seen_progress(*stored).seen;
  }
  // The loop and the reader must run side by side: the loop's first step, the subscription, waits
  // for an answer that `read_output` delivers.
  auto raced = co_await first_of(first_of(run.loop(), read_output(out, *rpc, notes)), platform::async_wait_exit(*child));
  bridges->remove(command, rpc);
  // The races flatten: the loop's end, the output's end, the exit.
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  // The sentences name only the program: the Command's arguments may hold a password.
  if (raced.index() == 1) {
    // The output ended: the exit, if it comes within 5 s, says how; else it is still running.
    auto exited = co_await first_of(platform::async_wait_exit(*child), channel_sleep(state, 5s));
    ImsgEnd end{.exit_code = std::nullopt, .still_running = exited.index() == 1};
    if (exited.index() == 0) end.exit_code = exit_code_of(std::get<0>(exited));
    co_return fail(co_await imessage_stopped_after(program, end, last));
  }
  co_return fail(co_await imessage_stopped_after(program, {.exit_code = exit_code_of(std::get<2>(raced))}, last));
}

RunnerFrame imessage_frame() {
  // The prefixes match sentences written elsewhere, such as "The Command has an unclosed single
  // quote." and "Enter the Command that runs imsg rpc.", so rewording those means changing these
  // too. A program that was not found matches neither.
  return RunnerFrame{.failure_log = "iMessage channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, "The Command has"},
                                   {StopTest::Kind::starts_with, "Enter"}}};
}

namespace {

// The lookup uses the exact command text the bridge was started with. After the command is edited,
// no bridge is found until a run has started with the new text.
Task<SendResult> send_reply(std::shared_ptr<ImsgBridges> bridges, ChannelSettings settings, std::string target,
                            std::string text) {
  auto command = config_text(settings, "command");
  if (!command) co_return SendError(fail("Enter the Command that runs imsg rpc."));
  auto rpc = bridges->find(*command);
  if (!rpc) co_return SendError(fail("iMessage is not connected right now."));
  co_return co_await imessage_send(*rpc, std::move(target), std::move(text));
}

class ImessageTraits final : public ChannelTraits {
 public:
  ImessageTraits() : ChannelTraits(ChannelFacts{.no_sender = "iMessage is not connected right now."}) {}
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_config(settings, "command", "Enter the Command that runs imsg rpc."));
    // The chat key already has the form `imessage_send` accepts, so it is the target unchanged.
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> imessage_traits() { return std::make_shared<ImessageTraits>(); }

namespace {

class ImessageSender final : public ChannelSender {
 public:
  explicit ImessageSender(std::shared_ptr<ImsgBridges> bridges) : bridges_(std::move(bridges)) {}
  // The first argument is not needed, since the command in the settings picks the bridge.
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return send_reply(bridges_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  std::shared_ptr<ImsgBridges> bridges_;
};

}  // namespace

Result<void> add_imessage_channel(ChannelsState& state) {
  return add_imessage_channel(state, std::make_shared<ImsgBridges>());
}

// Runner and sender must be given the same `bridges`: one enters the running bridge there, the
// other looks it up. Registration stops at the first failure and returns it.
Result<void> add_imessage_channel(ChannelsState& state, std::shared_ptr<ImsgBridges> bridges) {
  if (auto r = state.traits.add("imessage", imessage_traits()); !r) return r;
  TransportRun run = [bridges](TransportPass& pass) { return run_imessage(bridges, pass); };
  if (auto r = state.runner_catalogue.add("imessage", framed_runner(imessage_frame(), std::move(run))); !r) return r;
  return state.senders.add("imessage", std::make_shared<ImessageSender>(bridges));
}

}  // namespace qv::channels::imessage
