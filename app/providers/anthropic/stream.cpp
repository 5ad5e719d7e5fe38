// Streamed messages: a content block's delta carries its text; tool input, thinking, usage
// and the stop reason come in other deltas that add no text.

#include "app/providers/anthropic/anthropic.h"
#include "app/providers/chat.h"
#include "app/providers/quick_chunk.h"

namespace qv::providers {

bool AnthropicDialect::quick_stream_text(std::string_view data, std::string& text) const {
  return quick_chunk_text(data, ChunkText::delta_text, text);
}

std::optional<std::string> AnthropicDialect::stream_text(const OrderedJson& event) const {
  if (!event.is_object()) return std::nullopt;
  auto d = event.find("delta");
  if (d == event.end() || !d->is_object()) return std::nullopt;
  auto t = d->find("text");
  if (t == d->end() || !t->is_string() || t->get_ref<const std::string&>().empty()) return std::nullopt;
  return t->get<std::string>();
}

OrderedJson AnthropicDialect::streamed_reply(std::string text) const {
  OrderedJson part;
  part["type"] = "text";
  part["text"] = std::move(text);
  OrderedJson reply;
  reply["content"] = OrderedJson::array({std::move(part)});
  return reply;
}

std::string AnthropicDialect::whole_reply_text(const OrderedJson& reply) const { return reply_text(reply); }

}  // namespace qv::providers
