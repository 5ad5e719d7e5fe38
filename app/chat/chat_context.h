#pragma once
// `ChatContext`: the one record the front end attaches to a message of the person, a file,
// a window or a GIF, tagged by "kind" with snake_case fields beside it. Commands read it
// from their `context` argument; a queued turn keeps it in the form `chat_context_to_json`
// writes, which reads back as the same record.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {

struct ContextFile {
  std::string name;
  std::string path;
  std::optional<std::string> poster;  // a video's still frame as a data URL
  std::optional<double> duration;     // a video's length in seconds
};

struct ContextWindow {
  std::string app_name;
  std::string title;
  std::optional<std::string> url;
};

struct ContextGif {
  std::string url;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ChatContext {
  std::variant<ContextFile, ContextWindow, ContextGif> value;
  bool is_gif() const { return std::holds_alternative<ContextGif>(value); }
};

// Reads one record; texts are kept exactly as sent. The failure is the reader's complaint
// ("missing field `name`", ...), which the command wraps in its bad-argument sentence.
Result<ChatContext> read_chat_context(const Json& value);

// Reads a command's optional `context` argument: a missing key or null is no record, any
// other value (a list, a text, a number) must read as a record.
Result<std::optional<ChatContext>> read_context_argument(const std::optional<Json>& value);

// "kind" first, then every field of the variant in order; absent optionals are null.
OrderedJson chat_context_to_json(const ChatContext& context);

}  // namespace qv::chat
