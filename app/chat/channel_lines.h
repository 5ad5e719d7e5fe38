#pragma once
// How a line that a channel turn says beside its reply reaches the chat: the program tells
// the chat engine which chat a thread's running reply answers, and sends into it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::chat {

// The chat of a messaging channel that a thread's reply turn answers.
struct ChannelRoute {
  std::string connection_id;
  std::string chat_key;
};

struct ChannelLines {
  // The chat that the thread's channel reply turn answers while it runs; none once it
  // ended, and for any thread that is not a channel chat's. Empty: no thread is.
  std::function<std::optional<ChannelRoute>(std::string_view thread_key)> route;
  // Sends one line into the chat; the failure's sentence when it could not.
  std::function<Task<Result<void>>(ChannelRoute route, std::string line)> send;
};

}  // namespace qv::chat
