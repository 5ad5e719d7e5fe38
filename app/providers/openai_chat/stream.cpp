// Streamed chat completions: each chunk's first choice carries a delta; only its content
// is the answer's text.

#include "app/providers/openai_chat/openai_chat.h"
#include "app/providers/quick_chunk.h"

namespace qv::providers {

bool OpenAiChatDialect::quick_stream_text(std::string_view data, std::string& text) const {
  return quick_chunk_text(data, ChunkText::first_choice_delta_content, text);
}

std::optional<std::string> OpenAiChatDialect::stream_text(const OrderedJson& event) const {
  if (!event.is_object()) return std::nullopt;
  auto ch = event.find("choices");
  if (ch == event.end() || !ch->is_array() || ch->empty() || !(*ch)[0].is_object()) return std::nullopt;
  const auto& first = (*ch)[0];
  auto d = first.find("delta");
  if (d == first.end() || !d->is_object()) return std::nullopt;
  auto c = d->find("content");
  if (c == d->end() || !c->is_string() || c->get_ref<const std::string&>().empty()) return std::nullopt;
  return c->get<std::string>();
}

OrderedJson OpenAiChatDialect::streamed_reply(std::string text) const {
  OrderedJson message;
  message["content"] = std::move(text);
  OrderedJson choice;
  choice["message"] = std::move(message);
  OrderedJson reply;
  reply["choices"] = OrderedJson::array({std::move(choice)});
  return reply;
}

std::string OpenAiChatDialect::whole_reply_text(const OrderedJson& reply) const {
  if (!reply.is_object()) return {};
  auto ptr = OrderedJson::json_pointer("/choices/0/message/content");
  if (reply.contains(ptr) && reply.at(ptr).is_string()) return reply.at(ptr).get<std::string>();
  return {};
}

}  // namespace qv::providers
