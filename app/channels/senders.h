#pragma once
// The platform side of writing into a chat: each adapter enters, for its provider, a
// `ChannelSender` subclass from its own folder that sends one text to a chat and, where
// the platform has them, shows the bot as typing and posts answer buttons. The reply
// dispatcher and the typing indicator do the checks of their own and hand the rest to it.
// Filled at start (tests may enter a fake); a second entry for a provider is refused.
//
// A failed send says what the platform answered where the adapter knows it (`SendError`),
// so the replies that wait in the outbox can tell a refusal that no retry changes from a
// passing outage.
//
// Thread safety: every member may be called from any thread; the catalogue's lock is held
// for one map operation, and a sender is shared, never copied: the caller keeps its handle
// while the call runs. Senders hold no state of their own beyond what they were made with.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/companions/companions.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelsState;

// An HTTP status that says nothing of the text sent: timed out, too many requests, or the
// platform's own trouble. A platform's own error code does not outweigh it.
inline bool status_passes(int status) { return status == 408 || status == 429 || status >= 500; }

// A send the platform did not take: its sentence, the HTTP status the platform answered with
// (0 when none came) and, where the adapter knows its platform's rule, whether the same send
// can ever go through.
struct SendError : Error {
  int status = 0;
  std::optional<bool> for_good;
  // The bytes at the start of the text the platform took before the failure (the pieces of a
  // long reply already sent); a retry sends only what follows them.
  std::size_t delivered_bytes = 0;

  SendError() = default;
  // A failure that says only its sentence.
  SendError(Error error) : Error(std::move(error)) {}
  SendError(Error error, int status_code, std::optional<bool> final = std::nullopt)
      : Error(std::move(error)), status(status_code), for_good(final) {}

  // The adapter's own rule; without one, a 4xx other than 408 (timed out) and 429 (too many
  // requests): the platform refused this text to this chat, and says so again on a retry.
  bool refused_for_good() const {
    if (for_good) return *for_good;
    return status >= 400 && !status_passes(status);
  }
};

}  // namespace qv::channels

template <>
struct qv::NoResult<qv::channels::SendError> {
  static channels::SendError error() { return channels::SendError(fail("The operation produced no result.")); }
};

namespace qv::channels {

using SendResult = Result<void, SendError>;

// A send whose failure carries only its sentence.
inline SendResult plain_send_result(Result<void> sent) {
  if (sent) return {};
  return SendError(std::move(sent).error());
}
Task<SendResult> plain_send(Task<Result<void>> send);

class ChannelSender {
 public:
  virtual ~ChannelSender() = default;

  // Sends `text` to `target` (the chat key, or what the dispatcher made of it) from the
  // connection `connection_id`, splitting it as the platform needs; the failure otherwise.
  // Only a platform that must know which connection sends (its live session, its stored
  // routes) reads the id.
  virtual Task<SendResult> send(std::string connection_id, ChannelSettings settings, std::string target,
                                std::string text) const = 0;

  // False: the platform shows no typing, and `typing` is never called.
  virtual bool shows_typing() const { return false; }
  // One typing signal to the chat.
  virtual Task<Result<void>> typing(ChannelSettings settings, std::string chat_key) const;

  // False: the platform shows no answer buttons, and neither call below is made.
  virtual bool shows_buttons() const { return false; }
  // Posts a text with rows of answer buttons; the platform's id of the message.
  virtual Task<Result<std::int64_t>> post_buttons(ChannelSettings settings, std::string chat_key, std::string text,
                                                  std::vector<std::vector<companions::MenuButton>> rows) const;
  // Takes the buttons off a posted message and answers under it.
  virtual Task<Result<void>> close_buttons(ChannelSettings settings, std::string chat_key, std::int64_t message_id,
                                           std::string text) const;
};

// A platform's send as a sender's: as it is when it says what the platform answered, else
// with its failure's sentence alone.
inline Task<SendResult> as_sender_send(Task<SendResult> send) { return send; }
inline Task<SendResult> as_sender_send(Task<Result<void>> send) { return plain_send(std::move(send)); }

// The sender of a platform that only sends text, through one function of the settings, the
// target and the text (`StateTextSender`: of the channels' state first):
//   state.senders.add("buzz", std::make_shared<TextSender<&buzz_deliver>>());
template <auto Send>
class TextSender final : public ChannelSender {
 public:
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return as_sender_send(Send(std::move(settings), std::move(target), std::move(text)));
  }
};

template <auto Send>
class StateTextSender final : public ChannelSender {
 public:
  explicit StateTextSender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return as_sender_send(Send(state_, std::move(settings), std::move(target), std::move(text)));
  }

 private:
  ChannelsState& state_;
};

class ChannelSenderCatalogue {
 public:
  Result<void> add(std::string provider, std::shared_ptr<const ChannelSender> sender);
  // The provider's sender, or null when none is entered.
  std::shared_ptr<const ChannelSender> find(std::string_view provider) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<const ChannelSender>, std::less<>> senders_ GUARDED_BY(mu_);
};

}  // namespace qv::channels
