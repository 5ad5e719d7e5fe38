/*
 * Keeps one long connection per WeCom bot and carries messages both ways over it. run_wecom_at
 * connects, registers the session's WecomLink by bot id and then reads frames: messages go to a
 * queue that wecom_turn works through, and other frames with a request id go to whoever waits for
 * them. Outgoing frames are pushed to the link's writer queue, which write_frames alone sends.
 * wecom_send joins the two directions by registering a waiter under the request id, pushing the
 * frame and waiting for the read loop to hand over the answer.
 */
#include "app/channels/wecom/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/waiting_replies.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::wecom {

using namespace std::chrono_literals;

// One pending request. The bell has room for one value, so an answer that comes before anyone
// listens is kept and not lost. A frame means answered; an empty value means that no answer will
// come.
struct WecomLink::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : bell(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Json>)> bell;
};

// Registers a waiter for the id. If one is already there, it is rung with an empty value first, so
// its wecom_send ends at once and does not sit out the time limit.
std::shared_ptr<WecomLink::Waiter> WecomLink::wait_for(const std::string& req_id) {
  auto waiter = std::make_shared<Waiter>(writer_executor());
  qv::MutexLock lock(mu_);
  if (auto it = pending_.find(req_id); it != pending_.end()) (void)it->second->bell.try_send(boost::system::error_code(), std::nullopt);
  pending_.insert_or_assign(req_id, waiter);
  return waiter;
}

// Compares the waiter as well as the id: after a replacement under the same id, the older request
// must not remove the newer one's entry.
void WecomLink::forget(const std::string& req_id, const std::shared_ptr<Waiter>& waiter) {
  qv::MutexLock lock(mu_);
  if (auto it = pending_.find(req_id); it != pending_.end() && it->second == waiter) pending_.erase(it);
}

// Takes the waiter out under the lock and rings it after the lock is released. Each entry is used
// once, so a second frame with the same id finds nothing and returns false.
bool WecomLink::answer(const std::string& req_id, Json frame) {
  std::shared_ptr<Waiter> waiter;
  {
    qv::MutexLock lock(mu_);
    auto it = pending_.find(req_id);
    if (it == pending_.end()) return false;
    waiter = std::move(it->second);
    pending_.erase(it);
  }
  (void)waiter->bell.try_send(boost::system::error_code(), std::optional<Json>(std::move(frame)));
  return true;
}

// Swaps the whole table out under the lock, then rings every waiter with an empty value, which
// wecom_send reports as a dropped connection.
void WecomLink::drop_all() {
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> dropped;
  {
    qv::MutexLock lock(mu_);
    dropped.swap(pending_);
  }
  for (auto& [id, waiter] : dropped) (void)waiter->bell.try_send(boost::system::error_code(), std::nullopt);
}

namespace {

// The live sessions by bot id, kept in the channel state.
class WecomLinks {
 public:
  std::shared_ptr<WecomLink> find(std::string_view bot_id) EXCLUDES(mu_) {
    qv::MutexLock lock(mu_);
    auto it = links_.find(bot_id);
    return it == links_.end() ? nullptr : it->second;
  }
  // A newer session for the same bot takes the place of the older one, whose link stays alive for
  // as long as others still hold it.
  void put(const std::string& bot_id, std::shared_ptr<WecomLink> link) EXCLUDES(mu_) {
    qv::MutexLock lock(mu_);
    links_.insert_or_assign(bot_id, std::move(link));
  }
  // Removes the entry only while it is still `link`'s.
  void remove(std::string_view bot_id, const std::shared_ptr<WecomLink>& link) EXCLUDES(mu_) {
    qv::MutexLock lock(mu_);
    if (auto it = links_.find(bot_id); it != links_.end() && it->second == link) links_.erase(it);
  }

 private:
  qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<WecomLink>, std::less<>> links_ GUARDED_BY(mu_);
};

WecomLinks& wecom_links(ChannelsState& state) { return state.adapters.get<WecomLinks>(); }

// Reads a string by JSON pointer, such as "/from/userid". A missing step and a value of another
// type both give none, so callers need no type checks of their own.
std::optional<std::string> text_at(const Json& value, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!value.is_object() || !value.contains(p) || !value.at(p).is_string()) return std::nullopt;
  return value.at(p).get<std::string>();
}

// The session's one writer: every frame goes out in queue order; a failed write closes the
// socket so the session loop sees the drop.
Task<void> write_frames(std::shared_ptr<ChannelSocket> socket, std::shared_ptr<WecomLink> link,
                        std::shared_ptr<std::atomic<bool>> broken) {
  while (auto frame = co_await link->writer.pop()) {
    if (auto sent = co_await socket->send_text(std::move(*frame)); !sent) {
      // Set before the socket is closed, so that the read loop, woken by the close, can tell a
      // failed write from a close by WeCom. Closing the writer makes later pushes fail at once.
      broken->store(true);
      link->writer.close();
      co_await socket->close();
      co_return;
    }
  }
}

// Takes the waiter by value so that the bell lives as long as this wait does, even once the table
// has let go of it.
Task<std::optional<Json>> await_answer(std::shared_ptr<WecomLink::Waiter> waiter) {
  auto [error, frame] = co_await waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return frame;
}

constexpr std::string_view kWecomPlatform = "WeCom";

// Handles the session's messages one at a time in arrival order, until the queue is closed. It
// runs apart from the read loop because its sends wait for answers that only that loop can
// deliver.
Task<void> wecom_turn(ChannelsState& state, ChannelConnection connection, std::shared_ptr<WecomLink> link,
                      std::shared_ptr<BoundedQueue<WecomMessage>> queue) {
  while (auto message = co_await queue->pop()) {
    InboundMessage inbound;
    inbound.chat_key = message->chat_key;
    inbound.sender_id = message->sender_id;
    inbound.sender_name = message->sender_id;
    inbound.text = message->text;
    // Borrows the message and the other locals by reference, so it must not be called after this
    // round of the loop has ended.
    QueuedReplySend send = [&](GateReply reply) -> Task<Result<void>> {
      const std::string& target = reply.target;
      // The prefix "single:" is 7 characters long, so "single:u1" yields the user id "u1" below,
      // and a bare "single:" does not count as a person.
      const bool single = target.starts_with("single:") && target.size() > 7;
      const std::vector<std::string> pieces = text_pieces(reply.text, 4000);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // All pieces reuse the request id of the callback. Each is awaited before the next is
        // sent, otherwise wait_for would replace the waiter of the piece before.
        auto answered =
            co_await wecom_send(state, link, "aibot_respond_msg", message->req_id, wecom_markdown_body(piece));
        // A person can also be written to without a callback, so the same piece is tried once more
        // as a new request with its own id.
        if (!answered && single) {
          append_app_log(
              fmt::format("WeCom reply on the callback failed, sending instead: {}", answered.error().message));
          OrderedJson body = wecom_markdown_body(piece);
          body["chatid"] = target.substr(7);
          answered = co_await wecom_send(state, link, "aibot_send_msg", request_id("aibot_send_msg"), std::move(body));
        }
        if (answered) continue;
        // A group is answered only on its callback, so nothing can send the rest later.
        if (!single) co_return std::move(answered).error();
        // The rest waits for its retry with the chat's waiting replies; both tries just failed,
        // so the first retry comes after the usual pause, not at once.
        std::string rest;
        // Starts at the failed piece, not after it: with three pieces and a failure at the second,
        // the rest is pieces two and three. Those already delivered are not repeated.
        for (std::size_t j = i; j < pieces.size(); ++j) rest += pieces[j];
        auto queued = co_await wait_reply(state, connection.id, target, std::move(rest), answered.error().message);
        // Only a dropped rest fails the reply. Once it is queued, the loop ends and the reply
        // counts as handled, since the waiting replies now own what remains.
        if (queued.fate == QueuedReply::Fate::dropped) co_return fail(std::move(queued.why));
        break;
      }
      co_return ok();
    };
    co_await answer_queued_message(state, connection, kWecomPlatform, std::move(inbound), std::move(send));
  }
}

}  // namespace

asio::any_io_executor WecomLink::writer_executor() { return writer_ex_; }

// Sends one request and waits for the frame that carries the same id. It fails when the link is
// closed, when the time limit passes, when the connection drops or when WeCom reports an error;
// otherwise it returns the answer frame.
Task<Result<Json>> wecom_send(ChannelsState& state, std::shared_ptr<WecomLink> link, std::string cmd, std::string req_id,
                              OrderedJson body) {
  // Registered before the push: the answer could otherwise arrive before anyone waits for it and
  // be thrown away.
  auto waiter = link->wait_for(req_id);
  if (!co_await link->writer.push(wecom_frame(cmd, req_id, body))) {
    link->forget(req_id, waiter);
    co_return fail(std::string(kWecomNotConnected));
  }
  auto raced = co_await first_of(await_answer(waiter), channel_sleep(state, kWecomAnswerLimit));
  // Needed after a timeout, so that the entry does not stay behind; a late answer then finds no
  // waiter. After a normal answer the entry is already gone and this does nothing.
  link->forget(req_id, waiter);
  if (raced.index() == 1) co_return fail("WeCom did not answer in time.");
  auto frame = std::get<0>(std::move(raced));
  if (!frame) co_return fail("WeCom long connection dropped.");
  const Json& answer = *frame;
  // The pair holds the code first and the text second, while the sentence names them the other way
  // round.
  if (auto refused = wecom_error(answer))
    co_return fail(fmt::format("WeCom refused the message ({}, code {}).", refused->second, refused->first));
  co_return std::move(*frame);
}

std::shared_ptr<WecomLink> wecom_live_link(ChannelsState& state, std::string_view bot_id) {
  return wecom_links(state).find(bot_id);
}

// Removes a leading mention up to the first space: "@Bot hello" becomes "hello". A mention with
// nothing after it gives an empty text, which wecom_parse_message then drops.
std::string wecom_strip_mention(std::string_view text) {
  std::string t = trim(text);
  if (!t.starts_with('@')) return t;
  for (std::size_t i = 0; i < t.size();) {
    // Steps by whole code points because a space may take several bytes, as the ideographic space
    // U+3000 does in UTF-8.
    const CodePoint cp = code_point_at(t, i);
    if (is_unicode_space(cp.value)) return trim(std::string_view(t).substr(i + cp.size));
    i += cp.size;
  }
  return "";
}

// Gives a message only when everything a turn needs is there: a callback command, a request id,
// the type text, a sender and some text after trimming. Anything else gives none, and the read
// loop decides what to do with the frame.
std::optional<WecomMessage> wecom_parse_message(const Json& frame) {
  const auto cmd = text_at(frame, "/cmd");
  if (cmd != std::optional<std::string>("aibot_msg_callback") && cmd != std::optional<std::string>("aibot_callback"))
    return std::nullopt;
  auto req_id = wecom_req_id(frame);
  if (!req_id) return std::nullopt;
  // The contains check comes first because indexing a constant JSON object with a missing key is
  // undefined behaviour.
  const Json body = frame.contains("body") ? frame["body"] : Json();
  if (!body.is_object() || text_at(body, "/msgtype") != std::optional<std::string>("text")) return std::nullopt;
  const std::string user = trim(text_at(body, "/from/userid").value_or(""));
  if (user.empty()) return std::nullopt;
  const bool group = ascii_lower(text_at(body, "/chattype").value_or("")) == "group";
  auto content = text_at(body, "/text/content");
  if (!content) return std::nullopt;
  std::string text = single_spaced(group ? wecom_strip_mention(*content) : trim(*content));
  if (text.empty()) return std::nullopt;
  WecomMessage out;
  if (group) {
    auto chat = text_at(body, "/chatid");
    if (!chat || chat->empty()) return std::nullopt;
    // The prefix keeps groups and persons apart and is what the sending code tests later:
    // "group:c9" can only be answered on its callback, "single:u1" can also be written to
    // directly.
    out.chat_key = fmt::format("group:{}", *chat);
  } else {
    out.chat_key = fmt::format("single:{}", user);
  }
  auto msgid = text_at(body, "/msgid");
  // The message id is what the read loop admits messages by; the request id stands in when it is
  // missing or empty.
  out.message_id = msgid && !msgid->empty() ? *msgid : *req_id;
  out.req_id = std::move(*req_id);
  out.sender_id = user;
  out.text = std::move(text);
  return out;
}

bool wecom_is_disconnect_event(const Json& frame) {
  return text_at(frame, "/cmd") == std::optional<std::string>("aibot_event_callback") &&
         text_at(frame, "/body/event/eventtype") == std::optional<std::string>("disconnected_event");
}

OrderedJson wecom_markdown_body(std::string_view text) {
  return OrderedJson{{"msgtype", "markdown"}, {"markdown", OrderedJson{{"content", text}}}};
}

// Sends text to a person through the bot's live session. It opens no connection of its own, so
// without a running session it fails as not connected, an error not marked as final, unlike the
// one for a group.
Task<SendResult> wecom_send_chat(ChannelsState& state, ChannelSettings settings, std::string chat_key, std::string text) {
  auto wecom = wecom_settings(settings);
  if (!wecom) co_return std::move(wecom).error();
  // No later try reaches a group on its own either.
  if (!chat_key.starts_with("single:") || chat_key.size() <= 7)
    co_return SendError(fail("WeCom only lets the bot answer a group right after someone mentions it."), 0, true);
  auto link = wecom_live_link(state, wecom->bot_id);
  if (!link) co_return fail(std::string(kWecomNotConnected));
  // Each piece gets its own request id and is awaited before the next, which keeps the order. The
  // first failure ends the sending with an error made by that piece.
  for (const ReplyPiece& piece : reply_pieces(text, 4000)) {
    OrderedJson body = wecom_markdown_body(piece.text);
    body["chatid"] = chat_key.substr(7);
    auto sent = co_await wecom_send(state, link, "aibot_send_msg", request_id("aibot_send_msg"), std::move(body));
    if (!sent) co_return piece.failed(std::move(sent).error());
  }
  co_return SendResult();
}

RunnerFrame wecom_runner_frame() {
  return RunnerFrame{.failure_log = "WeCom channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, "WeCom rejected this Bot ID or Secret."}},
                     .long_run_reset = std::chrono::seconds(120),
                     .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_wecom(TransportPass& pass) { co_return co_await run_wecom_at(pass, std::string(kWecomSocketUrl)); }

Task<Result<void>> run_wecom_at(TransportPass& pass, std::string url) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  // Missing settings are not an error: the pass is marked finished and returns success, so no
  // failure is logged for a channel nobody has filled in yet.
  if (!config_text(pass.settings, "botId") || !secret_text(pass.settings, "secret")) {
    set_channel_status(state, id, "Needs setup");
    pass.finished = true;
    co_return ok();
  }
  auto wecom = wecom_settings(pass.settings);
  if (!wecom) co_return std::move(wecom).error();
  auto opened = co_await wecom_connect(*wecom, std::move(url));
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<WecomLink>(ex);
  WecomLinks& links = wecom_links(state);
  links.put(wecom->bot_id, link);
  auto queue = std::make_shared<BoundedQueue<WecomMessage>>(ex, kUnboundedQueue);
  // Leaves the registry (only this session's entry) and ends the writer and the worker.
  struct SessionEnd {
    WecomLinks& links;
    std::string bot_id;
    std::shared_ptr<WecomLink> link;
    std::shared_ptr<BoundedQueue<WecomMessage>> queue;
    // Runs on every way out of the session. The writer is closed before the waiters are dropped: a
    // send that registers after drop_all then fails on its push and does not wait out the time
    // limit.
    ~SessionEnd() {
      links.remove(bot_id, link);
      link->writer.close();
      link->drop_all();
      queue->close();
    }
  } session_end{links, wecom->bot_id, link, queue};
  mark_connected(state, id);
  append_app_log(fmt::format("WeCom connected for bot {}", wecom->bot_id));
  // The worker shares ownership of the link and queue but gets the state by reference. It ends
  // when SessionEnd closes the queue.
  if (state.runtime() != nullptr) state.runtime()->spawn(wecom_turn(state, pass.connection, link, queue), "wecom worker");
  auto broken = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, write_frames(socket, link, broken), asio::detached);
  SocketInbox inbox(socket, ex);
  auto last_arrival = channel_steady(state);
  // The first ping is due one heartbeat after connecting, and that moment also counts as the last
  // arrival, so a new session is not taken for a silent one.
  auto next_tick = last_arrival + kWecomHeartbeat;
  while (true) {
    const auto now = channel_steady(state);
    if (now >= next_tick) {
      // Silence is judged only when a ping is due, so a dead connection is noticed at the next
      // tick after the limit and not at the limit itself.
      if (now - last_arrival > kWecomSilence) co_return fail("WeCom stopped answering; reconnecting.");
      if (!co_await link->writer.push(wecom_frame("ping", request_id("ping"), OrderedJson::object())))
        co_return fail("WeCom long connection dropped.");
      next_tick = now + kWecomHeartbeat;
      continue;
    }
    // The tick was handled above, so next_tick lies ahead and the wait is never negative. An empty
    // result means the time ran out, and the next round sends the ping.
    auto incoming = co_await inbox.next(state, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now));
    if (!incoming) continue;
    if (!*incoming) {
      // WeCom is named as the closer only when its close frame came and no write of ours had
      // failed before.
      if (!broken->load() && socket->close_frame_received())
        co_return fail("WeCom closed the long connection.");
      co_return fail("WeCom long connection dropped.");
    }
    // Any frame proves the connection alive, even one that is skipped below because it is not text
    // or cannot be parsed.
    last_arrival = channel_steady(state);
    if (!(*incoming)->text) continue;
    auto frame = wecom_parse_frame((*incoming)->data);
    if (!frame) continue;
    if (wecom_is_disconnect_event(*frame))
      co_return fail("Another client connected with this WeCom bot; this one was signed out.");
    if (auto message = wecom_parse_message(*frame)) {
      if (admit_runner_id(pass.context, message->message_id)) (void)co_await queue->push(std::move(*message));
      continue;
    }
    // Callbacks that gave no message, such as pictures, stop here. Their request ids belong to
    // WeCom's own requests, so they must not be handed to a waiter as answers.
    const auto cmd = text_at(*frame, "/cmd");
    if (cmd == std::optional<std::string>("aibot_msg_callback") || cmd == std::optional<std::string>("aibot_callback") ||
        cmd == std::optional<std::string>("aibot_event_callback"))
      continue;
    // Answers to pings also come this way; no waiter was registered for them, so answer returns
    // false and the frame is dropped.
    if (auto req = wecom_req_id(*frame)) (void)link->answer(*req, std::move(*frame));
  }
}

namespace {

class WecomTraits final : public ChannelTraits {
 public:
  // None means that outreach is allowed. The rule follows wecom_send_chat, which refuses groups as
  // well, so the two must change together.
  std::optional<std::string> outreach_refusal(std::string_view chat_key) const override {
    if (chat_key.starts_with("single:")) return std::nullopt;
    return "WeCom only lets the bot write to a group right after someone mentions it.";
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> wecom_traits() { return std::make_shared<WecomTraits>(); }

// All three entries use the name "wecom", and the first failure is returned without trying the
// rest.
Result<void> add_wecom_channel(ChannelsState& state) {
  if (auto r = state.traits.add("wecom", wecom_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("wecom", framed_runner(wecom_runner_frame(), run_wecom)); !r) return r;
  return state.senders.add("wecom", std::make_shared<StateTextSender<&wecom_send_chat>>(state));
}

}  // namespace qv::channels::wecom
