#pragma once
// The chat a line that a channel turn says beside its reply goes to; `ChannelLines` in
// `ports.h` finds it for a thread and sends into it.

#include <string>

namespace qv::chat {

// The chat of a messaging channel that a thread's reply turn answers.
struct ChannelRoute {
  std::string connection_id;
  std::string chat_key;
};

}  // namespace qv::chat
