#pragma once
// A chat-completions request turned into what a new Cursor run needs, without any network
// traffic: the conversation as content-addressed blobs (SHA-256 of their compact JSON), the
// user turn or a resume, the model, and the system texts and tools the run hands out when
// the service asks for them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/cursor/model_entry.h"

namespace qv::cursor {

// Blob id (32 raw digest bytes) to blob data (compact JSON text).
using CursorBlobStore = std::map<std::string, std::string>;

struct CursorRunRequest {
  std::string run_start;  // the ClientMessage {1: RunStart}
  std::vector<std::string> system_texts;
  std::optional<OrderedJson> tools;  // the request's "tools" array
  std::vector<std::string> current_user_texts;
  CursorBlobStore blobs;
};

// Fails only with "The chat request has no messages.".
Result<CursorRunRequest> cursor_run_request(const OrderedJson& request, const CursorModelEntry& entry,
                                            const std::string& model_id);

// Stores the blob's compact JSON under its digest and returns the digest.
std::string store_cursor_blob(CursorBlobStore& store, const OrderedJson& blob);

// One encoded tool spec per tool with a text name.
std::vector<std::string> cursor_tool_definitions(const OrderedJson& tools);

// A text content as it stands, or the texts of an array's text parts joined by "\n".
std::string chat_content_text(const OrderedJson& content);
// A chat message's "role" text; empty when it has none.
std::string chat_message_role(const OrderedJson& message);
// The data-URL images of an array content: (media type, Base64 data), in order.
std::vector<std::pair<std::string, std::string>> chat_image_parts(const OrderedJson& content);
// The blob parts of a user message: its text when not blank, then its images.
OrderedJson chat_content_parts(const OrderedJson& content);

}  // namespace qv::cursor
