// Responses requests and their event streams.

#include "app/core/json_members.h"
#include "app/providers/responses/responses.h"

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/providers/internal.h"
#include "app/providers/transport.h"

namespace qv::providers::responses {

namespace {

constexpr std::chrono::milliseconds kClientLimit{90'000};

OrderedJson copy_or_null(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? OrderedJson(nullptr) : *it;
}

OrderedJson pointer_or_null(const OrderedJson& value, const char* pointer) {
  auto ptr = OrderedJson::json_pointer(pointer);
  return value.contains(ptr) ? value.at(ptr) : OrderedJson(nullptr);
}

std::string role_of(const OrderedJson& message) {
  if (message.is_object()) {
    auto it = message.find("role");
    if (it != message.end() && it->is_string()) return it->get<std::string>();
  }
  return "user";
}

void append_tool_calls(const OrderedJson& message, OrderedJson& input) {
  if (!message.is_object()) return;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return;
  for (const auto& call : *calls) {
    OrderedJson item = OrderedJson::object();
    item["type"] = "function_call";
    item["call_id"] = copy_or_null(call, "id");
    item["name"] = call.is_object() ? pointer_or_null(call, "/function/name") : OrderedJson(nullptr);
    item["arguments"] = call.is_object() ? pointer_or_null(call, "/function/arguments") : OrderedJson(nullptr);
    input.push_back(std::move(item));
  }
}

std::string error_message(const OrderedJson& value, const char* pointer, std::string_view fallback) {
  auto ptr = OrderedJson::json_pointer(pointer);
  if (value.is_object() && value.contains(ptr) && value.at(ptr).is_string()) return value.at(ptr).get<std::string>();
  return std::string(fallback);
}

// Each line of `text`, "\r\n" or "\n" ended.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view data_payload(std::string_view line, bool& is_data) {
  is_data = line.starts_with("data:");
  if (!is_data) return {};
  return sse_data_payload(line.substr(5));
}

}  // namespace

std::string status_and_reason(int status) {
  std::string s = status_with_reason(status);
  if (s.find(' ') == std::string::npos) s += " <unknown status code>";
  return s;
}

std::string message_content_text(const OrderedJson& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : *content) {
    auto t = text_field(part);
    if (!t) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

OrderedJson to_responses_content_part(const OrderedJson& part) {
  if (!part.is_object()) return nullptr;
  std::string type = string_member_or_empty(part, "type");
  if (type == "text" && part.contains("text")) {
    OrderedJson p = OrderedJson::object();
    p["type"] = "input_text";
    p["text"] = part["text"];
    return p;
  }
  if (type == "image_url") {
    auto ptr = OrderedJson::json_pointer("/image_url/url");
    if (!part.contains(ptr)) return nullptr;
    OrderedJson p = OrderedJson::object();
    p["type"] = "input_image";
    p["image_url"] = part.at(ptr);
    return p;
  }
  return nullptr;
}

OrderedJson to_responses_tool(const OrderedJson& tool) {
  if (!tool.is_object()) return nullptr;
  auto fn = tool.find("function");
  if (fn == tool.end() || !fn->is_object()) return nullptr;
  OrderedJson t = OrderedJson::object();
  t["type"] = "function";
  t["name"] = copy_or_null(*fn, "name");
  t["description"] = copy_or_null(*fn, "description");
  t["parameters"] = copy_or_null(*fn, "parameters");
  return t;
}

OrderedJson responses_body(const OrderedJson& request) {
  OrderedJson input = OrderedJson::array();
  std::vector<std::string> instructions;
  const OrderedJson* messages = nullptr;
  if (request.is_object()) {
    auto it = request.find("messages");
    if (it != request.end() && it->is_array()) messages = &*it;
  }
  if (messages) {
    for (const auto& message : *messages) {
      const std::string role = role_of(message);
      if (role == "system" || role == "developer") {
        instructions.push_back(message_content_text(message));
        continue;
      }
      if (role == "tool") {
        OrderedJson item = OrderedJson::object();
        item["type"] = "function_call_output";
        item["call_id"] = copy_or_null(message, "tool_call_id");
        item["output"] = message_content_text(message);
        input.push_back(std::move(item));
        continue;
      }
      if (role == "user") {
        OrderedJson content = copy_or_null(message, "content");
        if (content.is_array()) {
          OrderedJson parts = OrderedJson::array();
          for (const auto& part : content) {
            OrderedJson converted = to_responses_content_part(part);
            if (!converted.is_null()) parts.push_back(std::move(converted));
          }
          if (!parts.empty()) input.push_back(OrderedJson{{"role", role}, {"content", std::move(parts)}});
        } else if (content.is_string() && !content.get<std::string>().empty()) {
          input.push_back(OrderedJson{{"role", role}, {"content", std::move(content)}});
        }
      } else {
        std::string text = message_content_text(message);
        if (!text.empty()) input.push_back(OrderedJson{{"role", role}, {"content", std::move(text)}});
      }
      append_tool_calls(message, input);
    }
  }

  OrderedJson body = OrderedJson::object();
  body["model"] = copy_or_null(request, "model");
  body["input"] = std::move(input);
  body["stream"] = true;
  body["store"] = false;
  if (!instructions.empty()) body["instructions"] = fmt::format("{}", fmt::join(instructions, "\n\n"));
  OrderedJson tools = OrderedJson::array();
  OrderedJson given = copy_or_null(request, "tools");
  if (given.is_array())
    for (const auto& tool : given) {
      OrderedJson t = to_responses_tool(tool);
      if (!t.is_null()) tools.push_back(std::move(t));
    }
  if (!tools.empty()) body["tools"] = std::move(tools);
  OrderedJson effort = copy_or_null(request, "reasoning_effort");
  if (effort.is_string() && !effort.get<std::string>().empty()) body["reasoning"] = OrderedJson{{"effort", effort}};
  return body;
}

Result<OrderedJson> read_responses_stream(std::string_view text) {
  OrderedJson items = OrderedJson::array();
  std::optional<OrderedJson> final_response;
  std::optional<std::string> failed;
  for_each_line(text, [&](std::string_view line) {
    if (failed) return;
    bool is_data = false;
    std::string_view payload = data_payload(line, is_data);
    if (!is_data || payload == "[DONE]") return;
    OrderedJson event = parse_ordered_json_or_discarded(payload);
    if (event.is_discarded() || !event.is_object()) return;
    const std::string type = string_member_or_empty(event, "type");
    if (type == "response.output_item.done") {
      auto item = event.find("item");
      if (item == event.end()) return;
      auto index = event.find("output_index");
      if (index != event.end() && index->is_number_unsigned()) {
        auto at = index->get<std::uint64_t>();
        // An index far past the items seen is a damaged event, not a reason to allocate.
        if (at > items.size() + 4096) return;
        while (items.size() <= at) items.push_back(nullptr);
        items[at] = *item;
      } else {
        items.push_back(*item);
      }
    } else if (type == "response.failed") {
      failed = error_message(event, "/response/error/message", "The provider failed to complete the response.");
    } else if (type == "response.completed" || type == "response.incomplete") {
      final_response = copy_or_null(event, "response");
    }
  });
  if (failed) return fail(std::move(*failed));
  if (!final_response) return fail("The provider stream ended without a completed response.");
  OrderedJson response = std::move(*final_response);
  std::string status = "completed";
  if (response.is_object() && response.contains("status") && response["status"].is_string())
    status = response["status"].get<std::string>();
  if (status == "failed") return fail(error_message(response, "/error/message", "The provider failed to complete the response."));
  if (status == "cancelled") return fail("The provider cancelled the response.");
  bool has_output = response.is_object() && response.contains("output") && response["output"].is_array() &&
                    !response["output"].empty();
  if (!has_output) {
    if (!response.is_object()) response = OrderedJson::object();
    response["output"] = std::move(items);
  }
  return response;
}

OrderedJson chat_reply_of(const OrderedJson& response) {
  std::string text;
  OrderedJson calls = OrderedJson::array();
  if (response.is_object() && response.contains("output") && response["output"].is_array()) {
    for (const auto& item : response["output"]) {
      if (!item.is_object()) continue;
      const std::string type = string_member_or_empty(item, "type");
      if (type == "message") {
        auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const auto& part : *content)
          if (auto t = text_field(part)) text += *t;
      } else if (type == "function_call") {
        OrderedJson call = OrderedJson::object();
        call["id"] = copy_or_null(item, "call_id");
        call["type"] = "function";
        call["function"] = OrderedJson{{"name", copy_or_null(item, "name")}, {"arguments", copy_or_null(item, "arguments")}};
        calls.push_back(std::move(call));
      }
    }
  }
  std::string status = response.is_object() ? string_member_or_empty(response, "status") : std::string();
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = std::move(text);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  OrderedJson choice = OrderedJson::object();
  choice["message"] = std::move(message);
  choice["finish_reason"] = status == "incomplete" ? "length" : "stop";
  OrderedJson reply = OrderedJson::object();
  reply["choices"] = OrderedJson::array({std::move(choice)});
  return reply;
}

Task<Result<OrderedJson>> send_responses_request(ProviderTransport& transport, std::string name, std::string token,
                                                 OrderedJson request, std::string base_url) {
  OutboundRequest req;
  req.url = fmt::format("{}/responses", base_url);
  req.headers = {{"Authorization", "Bearer " + token}, {"content-type", "application/json"}};
  req.body = dump_json(responses_body(request));
  req.total_timeout = kClientLimit;
  auto fetched = co_await transport.fetch(std::move(req));
  if (auto* err = std::get_if<TransportError>(&fetched)) co_return fail(fmt::format("{}: {}", name, err->message));
  auto& resp = std::get<InboundResponse>(fetched);
  std::string body = lossy_utf8(resp.body);
  if (resp.status < 200 || resp.status > 299) {
    OrderedJson parsed = parse_ordered_json_or_discarded(body);
    auto ptr = OrderedJson::json_pointer("/error/message");
    std::string message = (!parsed.is_discarded() && parsed.is_object() && parsed.contains(ptr) && parsed.at(ptr).is_string())
                              ? parsed.at(ptr).get<std::string>()
                              : cut_chars(body, 300);
    co_return fail(fmt::format("{} {}: {}", name, status_and_reason(resp.status), message));
  }
  auto response = read_responses_stream(body);
  if (!response) co_return std::move(response).error();
  co_return chat_reply_of(*response);
}

}  // namespace qv::providers::responses
