#pragma once
// A scripted Telegram Bot API on the loopback interface, speaking its JSON: getMe (401 for
// any other token), setMyCommands, getUpdates (the queued updates from the asked offset on,
// re-sent until an offset passes them; 409 while a webhook is set; a short hold when none
// wait), sendMessage (403 "Forbidden: bot was blocked by the user" for a blocked chat, a
// scripted refusal of one text, or a scripted failure), answerCallbackQuery, editMessageText,
// editMessageReplyMarkup and sendChatAction. Every call is recorded with its parsed body.
//
//   qv::test::TelegramPeer bot;
//   bot.push_message(42, 42, "Hello");
//   ... point the adapter at bot.base_url() ...
//   bot.texts_to(42)   // what the bot sent to chat 42
//
// Thread safety: every member may be called from the test thread while the server runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

class TelegramPeer {
 public:
  explicit TelegramPeer(std::string token = "123456:test-token");
  ~TelegramPeer();
  TelegramPeer(const TelegramPeer&) = delete;
  TelegramPeer& operator=(const TelegramPeer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  const std::string& token() const;

  // A private text message (or of `chat_type`); its update id.
  std::int64_t push_message(std::int64_t chat_id, std::int64_t from_id, std::string text,
                            std::string chat_type = "private", std::optional<std::string> first_name = "Ana");
  // A button tap on the bot's message `message_id` in the chat; its update id.
  std::int64_t push_tap(std::int64_t chat_id, std::int64_t from_id, std::int64_t message_id, std::string data,
                        std::string chat_type = "private");
  // An update given whole (an id is added unless `with_id` is false); sent once when it has
  // no usable id.
  std::int64_t push_update(nlohmann::json update, bool with_id = true);

  void block_chat(std::int64_t chat_id);
  // Every sendMessage of exactly this text answers `status` with the description.
  void refuse_text(std::string text, int status, std::string description);
  // The first sendMessage of exactly this text only.
  void refuse_text_once(std::string text, int status, std::string description);
  // The first sendMessage whose text holds `part` only.
  void refuse_text_with_once(std::string part, int status, std::string description);
  // The next `count` sendMessage calls answer `status` with the description (none: no
  // description member).
  void fail_sends(int count, int status, std::optional<std::string> description);
  void set_webhook(bool set);
  // The next accepted sendMessage answers with this value as its "message_id".
  void answer_next_message_id(nlohmann::json id);

  struct Call {
    std::string method;
    nlohmann::ordered_json body;
    std::optional<std::int64_t> message_id;  // the id an accepted sendMessage was given
  };
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // The texts of the accepted sendMessage calls to the chat, in order.
  std::vector<std::string> texts_to(std::int64_t chat_id) const;
  // The message id the peer gave the newest accepted sendMessage to the chat.
  std::optional<std::int64_t> last_message_id(std::int64_t chat_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
