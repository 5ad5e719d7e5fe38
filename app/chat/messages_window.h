#pragma once
// The activity of a thread's turns as one window over its stored messages: every step and
// source its replies show in the history view, and the newest GIF a reply carries. Rooms
// read it from a reply's working thread before that thread goes.
//
// Thread safety: reads the chat store's cached history, which has its own lock.

#include <optional>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::chat {

struct Chat;

struct MessagesWindow {
  std::vector<OrderedJson> steps;    // history steps, oldest first
  std::vector<OrderedJson> sources;  // sources, oldest first
  std::optional<OrderedJson> gif;    // {"url","title","width","height"} of the latest reply with one
};

// An empty window when the thread has no messages or the store cannot be read.
MessagesWindow recent_messages_window(Chat& chat, std::string_view thread_key);

}  // namespace qv::chat
