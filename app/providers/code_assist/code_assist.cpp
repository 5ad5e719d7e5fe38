// Code Assist requests and their server-sent replies.

#include "app/providers/code_assist/code_assist.h"

#include <openssl/sha.h>

#include <map>

#include <fmt/format.h>

#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/providers/base64url.h"
#include "app/providers/internal.h"
#include "app/providers/responses/responses.h"
#include "app/providers/transport.h"

namespace qv::providers::code_assist {

namespace {

constexpr std::chrono::milliseconds kClientLimit{90'000};
constexpr std::string_view kAntigravityAgent = "antigravity/hub/2.8.0 (aidev_client; os_type=win32; arch=x64)";
constexpr std::string_view kGeminiCliAgent = "GeminiCLI/0.46.0/gemini-3.1-pro-preview (win32; x64; terminal)";

OrderedJson copy_or_null(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? OrderedJson(nullptr) : *it;
}

std::string role_of(const OrderedJson& message) {
  if (message.is_object()) {
    auto it = message.find("role");
    if (it != message.end() && it->is_string()) return it->get<std::string>();
  }
  return "user";
}

// The first 8 bytes of SHA-256(text) as a big-endian signed integer, in decimal.
std::string session_id_of(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return std::to_string(static_cast<std::int64_t>(v));
}

std::optional<OrderedJson> image_part(const OrderedJson& part) {
  auto ptr = OrderedJson::json_pointer("/image_url/url");
  if (!part.is_object() || !part.contains(ptr) || !part.at(ptr).is_string()) return std::nullopt;
  std::string url = part.at(ptr).get<std::string>();
  if (!url.starts_with("data:")) return std::nullopt;
  auto marker = url.find(";base64,");
  if (marker == std::string::npos) return std::nullopt;
  std::string mime = url.substr(5, marker - 5);
  if (!mime.starts_with("image/")) return std::nullopt;
  OrderedJson inline_data = OrderedJson::object();
  inline_data["mimeType"] = mime;
  inline_data["data"] = url.substr(marker + 8);
  return OrderedJson{{"inlineData", std::move(inline_data)}};
}

}  // namespace

std::string_view base_for(std::string_view provider, const CodeAssistBases& bases) {
  return provider == "google-antigravity" ? std::string_view(bases.daily) : std::string_view(bases.production);
}

std::string_view code_assist_user_agent(std::string_view provider) {
  return provider == "google-antigravity" ? kAntigravityAgent : kGeminiCliAgent;
}

OrderedJson to_function_declaration(const OrderedJson& tool) {
  if (!tool.is_object()) return nullptr;
  auto fn = tool.find("function");
  if (fn == tool.end() || !fn->is_object()) return nullptr;
  OrderedJson d = OrderedJson::object();
  d["name"] = copy_or_null(*fn, "name");
  d["description"] = copy_or_null(*fn, "description");
  d["parameters"] = copy_or_null(*fn, "parameters");
  return d;
}

Result<OrderedJson> build_code_assist_body(std::string_view provider, const std::optional<std::string>& project_id,
                                           const OrderedJson& request, std::uint64_t now_secs) {
  if (!project_id) return fail("Google project missing. Reconnect this provider in Settings.");
  OrderedJson contents = OrderedJson::array();
  std::vector<std::string> system;
  std::map<std::string, std::string> call_names;
  const OrderedJson messages = copy_or_null(request, "messages");
  std::optional<std::string> first_user;
  std::size_t assistants = 0;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      const std::string role = role_of(message);
      if (role == "assistant") ++assistants;
      if (!first_user && message.is_object() && message.value("role", OrderedJson()) == "user")
        first_user = responses::message_content_text(message);
      if (role == "system" || role == "developer") {
        system.push_back(responses::message_content_text(message));
        continue;
      }
      if (role == "tool") {
        OrderedJson id = copy_or_null(message, "tool_call_id");
        std::string name = "tool";
        if (id.is_string())
          if (auto it = call_names.find(id.get<std::string>()); it != call_names.end()) name = it->second;
        OrderedJson fr = OrderedJson::object();
        fr["name"] = name;
        fr["response"] = OrderedJson{{"output", responses::message_content_text(message)}};
        contents.push_back(OrderedJson{{"role", "user"}, {"parts", OrderedJson::array({OrderedJson{{"functionResponse", std::move(fr)}}})}});
        continue;
      }
      OrderedJson parts = OrderedJson::array();
      std::string text = responses::message_content_text(message);
      if (!text.empty()) parts.push_back(OrderedJson{{"text", text}});
      OrderedJson content = copy_or_null(message, "content");
      if (content.is_array())
        for (const auto& part : content)
          if (auto image = image_part(part)) parts.push_back(std::move(*image));
      OrderedJson calls = copy_or_null(message, "tool_calls");
      if (calls.is_array())
        for (const auto& call : calls) {
          OrderedJson name = nullptr;
          OrderedJson args = OrderedJson::object();
          auto name_ptr = OrderedJson::json_pointer("/function/name");
          auto args_ptr = OrderedJson::json_pointer("/function/arguments");
          if (call.is_object() && call.contains(name_ptr)) name = call.at(name_ptr);
          if (call.is_object() && call.contains(args_ptr) && call.at(args_ptr).is_string()) {
            OrderedJson parsed = parse_ordered_json_or_discarded(call.at(args_ptr).get<std::string>());
            if (!parsed.is_discarded()) args = std::move(parsed);
          }
          OrderedJson id = copy_or_null(call, "id");
          if (id.is_string() && name.is_string()) call_names[id.get<std::string>()] = name.get<std::string>();
          OrderedJson fc = OrderedJson::object();
          fc["name"] = std::move(name);
          fc["args"] = std::move(args);
          parts.push_back(OrderedJson{{"functionCall", std::move(fc)}});
        }
      contents.push_back(OrderedJson{{"role", role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}});
    }
  }

  const bool antigravity = provider == "google-antigravity";
  OrderedJson inner = OrderedJson::object();
  inner["contents"] = std::move(contents);
  if (!system.empty())
    inner["systemInstruction"] =
        OrderedJson{{"parts", OrderedJson::array({OrderedJson{{"text", fmt::format("{}", fmt::join(system, "\n\n"))}}})}};
  OrderedJson declarations = OrderedJson::array();
  OrderedJson tools = copy_or_null(request, "tools");
  if (tools.is_array())
    for (const auto& tool : tools) {
      OrderedJson d = to_function_declaration(tool);
      if (!d.is_null()) declarations.push_back(std::move(d));
    }
  if (!declarations.empty())
    inner["tools"] = OrderedJson::array({OrderedJson{{"functionDeclarations", std::move(declarations)}}});

  OrderedJson body = OrderedJson::object();
  body["model"] = copy_or_null(request, "model");
  body["project"] = *project_id;
  if (!antigravity) {
    body["request"] = std::move(inner);
    return body;
  }
  const std::size_t steps = 2 + assistants;
  const std::string trajectory = random_uuid_v4();
  OrderedJson model = copy_or_null(request, "model");
  const bool claude = model.is_string() && model.get<std::string>().find("claude") != std::string::npos;
  inner["sessionId"] = session_id_of(first_user.value_or(std::string()));
  OrderedJson labels = OrderedJson::object();
  labels["last_step_index"] = std::to_string(steps - 1);
  labels["trajectory_id"] = trajectory;
  labels["used_claude"] = claude ? "true" : "false";
  labels["used_claude_conservative"] = claude ? "true" : "false";
  inner["labels"] = std::move(labels);
  body["request"] = std::move(inner);
  body["requestId"] = fmt::format("agent/{}/{}/{}/{}", random_uuid_v4(), now_secs * 1000, trajectory, steps);
  body["userAgent"] = "antigravity";
  body["requestType"] = "agent";
  return body;
}

Task<Result<CodeAssistAnswer>> send_code_assist_request(ProviderTransport& transport, std::string provider,
                                                        std::string access_token, OrderedJson body,
                                                        CodeAssistBases bases) {
  OutboundRequest req;
  req.url = fmt::format("{}/v1internal:streamGenerateContent?alt=sse", base_for(provider, bases));
  req.headers = {{"Authorization", "Bearer " + access_token},
                 {"content-type", "application/json"},
                 {"user-agent", std::string(code_assist_user_agent(provider))}};
  req.body = dump_json(body);
  req.total_timeout = kClientLimit;
  auto fetched = co_await transport.fetch(std::move(req));
  if (auto* err = std::get_if<TransportError>(&fetched)) co_return fail(err->message);
  auto& resp = std::get<InboundResponse>(fetched);
  co_return CodeAssistAnswer{resp.status, std::move(resp.body)};
}

Result<OrderedJson> read_code_assist_reply(std::string_view provider, const CodeAssistAnswer& answer) {
  std::string body = lossy_utf8(answer.body);
  if (answer.status < 200 || answer.status > 299)
    return fail(fmt::format("{} {}: {}", provider, answer.status, cut_chars(body, 300)));
  std::string text;
  OrderedJson calls = OrderedJson::array();
  std::string_view rest = body;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("data:")) continue;
    std::string trimmed = trim(line.substr(5));
    OrderedJson event = parse_ordered_json_or_discarded(trimmed);
    if (event.is_discarded()) continue;
    const OrderedJson& inner = event.is_object() && event.contains("response") ? event["response"] : event;
    auto ptr = OrderedJson::json_pointer("/candidates/0/content/parts");
    if (!inner.is_object()) continue;
    if (!inner.contains(ptr) || !inner.at(ptr).is_array()) continue;
    for (const auto& part : inner.at(ptr)) {
      if (!part.is_object()) continue;
      if (auto t = part.find("text"); t != part.end() && t->is_string()) text += t->get<std::string>();
      if (auto fc = part.find("functionCall"); fc != part.end()) {
        OrderedJson call = OrderedJson::object();
        call["id"] = "call_" + random_url_token().substr(0, 16);
        call["type"] = "function";
        OrderedJson name = fc->is_object() && fc->contains("name") && (*fc)["name"].is_string() ? (*fc)["name"] : OrderedJson("");
        std::string args = fc->is_object() && fc->contains("args") ? dump_json((*fc)["args"]) : std::string("{}");
        call["function"] = OrderedJson{{"name", std::move(name)}, {"arguments", std::move(args)}};
        calls.push_back(std::move(call));
      }
    }
  }
  if (text.empty() && calls.empty()) return fail("Google Cloud Code Assist returned no content.");
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = std::move(text);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return OrderedJson{{"choices", OrderedJson::array({OrderedJson{{"message", std::move(message)}}})}};
}

}  // namespace qv::providers::code_assist
