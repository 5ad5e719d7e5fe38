// Messages replies: typed content parts (text, tool_use, the hosted search's own parts) and
// the stop reason, which also says when the model refused or the provider paused.

#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/providers/anthropic/anthropic.h"
#include "app/providers/chat.h"

namespace qv::providers {

namespace {

std::string joined_text(const OrderedJson& content) {
  std::string joined;
  if (!content.is_array()) return joined;
  for (const auto& part : content) {
    if (!part.is_object() || string_member_or_empty(part, "type") != "text") continue;
    if (auto t = part.find("text"); t != part.end() && t->is_string()) joined += t->get_ref<const std::string&>();
  }
  return joined;
}

}  // namespace

std::optional<OrderedJson> AnthropicDialect::answer_message(const OrderedJson& reply) const {
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = reply.contains("content") ? reply["content"] : OrderedJson::array();
  return message;
}

std::string AnthropicDialect::message_text(const OrderedJson& message) const {
  auto c = message.find("content");
  return c == message.end() ? std::string() : joined_text(*c);
}

std::vector<AnswerToolCall> AnthropicDialect::tool_calls(const OrderedJson& message) const {
  std::vector<AnswerToolCall> calls;
  auto c = message.find("content");
  if (c == message.end() || !c->is_array()) return calls;
  for (const auto& p : *c) {
    if (!p.is_object() || string_member_or_empty(p, "type") != "tool_use") continue;
    AnswerToolCall call;
    call.id = p.contains("id") && p["id"].is_string() ? p["id"].get<std::string>() : std::string();
    call.name = p.contains("name") && p["name"].is_string() ? p["name"].get<std::string>() : std::string();
    call.arguments = p.contains("input") ? p["input"] : OrderedJson();
    calls.push_back(std::move(call));
  }
  return calls;
}

AnswerJudgement AnthropicDialect::judge(const OrderedJson& reply) const {
  AnswerJudgement j;
  std::string stop;
  if (auto s = reply.find("stop_reason"); s != reply.end() && s->is_string()) stop = s->get<std::string>();
  bool has_tool_use = false, has_text = false;
  if (auto content = reply.find("content"); content != reply.end() && content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = string_member_or_empty(part, "type");
      if (type == "tool_use") has_tool_use = true;
      if (type == "text")
        if (auto t = part.find("text"); t != part.end() && t->is_string() &&
                                        !trim(t->get_ref<const std::string&>()).empty())
          has_text = true;
    }
    j.text = joined_text(*content);
  }
  if (stop == "refusal") {
    j.kind = AnswerKind::kRefusal;
    j.refusal = "The model declined this one.";
    if (auto d = reply.find("stop_details"); d != reply.end() && d->is_object())
      if (auto e = d->find("explanation"); e != d->end() && e->is_string() && !e->get_ref<const std::string&>().empty())
        j.refusal = e->get<std::string>();
    return j;
  }
  const bool has_content = reply.contains("content");
  if ((stop == "max_tokens" || (stop == "tool_use" && !has_tool_use)) && (has_text || has_tool_use || !has_content)) {
    j.kind = AnswerKind::kIncomplete;
    return j;
  }
  if (stop == "pause_turn") {
    j.kind = AnswerKind::kPaused;
    return j;
  }
  if (has_tool_use) {
    j.kind = AnswerKind::kToolCalls;
    return j;
  }
  j.kind = has_text ? AnswerKind::kFinal : AnswerKind::kEmpty;
  return j;
}

std::string AnthropicDialect::reply_text(const OrderedJson& reply) const { return first_choice_message(false, reply); }

bool AnthropicDialect::truncated(const OrderedJson& reply) const { return reply_truncated(false, reply); }

Result<DirectReply> AnthropicDialect::direct_reply(const OrderedJson& reply) const {
  if (reply.is_object() && reply.value("stop_reason", OrderedJson()) == "refusal") {
    auto ptr = OrderedJson::json_pointer("/stop_details/explanation");
    if (reply.contains(ptr) && reply.at(ptr).is_string()) return fail(reply.at(ptr).get<std::string>());
    return fail("The model declined this one.");
  }
  if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_array())
    return fail(std::string(kUnexpectedApiResponse));
  std::string joined;
  bool first = true;
  for (const auto& part : reply["content"]) {
    if (!part.is_object() || part.value("type", OrderedJson()) != "text" || !part.contains("text") ||
        !part["text"].is_string())
      continue;
    if (!first) joined += '\n';
    joined += part["text"].get<std::string>();
    first = false;
  }
  DirectReply out;
  out.text = trim(joined);
  out.assistant = OrderedJson::object();
  out.assistant["role"] = "assistant";
  out.assistant["content"] = reply["content"];
  return out;
}

bool AnthropicDialect::chat_completions_form() const { return false; }

bool AnthropicDialect::stores_sources() const { return true; }

const OrderedJson* AnthropicDialect::hosted_search_content(const OrderedJson& reply) const {
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return nullptr;
  return &*content;
}

OrderedJson* AnthropicDialect::plain_reply_text(OrderedJson& message) const {
  if (!message.is_object()) return nullptr;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return nullptr;
  // One text part, beside any thinking the model did before it.
  OrderedJson* text = nullptr;
  for (auto& part : *content) {
    if (part.is_object() && string_member_or_empty(part, "type") == "tool_use") return nullptr;
    if (!part.is_object() || string_member_or_empty(part, "type") != "text") continue;
    if (text != nullptr || part.contains("citations") || !part.contains("text") || !part["text"].is_string())
      return nullptr;
    text = &part["text"];
  }
  return text;
}

// A text beside tool_use parts stays: the calls are parts of the same content.
void AnthropicDialect::drop_said_text(OrderedJson&) const {}

}  // namespace qv::providers
