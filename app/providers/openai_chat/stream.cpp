// Streamed chat completions: each chunk's first choice carries a delta; only its content
// is the answer's text. A round's whole answer joins the deltas: texts are appended, each
// tool call is built from the pieces of its index, and the last chunk carries the usage.

#include <vector>

#include "app/providers/openai_chat/openai_chat.h"
#include "app/providers/quick_chunk.h"

namespace qv::providers {

namespace {

// No round asks for more calls than this; a larger index is not one of its calls.
constexpr std::size_t kMaxCalls = 256;

// Folds the events of one round into the reply a request without streaming would give. add() takes
// each event in arrival order, empty() tells whether anything counted as an answer has come, and
// finish() moves the collected parts out, so it is called once, after the last add().
class ChatCompletionsAnswer final : public StreamedAnswer {
 public:
  void add(OrderedJson event) override {
    if (!event.is_object()) return;
    // The first chunk to carry a top-level field sets it; later repeats are ignored. "object" is
    // dropped because it names the chunk form, not the whole reply.
    for (auto it = event.begin(); it != event.end(); ++it)
      if (it.key() != "choices" && it.key() != "usage" && it.key() != "object" && !head_.contains(it.key()))
        head_[it.key()] = it.value();
    // Read before the choices check, since the chunk with the usage may have an empty choices list
    // and would return below. A null usage does not erase an earlier one.
    if (auto u = event.find("usage"); u != event.end() && u->is_object()) usage_ = std::move(*u);
    auto ch = event.find("choices");
    if (ch == event.end() || !ch->is_array() || ch->empty() || !(*ch)[0].is_object()) return;
    OrderedJson& choice = (*ch)[0];
    // A finish reason alone makes the answer count as non-empty, even when no text came.
    if (auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null()) {
      finish_ = std::move(*f);
      seen_ = true;
    }
    auto d = choice.find("delta");
    if (d == choice.end() || !d->is_object()) return;
    for (auto it = d->begin(); it != d->end(); ++it) take(it.key(), std::move(it.value()));
  }

  bool empty() const override { return !seen_; }

  OrderedJson finish() override {
    OrderedJson message = OrderedJson::object();
    // Role and content go in first to fix their order, with "assistant" and null standing in when
    // no delta held them.
    message["role"] = message_.contains("role") ? message_["role"] : OrderedJson("assistant");
    message["content"] = message_.contains("content") ? message_["content"] : OrderedJson();
    for (auto it = message_.begin(); it != message_.end(); ++it)
      if (it.key() != "role" && it.key() != "content") message[it.key()] = std::move(it.value());
    if (!calls_.empty()) {
      OrderedJson list = OrderedJson::array();
      for (auto& call : calls_) {
        OrderedJson c = OrderedJson::object();
        c["id"] = std::move(call.id);
        c["type"] = "function";
        c["function"] = OrderedJson{{"name", std::move(call.name)}, {"arguments", std::move(call.arguments)}};
        list.push_back(std::move(c));
      }
      message["tool_calls"] = std::move(list);
    }
    OrderedJson choice = OrderedJson::object();
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["finish_reason"] = std::move(finish_);
    // add() keeps "choices" and "usage" out of head_, so both are appended after the provider's
    // own fields.
    OrderedJson reply = std::move(head_);
    reply["choices"] = OrderedJson::array({std::move(choice)});
    if (!usage_.is_null()) reply["usage"] = std::move(usage_);
    return reply;
  }

 private:
  struct Call {
    std::string id, name, arguments;
  };

  // Merges one delta field into message_. Tool calls are diverted to calls_, so message_ never
  // holds a "tool_calls" key that finish() could clash with.
  void take(const std::string& key, OrderedJson value) {
    if (key == "tool_calls") {
      if (!value.is_array()) return;
      for (auto& piece : value) take_call(piece);
      return;
    }
    // An opening delta such as role "assistant" with content "" is no answer yet, so empty() stays
    // true after it.
    if (key != "role" && !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty()))
      seen_ = true;
    // The role is replaced, not joined: two chunks with "assistant" would otherwise give
    // "assistantassistant".
    if (key == "role" || !message_.contains(key)) {
      message_[key] = std::move(value);
      return;
    }
    OrderedJson& kept = message_[key];
    // Strings join ("Hel" then "lo" gives "Hello") and arrays concatenate. For other pairs a later
    // non-null value wins, so null followed by "Hi" gives "Hi", while a late null changes nothing.
    if (kept.is_string() && value.is_string()) {
      kept.get_ref<std::string&>() += value.get_ref<const std::string&>();
    } else if (kept.is_array() && value.is_array()) {
      for (auto& v : value) kept.push_back(std::move(v));
    } else if (!value.is_null()) {
      kept = std::move(value);
    }
  }

  // One piece of a call: its index says which; the first piece names it, the rest carry
  // more of its arguments.
  void take_call(const OrderedJson& piece) {
    if (!piece.is_object()) return;
    // A piece without an unsigned index opens a new call at the end: with two calls held, it
    // becomes index 2.
    std::size_t index = calls_.size();
    if (auto i = piece.find("index"); i != piece.end() && i->is_number_unsigned()) index = i->get<std::size_t>();
    // Checked before the resize, so a huge index cannot force a huge allocation; 255 is the last
    // one accepted.
    if (index >= kMaxCalls) return;
    if (index >= calls_.size()) calls_.resize(index + 1);
    Call& call = calls_[index];
    seen_ = true;
    // The first non-empty id stays, and so does the first name below; providers may repeat them in
    // later pieces.
    if (auto id = piece.find("id"); id != piece.end() && id->is_string() && call.id.empty()) call.id = *id;
    auto fn = piece.find("function");
    if (fn == piece.end() || !fn->is_object()) return;
    if (auto name = fn->find("name"); name != fn->end() && name->is_string() && call.name.empty()) call.name = *name;
    // Arguments are JSON text cut at arbitrary points, so pieces are joined unparsed: {"a" and
    // then :1} give {"a":1}.
    if (auto args = fn->find("arguments"); args != fn->end() && args->is_string())
      call.arguments += args->get_ref<const std::string&>();
  }

  OrderedJson head_ = OrderedJson::object();
  OrderedJson message_ = OrderedJson::object();
  std::vector<Call> calls_;
  OrderedJson finish_;
  OrderedJson usage_;
  bool seen_ = false;
};

}  // namespace

// False means undecided, not "no text", and leaves `text` untouched; stream_text reads the same
// field from the parsed event.
bool OpenAiChatDialect::quick_stream_text(std::string_view data, std::string& text) const {
  return quick_chunk_text(data, ChunkText::first_choice_delta_content, text);
}

// An empty content string gives nullopt too, so a returned text has at least one byte.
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

// Builds just the path whole_reply_text reads, so the text comes back unchanged from there.
OrderedJson OpenAiChatDialect::streamed_reply(std::string text) const {
  OrderedJson message;
  message["content"] = std::move(text);
  OrderedJson choice;
  choice["message"] = std::move(message);
  OrderedJson reply;
  reply["choices"] = OrderedJson::array({std::move(choice)});
  return reply;
}

std::unique_ptr<StreamedAnswer> OpenAiChatDialect::streamed_answer() const {
  return std::make_unique<ChatCompletionsAnswer>();
}

std::string OpenAiChatDialect::whole_reply_text(const OrderedJson& reply) const {
  if (!reply.is_object()) return {};
  auto ptr = OrderedJson::json_pointer("/choices/0/message/content");
  // contains() comes first because at() throws on a path that does not exist. Null or array
  // content gives an empty string.
  if (reply.contains(ptr) && reply.at(ptr).is_string()) return reply.at(ptr).get<std::string>();
  return {};
}

}  // namespace qv::providers
