#pragma once
// The platform side of writing into a chat: each adapter enters, for its provider, a
// `ChannelSender` subclass from its own folder that sends one text to a chat and, where
// the platform has them, shows the bot as typing and posts answer buttons. The reply
// dispatcher and the typing indicator do the checks of their own and hand the rest to it.
// Filled at start (tests may enter a fake); a second entry for a provider is refused.
//
// Thread safety: every member may be called from any thread; the catalogue's lock is held
// for one map operation, and a sender is shared, never copied: the caller keeps its handle
// while the call runs. Senders hold no state of their own beyond what they were made with.

#include <cstdint>
#include <map>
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

class ChannelSender {
 public:
  virtual ~ChannelSender() = default;

  // Sends `text` to `target` (the chat key, or what the dispatcher made of it) from the
  // connection `connection_id`, splitting it as the platform needs; the failure's sentence
  // otherwise. Only a platform that must know which connection sends (its live session,
  // its stored routes) reads the id.
  virtual Task<Result<void>> send(std::string connection_id, ChannelSettings settings, std::string target,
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

// The sender of a platform that only sends text, through one function of the settings, the
// target and the text (`StateTextSender`: of the channels' state first):
//   state.senders.add("buzz", std::make_shared<TextSender<&buzz_deliver>>());
template <auto Send>
class TextSender final : public ChannelSender {
 public:
  Task<Result<void>> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return Send(std::move(settings), std::move(target), std::move(text));
  }
};

template <auto Send>
class StateTextSender final : public ChannelSender {
 public:
  explicit StateTextSender(ChannelsState& state) : state_(state) {}
  Task<Result<void>> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return Send(state_, std::move(settings), std::move(target), std::move(text));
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
