// The Weixin runner: links the account by QR code when it has no session, then long-polls
// iLink and answers each message inside the loop, one at a time. A reply is stored before it
// is sent; a reply that did not reach Weixin stays stored and goes out on a later pass.
#include <deque>
#include <set>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/runner/frame.h"
#include "app/channels/weixin/weixin.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::weixin {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQrCaption = "Scan with WeChat to link this account.";
constexpr std::string_view kWaitingScan = "Waiting for the QR code scan";
constexpr std::string_view kQrExpired = "The QR code expired. Switch this connection off and on to show a new one.";
constexpr std::string_view kSessionEnded = "Weixin ended this login session.";
constexpr auto kLoginLimit = 45s;
constexpr auto kLoopLimit = 90s;
constexpr auto kLoginLifetime = 1920s;
constexpr auto kPausedLogin = 600s;
constexpr int kExpiriesAllowed = 3;
constexpr std::size_t kRecentKeys = 500;

template <class F>
Task<std::invoke_result_t<F&>> off_io(ChannelsState& state, F work) {
  co_return co_await run_blocking_on(state.runtime(), std::move(work));
}

Task<void> wait_for(ChannelsState& state, std::chrono::milliseconds wait) {
  co_await state.services.time->sleep(wait);
}

std::chrono::steady_clock::time_point steady_now(const ChannelsState& state) {
  return state.services.time->steady();
}

// A JSON number as its decimal text, or a non-blank string trimmed.
std::optional<std::string> weixin_id_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_string())
    if (std::string text = trim(value.get_ref<const std::string&>()); !text.empty()) return text;
  return std::nullopt;
}

std::optional<std::string> context_of(const OrderedJson& st, std::string_view user) {
  auto contexts = st.find("contexts");
  if (contexts == st.end() || !contexts->is_object()) return std::nullopt;
  auto it = contexts->find(std::string(user));
  if (it == contexts->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using Pass = EnabledConnection;

class WeixinRunner {
 public:
  WeixinRunner(RunnerContext context, http::HttpClientOptions options)
      : state_(*context.channels), context_(std::move(context)), options_(std::move(options)) {}

  Task<void> run();

 private:
  enum class LoginEnd { linked, again, stop };
  struct Login {
    LoginEnd end = LoginEnd::again;
    WeixinSession session;
  };

  Task<Login> qr_login(const std::string& base);
  Task<Result<Login>> poll_login(const std::string& base);
  Task<std::string> message_loop(const Pass& pass, const WeixinSession& session);
  Task<Result<void>> handle_message(const Pass& pass, const WeixinSession& session, const Json& msg,
                                    OrderedJson& st, std::optional<std::uint64_t> since);
  Task<void> resend_stored(const WeixinSession& session, const OrderedJson& st, const std::set<std::string>& batch);
  Task<SendResult> send(const WeixinSession& session, const OrderedJson& st, std::string target, std::string text);
  void show_qr(const std::string& shown);
  // A sent reply whose row the store kept: it goes again, and the log says why.
  void reply_not_settled(const std::string& error);
  Task<void> back_off();

  const std::string& id() const { return context_.connection_id; }

  ChannelsState& state_;
  RunnerContext context_;
  http::HttpClientOptions options_;
  std::uint64_t retry_ = kFirstBackoffSeconds;
  int session_ends_ = 0;
  bool connected_ = false;
  std::deque<std::string> recent_order_;
  std::set<std::string, std::less<>> recent_;
  std::vector<std::string> handled_;
};

void WeixinRunner::reply_not_settled(const std::string& error) {
  append_app_log(fmt::format("Weixin reply failed: {}", error));
  set_channel_status(state_, id(), error);
}

Task<void> WeixinRunner::back_off() {
  co_await wait_for(state_, std::chrono::seconds(retry_));
  retry_ = std::min(retry_ * 2, kLongestBackoffSeconds);
}

void WeixinRunner::show_qr(const std::string& shown) {
  set_channel_display(state_, id(), shown, std::string(kQrCaption));
  set_channel_status(state_, id(), kWaitingScan);
}

Task<Result<WeixinRunner::Login>> WeixinRunner::poll_login(const std::string& base) {
  const LimitedClient client = weixin_client(kLoginLimit, options_);
  auto code = co_await weixin_get_qrcode(client, base);
  if (!code) co_return std::move(code).error();
  show_qr(code->second);
  std::string poll_base = base;
  int expiries = 0;
  const auto deadline = steady_now(state_) + kLoginLifetime;
  for (;;) {
    if (steady_now(state_) >= deadline) co_return fail(std::string(kQrExpired));
    std::string path = "ilink/bot/get_qrcode_status?qrcode=" + http::percent_encode(code->first);
    auto answer = co_await weixin_get(client, poll_base, std::move(path));
    if (!answer) {
      co_await wait_for(state_, 2s);
      continue;
    }
    const Json& status_value = json_member(*answer, "status");
    const std::string status = status_value.is_string() ? status_value.get<std::string>() : "wait";
    if (status == "scaned") {
      set_channel_status(state_, id(), "QR code scanned. Confirm the login in WeChat.");
    } else if (status == "scaned_but_redirect") {
      const Json& host = json_member(*answer, "redirect_host");
      if (host.is_string())
        if (auto moved = weixin_redirect_base(host.get_ref<const std::string&>())) poll_base = *moved;
    } else if (status == "expired") {
      if (++expiries > kExpiriesAllowed) co_return fail(std::string(kQrExpired));
      auto fresh = co_await weixin_get_qrcode(client, base);
      if (!fresh) co_return std::move(fresh).error();
      code = std::move(fresh);
      show_qr(code->second);
      poll_base = base;
    } else if (status == "confirmed") {
      std::string account_base = base;
      if (auto named = json_trimmed_text(*answer, "baseurl"))
        if (auto moved = weixin_redirect_base(*named)) account_base = *moved;
      auto token = json_trimmed_text(*answer, "bot_token");
      auto account = json_trimmed_text(*answer, "ilink_bot_id");
      if (!token || !account) co_return fail("Weixin confirmed the login without account details. Try again.");
      set_channel_display(state_, id(), std::nullopt, std::nullopt);
      WeixinSession session{std::move(*token), std::move(*account), std::move(account_base)};
      const std::string stored = weixin_session_json(session);
      auto store = [this, &stored] {
        return store_channel_secret(state_.credentials(), id(), kWeixinSessionKey, stored);
      };
      if (auto kept = co_await off_io(state_, std::move(store)); !kept) {
        set_channel_status(state_, id(), fmt::format("Could not store the Weixin login: {}", kept.error().message));
        co_return Login{LoginEnd::stop, {}};
      }
      auto clear = [this] { return save_connection_state(state_.store, id(), OrderedJson::object()); };
      if (auto cleared = co_await off_io(state_, std::move(clear)); !cleared)
        append_app_log(fmt::format("Weixin channel state could not be saved: {}", cleared.error().message));
      append_app_log("Weixin account linked");
      co_return Login{LoginEnd::linked, std::move(session)};
    }
    co_await wait_for(state_, 1s);
  }
}

Task<WeixinRunner::Login> WeixinRunner::qr_login(const std::string& base) {
  auto login = co_await poll_login(base);
  if (login) co_return std::move(*login);
  const std::string error = login.error().message;
  append_app_log(fmt::format("Weixin login unavailable: {}", error));
  set_channel_status(state_, id(), error);
  if (error == kQrExpired) {
    set_channel_display(state_, id(), std::nullopt, std::nullopt);
    co_return Login{LoginEnd::stop, {}};
  }
  co_await back_off();
  co_return Login{LoginEnd::again, {}};
}

Task<SendResult> WeixinRunner::send(const WeixinSession& session, const OrderedJson& st, std::string target,
                                    std::string text) {
  WeixinSleep sleep = [time = state_.services.time](std::chrono::milliseconds d) { return time->sleep(d); };
  auto token = context_of(st, target);
  co_return co_await weixin_send(session, std::move(target), std::move(text), std::move(token), std::move(sleep),
                                 options_);
}

Task<void> WeixinRunner::resend_stored(const WeixinSession& session, const OrderedJson& st,
                                       const std::set<std::string>& batch) {
  auto list = [this] { return outbox_pending(state_.store, id()); };
  auto rows = co_await off_io(state_, std::move(list));
  if (!rows) co_return;
  for (auto& row : *rows) {
    // A message fetched again is answered from its row by the batch itself.
    if (batch.contains(row.message_key)) continue;
    auto sent = co_await send(session, st, row.reply_to, row.message);
    if (!sent) {
      append_app_log(fmt::format("Weixin reply failed: {}", sent.error().message));
      set_channel_status(state_, id(), sent.error().message);
      if (!weixin_refused_for_good(sent.error().message)) {
        co_await keep_undelivered_rest(state_, "Weixin", id(), row.message_key, row.message, sent.error());
        continue;
      }
    }
    auto drop = [this, &row] { return outbox_delete(state_.store, id(), row.message_key); };
    if (auto dropped = co_await off_io(state_, std::move(drop)); !dropped) reply_not_settled(dropped.error().message);
  }
}

std::optional<std::string> message_key(const Json& msg) {
  if (auto id = weixin_id_text(json_member(msg, "message_id"))) return id;
  if (auto seq = weixin_id_text(json_member(msg, "seq"))) return seq;
  const Json& from = json_member(msg, "from_user_id");
  if (!from.is_string()) return std::nullopt;
  return fmt::format("{}:{}", trim(from.get_ref<const std::string&>()),
                     json_u64(json_member(msg, "create_time_ms")).value_or(0));
}

Task<Result<void>> WeixinRunner::handle_message(const Pass& pass, const WeixinSession& session, const Json& msg,
                                                OrderedJson& st, std::optional<std::uint64_t> since) {
  const Json& from_value = json_member(msg, "from_user_id");
  if (from_value.is_string()) {
    const std::string& raw_from = from_value.get_ref<const std::string&>();
    auto token = json_text(msg, "context_token");
    if (!raw_from.empty() && raw_from != session.account_id && token) {
      if (!st.contains("contexts") || !st["contexts"].is_object()) st["contexts"] = OrderedJson::object();
      st["contexts"][raw_from] = *token;
    }
  }
  if (const Json& type = json_member(msg, "message_type"); type.is_number_integer() && type == 2) co_return ok();
  if (!from_value.is_string()) co_return ok();
  const std::string from = trim(from_value.get_ref<const std::string&>());
  if (from.empty() || from == session.account_id) co_return ok();
  for (const char* group : {"room_id", "chat_room_id", "group_id"})
    if (json_trimmed_text(msg, group)) co_return ok();
  if (since) {
    auto created = json_u64(json_member(msg, "create_time_ms"));
    if (!created || *created < *since) co_return ok();
  }
  std::string text;
  if (const Json& items = json_member(msg, "item_list"); items.is_array())
    for (const Json& item : items)
      if (const Json& type = json_member(item, "type"); type.is_number_integer() && type == 1) {
        if (auto t = json_trimmed_text(json_member(item, "text_item"), "text")) text = std::move(*t);
        break;
      }
  if (text.empty()) co_return ok();
  auto key_found = message_key(msg);
  if (!key_found) co_return ok();
  const std::string key = std::move(*key_found);
  if (recent_.contains(key)) co_return ok();
  recent_.insert(key);
  recent_order_.push_back(key);
  if (recent_order_.size() > kRecentKeys) {
    recent_.erase(recent_order_.front());
    recent_order_.pop_front();
  }

  auto look = [this, &key] { return outbox_get(state_.store, id(), key); };
  auto stored = co_await off_io(state_, std::move(look));
  if (!stored) co_return std::move(stored).error();
  std::string target, reply;
  if (*stored) {
    target = (*stored)->reply_to;
    reply = (*stored)->message;
  } else {
    InboundMessage inbound{.sender_id = from, .sender_name = from, .chat_key = from, .text = text};
    auto gate = co_await handle_channel_message(state_, pass.connection, std::move(inbound));
    if (!gate) {
      append_app_log(fmt::format("Weixin channel turn failed: {}", gate.error().message));
      set_channel_status(state_, id(), kMessageFailedStatus);
      target = from;
      reply = std::string(kGateApology);
    } else if (!*gate) {
      handled_.push_back(key);
      co_return ok();
    } else {
      target = (*gate)->target;
      reply = (*gate)->text;
    }
    auto put = [this, &key, &target, &reply] { return outbox_put(state_.store, id(), key, target, reply); };
    if (auto kept = co_await off_io(state_, std::move(put)); !kept) co_return kept;
  }
  auto sent = co_await send(session, st, target, reply);
  if (!sent) {
    append_app_log(fmt::format("Weixin reply failed: {}", sent.error().message));
    set_channel_status(state_, id(), sent.error().message);
    // Kept in the outbox, so a later pass sends it once Weixin can be reached.
    if (!weixin_refused_for_good(sent.error().message)) {
      co_await keep_undelivered_rest(state_, "Weixin", id(), key, reply, sent.error());
      co_return ok();
    }
  }
  handled_.push_back(key);
  co_return ok();
}

Task<std::string> WeixinRunner::message_loop(const Pass& pass, const WeixinSession& session) {
  connected_ = false;
  const LimitedClient client = weixin_client(kLoopLimit, options_);
  auto load = [this] { return load_connection_state(state_.store, id()); };
  auto loaded = co_await off_io(state_, std::move(load));
  if (!loaded) co_return loaded.error().message;
  OrderedJson st = loaded->is_object() ? std::move(*loaded) : OrderedJson::object();
  if (!st.contains("since") && !st.contains("cursor")) {
    st["since"] = static_cast<std::uint64_t>(std::max<std::int64_t>(state_.services.unix_ms(), 0));
    auto save = [this, &st] { return save_connection_state(state_.store, id(), st); };
    if (auto saved = co_await off_io(state_, std::move(save)); !saved) co_return saved.error().message;
  }
  recent_.clear();
  recent_order_.clear();
  std::chrono::milliseconds long_poll = 35s;
  for (;;) {
    std::string cursor;
    if (auto it = st.find("cursor"); it != st.end() && it->is_string()) cursor = it->get<std::string>();
    std::optional<std::uint64_t> since;
    if (cursor.empty())
      if (auto it = st.find("since"); it != st.end() && it->is_number_unsigned()) since = it->get<std::uint64_t>();
    OrderedJson body = OrderedJson::object();
    body["get_updates_buf"] = cursor;
    std::string path = "ilink/bot/getupdates";
    const std::chrono::milliseconds limit = long_poll + 10s;
    auto answer = co_await weixin_post(client, session, std::move(path), std::move(body), limit);
    if (!answer) {
      if (answer.error().message == kWeixinTimeout) continue;
      co_return answer.error().message;
    }
    const WeixinResult result = weixin_result(*answer);
    if (weixin_is_session_error(result.ret, result.errcode, result.message)) co_return std::string(kSessionEnded);
    if (!result.ok())
      co_return fmt::format("Weixin could not fetch messages (ret {}, errcode {}).", result.ret, result.errcode);
    if (!connected_) {
      connected_ = true;
      mark_connected(state_, id());
      append_app_log("Weixin connected");
    }
    if (auto ms = json_u64(json_member(*answer, "longpolling_timeout_ms")); ms && *ms > 0)
      long_poll = std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 5000, 60000));
    const Json& msgs = json_member(*answer, "msgs");
    std::set<std::string> batch;
    if (msgs.is_array())
      for (const Json& msg : msgs)
        if (auto key = message_key(msg)) batch.insert(std::move(*key));
    co_await resend_stored(session, st, batch);
    handled_.clear();
    if (msgs.is_array())
      for (const Json& msg : msgs) {
        if (!msg.is_object()) continue;
        if (auto handled = co_await handle_message(pass, session, msg, st, since); !handled)
          co_return handled.error().message;
      }
    if (auto next = json_text(*answer, "get_updates_buf")) st["cursor"] = *next;
    auto save = [this, &st] { return save_connection_state(state_.store, id(), st); };
    if (auto saved = co_await off_io(state_, std::move(save)); !saved) co_return saved.error().message;
    for (const std::string& key : handled_) {
      auto drop = [this, &key] { return outbox_delete(state_.store, id(), key); };
      if (auto dropped = co_await off_io(state_, std::move(drop)); !dropped) reply_not_settled(dropped.error().message);
    }
  }
}

Task<void> WeixinRunner::run() {
  std::optional<WeixinSession> held;
  for (;;) {
    auto pass = co_await read_enabled_connection(state_, context_);
    if (!pass) co_return;
    auto base = weixin_base_url(pass->settings);
    if (!base) {
      set_channel_status(state_, id(), base.error().message);
      co_return;
    }
    if (!held) {
      auto read = [this] { return weixin_load_session(state_.credentials(), id()); };
      held = co_await off_io(state_, std::move(read));
    }
    if (!held) {
      Login login = co_await qr_login(*base);
      if (login.end == LoginEnd::stop) co_return;
      if (login.end == LoginEnd::again) continue;
      held = std::move(login.session);
    }
    const std::string error = co_await message_loop(*pass, *held);
    if (connected_) retry_ = kFirstBackoffSeconds;
    if (error == kSessionEnded) {
      session_ends_ = connected_ ? 1 : session_ends_ + 1;
      append_app_log("Weixin session ended");
      if (session_ends_ == 1) {
        set_channel_status(state_, id(), "Weixin paused this login session. Retrying in 10 minutes.");
        co_await wait_for(state_, kPausedLogin);
        continue;
      }
      auto forget = [this] { return delete_channel_secret(state_.credentials(), id(), kWeixinSessionKey); };
      if (auto forgotten = co_await off_io(state_, std::move(forget)); !forgotten)
        append_app_log(fmt::format("Weixin login could not be removed: {}", forgotten.error().message));
      held.reset();
      set_channel_status(state_, id(), "The Weixin login ended. Scan the new QR code to link again.");
      session_ends_ = 0;
      continue;
    }
    append_app_log(fmt::format("Weixin channel unavailable: {}", error));
    set_channel_status(state_, id(), error);
    held.reset();
    co_await back_off();
  }
}

Task<void> run_weixin_runner(RunnerContext context, http::HttpClientOptions options) {
  WeixinRunner runner(std::move(context), std::move(options));
  co_await runner.run();
}

}  // namespace

std::shared_ptr<const ChannelTraits> weixin_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{
      .reply_window = ReplyWindow{86'400'000, "Weixin needs a recent message from the person to answer.", false}});
}

namespace {

class WeixinSender final : public ChannelSender {
 public:
  WeixinSender(ChannelsState& state, http::HttpClientOptions options) : state_(state), options_(std::move(options)) {}
  Task<SendResult> send(std::string connection_id, ChannelSettings, std::string target,
                        std::string text) const override {
    ChannelsState* state = &state_;
    auto find = [state, &connection_id, &target] { return weixin_session(*state, connection_id, target); };
    auto found = co_await run_blocking_on(state->runtime(), std::move(find));
    if (!found) co_return std::move(found).error();
    WeixinSleep sleep = [time = state->services.time](std::chrono::milliseconds d) { return time->sleep(d); };
    co_return co_await weixin_send(std::move(found->first), std::move(target), std::move(text),
                                   std::move(found->second), std::move(sleep), options_);
  }

 private:
  ChannelsState& state_;
  http::HttpClientOptions options_;
};

}  // namespace

Result<void> add_weixin_channel(ChannelsState& state, http::HttpClientOptions options) {
  if (auto r = state.traits.add("weixin", weixin_traits()); !r) return r;
  ChannelRunner runner = [options](RunnerContext context) { return run_weixin_runner(std::move(context), options); };
  if (auto r = state.runner_catalogue.add("weixin", std::move(runner)); !r) return r;
  return state.senders.add("weixin", std::make_shared<WeixinSender>(state, options));
}

}  // namespace qv::channels::weixin
