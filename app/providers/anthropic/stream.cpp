// Streamed messages: a content block's delta carries its text; tool input, thinking, usage
// and the stop reason come in other deltas that add no text. A round's whole answer is the
// started message with each started block completed by its deltas: a tool's input arrives
// as pieces of JSON text, read once its block stops.

#include <vector>

#include "app/core/json_members.h"
#include "app/providers/anthropic/anthropic.h"
#include "app/providers/chat.h"
#include "app/providers/quick_chunk.h"

namespace qv::providers {

namespace {

// No answer holds more blocks than this; a larger index is not one of its blocks.
constexpr std::size_t kMaxBlocks = 256;

void append_text(OrderedJson& block, const char* key, const OrderedJson& piece) {
  if (!piece.is_string()) return;
  OrderedJson& kept = block[key];
  if (!kept.is_string()) kept = "";
  kept.get_ref<std::string&>() += piece.get_ref<const std::string&>();
}

class MessagesAnswer final : public StreamedAnswer {
 public:
  void add(OrderedJson event) override {
    if (!event.is_object()) return;
    const std::string type = string_member_or_empty(event, "type");
    if (type == "message_start") {
      if (auto m = event.find("message"); m != event.end() && m->is_object()) message_ = std::move(*m);
      return;
    }
    if (type == "message_delta") {
      if (auto d = event.find("delta"); d != event.end() && d->is_object())
        for (auto it = d->begin(); it != d->end(); ++it) {
          if (it.key() == "stop_reason" && !it.value().is_null()) seen_ = true;
          message_[it.key()] = std::move(it.value());
        }
      if (auto u = event.find("usage"); u != event.end() && u->is_object()) {
        if (!message_["usage"].is_object()) message_["usage"] = OrderedJson::object();
        for (auto it = u->begin(); it != u->end(); ++it) message_["usage"][it.key()] = std::move(it.value());
      }
      return;
    }
    auto i = event.find("index");
    if (i == event.end() || !i->is_number_unsigned() || i->get<std::size_t>() >= kMaxBlocks) return;
    const auto index = i->get<std::size_t>();
    if (index >= blocks_.size()) blocks_.resize(index + 1);
    Block& block = blocks_[index];
    if (type == "content_block_start") {
      if (auto b = event.find("content_block"); b != event.end() && b->is_object()) block.part = std::move(*b);
      seen_ = true;
    } else if (type == "content_block_delta") {
      take_delta(block, event);
    } else if (type == "content_block_stop") {
      close(block);
    }
  }

  bool empty() const override { return !seen_; }

  OrderedJson finish() override {
    OrderedJson content = OrderedJson::array();
    for (auto& block : blocks_) {
      close(block);
      if (block.part.is_object()) content.push_back(std::move(block.part));
    }
    OrderedJson reply = std::move(message_);
    reply["content"] = std::move(content);
    return reply;
  }

 private:
  struct Block {
    OrderedJson part;
    std::optional<std::string> input;  // the pieces of a tool's input so far
  };

  void take_delta(Block& block, const OrderedJson& event) {
    auto d = event.find("delta");
    if (d == event.end() || !d->is_object() || !block.part.is_object()) return;
    const std::string kind = d->value("type", std::string());
    seen_ = true;
    if (kind == "text_delta") {
      append_text(block.part, "text", d->value("text", OrderedJson()));
    } else if (kind == "thinking_delta") {
      append_text(block.part, "thinking", d->value("thinking", OrderedJson()));
    } else if (kind == "signature_delta") {
      append_text(block.part, "signature", d->value("signature", OrderedJson()));
    } else if (kind == "input_json_delta") {
      if (auto p = d->find("partial_json"); p != d->end() && p->is_string())
        block.input = block.input.value_or(std::string()) + p->get<std::string>();
    } else if (kind == "citations_delta") {
      if (auto c = d->find("citation"); c != d->end()) {
        OrderedJson& list = block.part["citations"];
        if (!list.is_array()) list = OrderedJson::array();
        list.push_back(*c);
      }
    }
  }

  // A tool's input is its joined pieces; no piece leaves the input it started with.
  static void close(Block& block) {
    if (!block.input || !block.part.is_object()) return;
    const std::string text = std::move(*block.input);
    block.input.reset();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    OrderedJson input = parse_ordered_json_or_discarded(text);
    block.part["input"] = input.is_discarded() ? OrderedJson(text) : std::move(input);
  }

  OrderedJson message_ = OrderedJson::object();
  std::vector<Block> blocks_;
  bool seen_ = false;
};

}  // namespace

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

std::unique_ptr<StreamedAnswer> AnthropicDialect::streamed_answer() const { return std::make_unique<MessagesAnswer>(); }

std::string AnthropicDialect::whole_reply_text(const OrderedJson& reply) const { return reply_text(reply); }

}  // namespace qv::providers
