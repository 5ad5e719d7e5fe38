// Chat-completions replies: the first choice's message, its tool calls with their JSON
// argument texts, and its finish reason.

#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/openai_chat/openai_chat.h"
#include "app/providers/reply_reading.h"

namespace qv::providers {

namespace {

// Empty text counts as blank too: `find_first_not_of` gives npos both for "" and for text made
// only of spaces, tabs and line breaks.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string string_member(const OrderedJson& object, const char* key) {
  // The `contains` test has to come first, since `[]` on a const JSON object may not be used with
  // a missing key. A member that is absent or not a string reads as "".
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

}  // namespace

std::optional<OrderedJson> OpenAiChatDialect::answer_message(const OrderedJson& reply) const {
  const auto* choice = reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()
                           ? &reply["choices"][0]
                           : nullptr;
  // Only the presence of `message` is checked, not its type, so a null message is handed back as a
  // JSON null and not as nullopt.
  if (choice == nullptr || !choice->is_object() || !choice->contains("message")) return std::nullopt;
  return (*choice)["message"];
}

std::string OpenAiChatDialect::message_text(const OrderedJson& message) const { return extract_reply_text(message); }

// Calls come out in the order of the reply. Entries that are not objects are skipped, but one
// without an id, a name or a `function` object still yields a call, with those fields empty.
std::vector<AnswerToolCall> OpenAiChatDialect::tool_calls(const OrderedJson& message) const {
  std::vector<AnswerToolCall> calls;
  auto tc = message.find("tool_calls");
  if (tc == message.end() || !tc->is_array()) return calls;
  for (const auto& entry : *tc) {
    if (!entry.is_object()) continue;
    AnswerToolCall call;
    call.id = string_member(entry, "id");
    const OrderedJson fn =
        entry.contains("function") && entry["function"].is_object() ? entry["function"] : OrderedJson::object();
    call.name = string_member(fn, "name");
    std::optional<std::string> args;
    if (fn.contains("arguments") && fn["arguments"].is_string()) args = fn["arguments"].get<std::string>();
    // Absent or blank arguments are no error: `arguments` keeps its default value, as for a tool
    // called without parameters. Text that doesn't parse keeps the call in the list and puts the
    // parser's message in `argument_error`.
    if (args && !blank(*args)) {
      auto parsed = parse_tool_arguments(args);
      if (parsed)
        call.arguments = std::move(*parsed);
      else
        call.argument_error = parsed.error().message;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

AnswerJudgement OpenAiChatDialect::judge(const OrderedJson& reply) const {
  AnswerJudgement j;
  const OrderedJson* message = nullptr;
  std::string finish;
  // `find` on a JSON value that is not an object returns `end()`, so a reply of another shape
  // passes through here with no message and no finish reason, and is judged empty.
  if (auto c = reply.find("choices"); c != reply.end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
    const auto& choice = (*c)[0];
    if (auto m = choice.find("message"); m != choice.end() && m->is_object()) message = &*m;
    if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) finish = f->get<std::string>();
  }
  bool has_calls = false;
  if (message != nullptr) {
    if (auto tc = message->find("tool_calls"); tc != message->end() && tc->is_array() && !tc->empty()) has_calls = true;
    j.text = extract_reply_text(*message);
  }
  const bool empty = blank(j.text);
  // This test must precede the one for tool calls, because a reply cut off by "length" may hold
  // calls with half-written arguments. "tool_calls" without a single call is incomplete as well.
  // Example: "length" with the text "The answer" is incomplete, while "length" with a message that
  // has neither text nor calls falls through to kEmpty.
  if ((finish == "length" || (finish == "tool_calls" && !has_calls)) && (message == nullptr || has_calls || !empty)) {
    j.kind = AnswerKind::kIncomplete;
    return j;
  }
  if (has_calls) {
    j.kind = AnswerKind::kToolCalls;
    return j;
  }
  j.kind = empty ? AnswerKind::kEmpty : AnswerKind::kFinal;
  return j;
}

std::string OpenAiChatDialect::reply_text(const OrderedJson& reply) const { return first_choice_message(true, reply); }

bool OpenAiChatDialect::truncated(const OrderedJson& reply) const { return reply_truncated(true, reply); }

Result<DirectReply> OpenAiChatDialect::direct_reply(const OrderedJson& reply) const {
  auto ptr = OrderedJson::json_pointer("/choices/0/message");
  // `at` throws on a path that doesn't exist, so `contains` guards it; an empty `choices` array
  // fails here too.
  if (!reply.is_object() || !reply.contains(ptr) || !reply.at(ptr).is_object())
    return fail(std::string(kUnexpectedApiResponse));
  const OrderedJson& message = reply.at(ptr);
  DirectReply out;
  out.text = extract_reply_text(message);
  OrderedJson content = message.contains("content") ? message["content"] : OrderedJson();
  // A blank content string is replaced by the text that `extract_reply_text` found, so the stored
  // turn matches `out.text`. Content in another form, such as an array of parts, is kept as
  // received.
  if (content.is_string() && trim(content.get<std::string>()).empty()) content = out.text;
  out.assistant = OrderedJson::object();
  out.assistant["role"] = "assistant";
  out.assistant["content"] = std::move(content);
  return out;
}

bool OpenAiChatDialect::chat_completions_form() const { return true; }

bool OpenAiChatDialect::stores_sources() const { return false; }

const OrderedJson* OpenAiChatDialect::hosted_search_content(const OrderedJson&) const { return nullptr; }

// The pointer refers into `message`, so the caller can edit the text in place; adding or removing
// members of the message may invalidate it. A message that calls tools gives null, where a
// `tool_calls` of null or [] counts as no calls.
OrderedJson* OpenAiChatDialect::plain_reply_text(OrderedJson& message) const {
  if (!message.is_object()) return nullptr;
  auto content = message.find("content");
  if (content == message.end()) return nullptr;
  if (message.contains("tool_calls") && !message["tool_calls"].is_null() &&
      !(message["tool_calls"].is_array() && message["tool_calls"].empty()))
    return nullptr;
  if (!content->is_string() || blank(content->get<std::string>())) return nullptr;
  return &*content;
}

// The key stays, with null as its value; `plain_reply_text` then finds no string and returns null
// for this message.
void OpenAiChatDialect::drop_said_text(OrderedJson& message) const { message["content"] = nullptr; }

}  // namespace qv::providers
