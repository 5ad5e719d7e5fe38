#pragma once
// The platform side of writing into a chat: each adapter enters, for its provider, the
// function that sends one text to a chat and the one that makes the chat show the bot as
// typing. The reply dispatcher and the typing indicator do the checks of their own and
// hand the rest to these. Filled at start (tests may enter a fake); a second entry for a
// provider is refused.
//
// Thread safety: every member may be called from any thread; the lock is held for one map
// operation and the functions are copied out before they run.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/companions/companions.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {

struct ChannelSender {
  // Sends `text` to `target` (the chat key, or what the dispatcher made of it), splitting
  // it as the platform needs; the failure's sentence otherwise.
  std::function<Task<Result<void>>(ChannelSettings settings, std::string target, std::string text)> send;
  // The same for a platform that must know which connection sends (its live session, its
  // stored routes); used in place of `send` when set.
  std::function<Task<Result<void>>(std::string connection_id, ChannelSettings settings, std::string target,
                                   std::string text)>
      send_from;
  // One typing signal to the chat; empty: the platform shows none.
  std::function<Task<Result<void>>(ChannelSettings settings, std::string chat_key)> typing;
  // Posts a text with rows of answer buttons; the platform's id of the message. Empty: the
  // platform shows no buttons.
  std::function<Task<Result<std::int64_t>>(ChannelSettings settings, std::string chat_key, std::string text,
                                           std::vector<std::vector<companions::MenuButton>> rows)>
      post_buttons;
  // Takes the buttons off a posted message and answers under it.
  std::function<Task<Result<void>>(ChannelSettings settings, std::string chat_key, std::int64_t message_id,
                                   std::string text)>
      close_buttons;
};

class ChannelSenderCatalogue {
 public:
  Result<void> add(std::string provider, ChannelSender sender);
  std::optional<ChannelSender> find(std::string_view provider) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, ChannelSender, std::less<>> senders_ GUARDED_BY(mu_);
};

}  // namespace qv::channels
