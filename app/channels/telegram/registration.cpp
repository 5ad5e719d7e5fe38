// Telegram's entries in the channel families: its runner, its sender and its settings check.
#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "app/channels/common/platform_client.h"
#include "app/channels/probes/cloud_probes.h"
#include "app/channels/telegram/runner.h"

namespace qv::channels::telegram {

namespace {

// What a Telegram call needs, both parts checked: a token that was present and a chat id that
// parsed. It is built anew for each call from the settings handed to that call.
struct Target {
  std::string token;
  std::int64_t chat = 0;
};

// The chat key is parsed before the token is looked up, so when both are bad the caller hears
// about the chat.
Result<Target> target_of(const ChannelSettings& settings, std::string_view chat_key) {
  ASSIGN_OR_RETURN(std::int64_t chat, telegram_chat_id(chat_key));
  ASSIGN_OR_RETURN(std::string token, required_secret(settings, "token"));
  return Target{std::move(token), chat};
}

// Telegram's own rule says which refusals stand: a 400 or a 403 never changes on a retry.
Task<SendResult> send_reply(std::shared_ptr<TelegramState> telegram, ChannelSettings settings, std::string chat_key,
                            std::string text) {
  auto target = target_of(settings, chat_key);
  if (!target) co_return std::move(target).error();
  auto sent = co_await telegram_send(telegram->api(), target->token, target->chat, std::move(text));
  if (!sent) {
    const BotApiError& refused = sent.error();
    // The status and the retry verdict travel with the message: a 403 becomes permanent, while 0
    // or 429 stays open to another try.
    SendError failed(Error(refused.message), refused.status, refused.permanent());
    // The count of bytes already in the chat has to be copied separately, because the constructor
    // call above does not carry it.
    failed.delivered_bytes = refused.delivered_bytes;
    co_return failed;
  }
  co_return SendResult();
}

Task<Result<void>> send_typing(std::shared_ptr<TelegramState> telegram, ChannelSettings settings,
                               std::string chat_key) {
  auto target = target_of(settings, chat_key);
  if (!target) co_return std::move(target).error();
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = target->chat;
  body["action"] = "typing";
  auto sent = co_await telegram_request(telegram->api(), target->token, "sendChatAction", std::move(body));
  if (!sent) co_return Error(std::move(sent).error());
  co_return ok();
}

// Sends one message in a single call, since the keyboard hangs on one message, and returns the id
// that close_buttons later needs to find it.
Task<Result<std::int64_t>> post_buttons(std::shared_ptr<TelegramState> telegram, ChannelSettings settings,
                                        std::string chat_key, std::string text,
                                        std::vector<std::vector<MenuButton>> rows) {
  auto target = target_of(settings, chat_key);
  if (!target) co_return std::move(target).error();
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = target->chat;
  body["text"] = std::move(text);
  body["reply_markup"] = telegram_inline_keyboard(rows);
  auto sent = co_await telegram_request(telegram->api(), target->token, "sendMessage", std::move(body));
  if (!sent) co_return Error(std::move(sent).error());
  // One branch is a temporary, so the conditional yields a value rather than a reference into the
  // answer, and the const reference keeps it alive to the end of the function.
  const OrderedJson& id = sent->is_object() && sent->contains("message_id") ? (*sent)["message_id"] : OrderedJson();
  const auto message_id = json_i64(id);
  if (!message_id) co_return fail("Telegram did not return the message id.");
  co_return *message_id;
}

// The buttons go first, then the outcome as a reply to the card.
Task<Result<void>> close_buttons(std::shared_ptr<TelegramState> telegram, ChannelSettings settings,
                                 std::string chat_key, std::int64_t message_id, std::string text) {
  auto target = target_of(settings, chat_key);
  if (!target) co_return std::move(target).error();
  // An empty inline_keyboard array is how the edit clears the buttons; the message text itself is
  // left alone.
  OrderedJson markup = OrderedJson::object();
  markup["inline_keyboard"] = OrderedJson::array();
  OrderedJson edit = OrderedJson::object();
  edit["chat_id"] = target->chat;
  edit["message_id"] = message_id;
  edit["reply_markup"] = std::move(markup);
  auto edited = co_await telegram_request(telegram->api(), target->token, "editMessageReplyMarkup", std::move(edit));
  // If the buttons cannot be removed the outcome is not sent either, so a caller that tries again
  // starts from the edit.
  if (!edited) co_return Error(std::move(edited).error());
  OrderedJson under = OrderedJson::object();
  under["message_id"] = message_id;
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = target->chat;
  body["text"] = std::move(text);
  body["reply_parameters"] = std::move(under);
  auto sent = co_await telegram_request(telegram->api(), target->token, "sendMessage", std::move(body));
  if (!sent) co_return Error(std::move(sent).error());
  co_return ok();
}

// Adapts the free coroutines above to the ChannelSender interface. They take the shared state and
// their strings by value, so a running coroutine owns what it uses even if the sender goes away
// first.
class TelegramSender final : public ChannelSender {
 public:
  explicit TelegramSender(std::shared_ptr<TelegramState> telegram) : telegram_(std::move(telegram)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string chat_key,
                        std::string text) const override {
    return send_reply(telegram_, std::move(settings), std::move(chat_key), std::move(text));
  }
  bool shows_typing() const override { return true; }
  Task<Result<void>> typing(ChannelSettings settings, std::string chat_key) const override {
    return send_typing(telegram_, std::move(settings), std::move(chat_key));
  }
  bool shows_buttons() const override { return true; }
  Task<Result<std::int64_t>> post_buttons(ChannelSettings settings, std::string chat_key, std::string text,
                                          std::vector<std::vector<MenuButton>> rows) const override {
    // The qualified name is needed: inside the class a bare post_buttons finds the member, which
    // takes no state argument.
    return telegram::post_buttons(telegram_, std::move(settings), std::move(chat_key), std::move(text),
                                  std::move(rows));
  }
  Task<Result<void>> close_buttons(ChannelSettings settings, std::string chat_key, std::int64_t message_id,
                                   std::string text) const override {
    return telegram::close_buttons(telegram_, std::move(settings), std::move(chat_key), message_id, std::move(text));
  }

 private:
  std::shared_ptr<TelegramState> telegram_;
};

// Overload that writes to out and returns a flag. On "12x" out already holds 12 although the
// result is false, so out counts only after true.
bool telegram_chat_id(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

class TelegramTraits final : public ChannelTraits {
 public:
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    std::int64_t id = 0;
    if (!telegram_chat_id(chat_key, id)) return fail("Telegram chat identifier was invalid.");
    RETURN_IF_ERROR(required_secret(settings, "token"));
    // Returning the parsed number evens out different spellings of one chat, so "007" comes back
    // as "7".
    return std::to_string(id);
  }
  bool shows_typing() const override { return true; }
  Result<void> typing_check(const ChannelSettings& settings, const std::string& chat_key) const override {
    std::int64_t id = 0;
    if (!telegram_chat_id(chat_key, id)) return fail("Telegram chat identifier was invalid.");
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return ok();
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> telegram_traits() { return std::make_shared<TelegramTraits>(); }

// Runner, probe and sender share one TelegramState, so they speak to the same API base. The first
// refused add ends the registration, and entries added before it stay in place.
Result<void> add_telegram_channel(ChannelsState& state, TelegramApi api) {
  if (auto r = state.traits.add("telegram", telegram_traits()); !r) return r;
  auto telegram = std::make_shared<TelegramState>(std::move(api));
  // run_telegram_cycle takes the state by reference, so the captured shared_ptr is what keeps it
  // alive while a pass runs.
  TransportRun run = [telegram](TransportPass& pass) { return run_telegram_cycle(*telegram, pass); };
  if (auto r = state.runner_catalogue.add("telegram", framed_runner(telegram_frame(), std::move(run))); !r) return r;
  SettingsProbe probe = [telegram](ChannelSettings settings) {
    return check_telegram_settings_at(std::move(settings), telegram->api());
  };
  if (auto r = state.probes.add("telegram", std::move(probe)); !r) return r;
  return state.senders.add("telegram", std::make_shared<TelegramSender>(telegram));
}

}  // namespace qv::channels::telegram
