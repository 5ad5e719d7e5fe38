// The account request path: one entry for every sign-in provider's chat request, routed to
// its API in the dialect it speaks, always answered in the chat-completions shape.

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/cursor/catalogue.h"
#include "app/cursor/turn.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/base64url.h"
#include "app/providers/code_assist/code_assist.h"
#include "app/providers/providers.h"
#include "app/providers/responses/responses.h"

namespace qv::providers::accounts {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers& copilot_headers() {
  static const Headers h = {{"user-agent", "copilot/1.0.82"},
                            {"editor-version", "copilot/1.0.82"},
                            {"copilot-integration-id", "copilot-chat"},
                            {"copilot-harness-id", "copilot-sdk"},
                            {"openai-intent", "conversation-agent"},
                            {"x-github-api-version", "2026-08-01"},
                            {"x-initiator", "user"}};
  return h;
}

OrderedJson copy_or_null(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? OrderedJson(nullptr) : *it;
}

OrderedJson reply_with(std::string text, OrderedJson calls) {
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = std::move(text);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return OrderedJson{{"choices", OrderedJson::array({OrderedJson{{"message", std::move(message)}}})}};
}

std::optional<OrderedJson> anthropic_tool_definition(const OrderedJson& tool) {
  if (!tool.is_object() || !tool.contains("function")) return std::nullopt;
  const OrderedJson& fn = tool["function"];
  OrderedJson t = OrderedJson::object();
  t["name"] = copy_or_null(fn, "name");
  t["description"] = copy_or_null(fn, "description");
  t["input_schema"] = copy_or_null(fn, "parameters");
  return t;
}

// The Copilot messages route for Claude models.
Task<Result<OrderedJson>> send_copilot_messages(const Accounts& accounts, const Grant& grant, const OrderedJson& body) {
  OutboundRequest req = account_request(accounts, "POST", accounts.config.copilot_api + "/v1/messages");
  req.headers = {{"Authorization", "Bearer " + grant.access},
                 {"content-type", "application/json"},
                 {"anthropic-version", "2023-06-01"},
                 {"anthropic-dangerous-direct-browser-access", "true"}};
  for (const auto& h : copilot_headers()) req.headers.push_back(h);
  req.body = dump_json(anthropic_messages_body(body));
  req.body_cap = kDefaultBodyCap;
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return std::move(answer).error();
  auto parsed = parse_ordered_json(answer->body, "reply");
  if (!parsed) co_return std::move(parsed).error();
  const OrderedJson& reply = *parsed;
  if (answer->status < 200 || answer->status > 299) {
    auto ptr = OrderedJson::json_pointer("/error/message");
    std::string message = reply.is_object() && reply.contains(ptr) && reply.at(ptr).is_string()
                              ? reply.at(ptr).get<std::string>()
                              : std::string("Request failed");
    co_return fail(fmt::format("GitHub Copilot {}: {}", responses::status_and_reason(answer->status), message));
  }
  std::string text;
  OrderedJson calls = OrderedJson::array();
  if (reply.is_object() && reply.contains("content") && reply["content"].is_array())
    for (const auto& block : reply["content"]) {
      if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) continue;
      const std::string type = block["type"].get<std::string>();
      if (type == "text") {
        if (block.contains("text") && block["text"].is_string()) text += block["text"].get<std::string>();
      } else if (type == "tool_use") {
        OrderedJson call = OrderedJson::object();
        call["id"] = copy_or_null(block, "id");
        call["type"] = "function";
        call["function"] = OrderedJson{{"name", copy_or_null(block, "name")},
                                       {"arguments", block.contains("input") ? dump_json(block["input"]) : std::string("{}")}};
        calls.push_back(std::move(call));
      }
    }
  co_return reply_with(std::move(text), std::move(calls));
}

Task<Result<OrderedJson>> send_account_chat_completions(const Accounts& accounts, std::string provider,
                                                        const Grant& grant, const OrderedJson& body,
                                                        std::string base_url) {
  OutboundRequest req = account_request(accounts, "POST", fmt::format("{}/chat/completions", base_url));
  req.headers = {{"Authorization", "Bearer " + grant.access}, {"content-type", "application/json"}};
  if (provider == "github-copilot") {
    for (const auto& h : copilot_headers()) req.headers.push_back(h);
  } else {
    auto kimi = kimi_request_headers(accounts);
    if (!kimi) co_return std::move(kimi).error();
    for (auto& h : *kimi) req.headers.push_back(std::move(h));
  }
  req.body = dump_json(body);
  req.body_cap = kDefaultBodyCap;
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return fail(fmt::format("{}: {}", provider, answer.error().message));
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("{} {}: {}", provider, responses::status_and_reason(answer->status),
                               cut_chars(answer->body, 300)));
  OrderedJson parsed = parse_ordered_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail(fmt::format("{} returned invalid JSON.", provider));
  co_return parsed;
}

Task<Result<OrderedJson>> send_code_assist(const Accounts& accounts, std::string provider, const Grant& grant,
                                           const OrderedJson& body) {
  auto built = code_assist::build_code_assist_body(provider, grant.project_id, body, accounts.now());
  if (!built) co_return std::move(built).error();
  code_assist::CodeAssistBases bases{accounts.config.code_assist_production, accounts.config.code_assist_daily};
  if (!accounts.transport) co_return fail("Model providers cannot be reached from this build.");
  auto sent = co_await code_assist::send_code_assist_request(*accounts.transport, provider, grant.access,
                                                             std::move(*built), std::move(bases));
  if (!sent) co_return std::move(sent).error();
  co_return code_assist::read_code_assist_reply(provider, *sent);
}

Task<Result<OrderedJson>> send_cursor(const Accounts& accounts, const Grant& grant, OrderedJson body) {
  const bool has_model = body.contains("model") && body["model"].is_string();
  if (!has_model) co_return fail("Choose a model for this provider.");
  std::string model = body["model"].get<std::string>();
  cursor::CursorService service = cursor_service(accounts);
  // The picker's row and the chosen effort name one concrete variant of the catalogue.
  cursor::CursorModelEntry loaded = co_await cursor::cursor_models_cached(service, grant.access, model);
  (void)loaded;
  const std::string effort = body.contains("reasoning_effort") && body["reasoning_effort"].is_string()
                                 ? body["reasoning_effort"].get<std::string>()
                                 : std::string();
  if (auto chosen = cursor::cursor_model_for_effort(model, effort)) model = std::move(*chosen);
  cursor::CursorModelEntry entry = co_await cursor::cursor_models_cached(service, grant.access, model);
  co_return co_await cursor::send_cursor_request(std::move(service), cursor::parked_cursor_runs(), grant.access,
                                                 std::move(body), std::move(entry), std::move(model));
}

}  // namespace

std::string kimi_device_id(std::string_view host_id) {
  auto colon = host_id.rfind(':');
  std::string_view tail = colon == std::string_view::npos ? host_id : host_id.substr(colon + 1);
  std::string out;
  for (char c : tail)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> kimi_request_headers(const Accounts& accounts) {
  if (!accounts.host) return fail("Host identifier lock is unavailable.");
  auto host = accounts.host->host_id();
  if (!host) return std::move(host).error();
  return Headers{{"user-agent", "KimiCLI/0.1.1"},     {"x-msh-platform", "kimi_cli"},
                 {"x-msh-version", "0.1.1"},          {"x-msh-device-name", "Quonvelli"},
                 {"x-msh-device-model", "windows"},   {"x-msh-os-version", "windows"},
                 {"x-msh-device-id", kimi_device_id(*host)}};
}

OrderedJson anthropic_messages_body(const OrderedJson& body) {
  std::vector<std::string> system;
  OrderedJson messages = OrderedJson::array();
  OrderedJson given = copy_or_null(body, "messages");
  if (given.is_array())
    for (const auto& message : given) {
      std::string role = "user";
      if (message.is_object() && message.contains("role") && message["role"].is_string())
        role = message["role"].get<std::string>();
      const std::string text = responses::message_content_text(message);
      if (role == "system" || role == "developer") {
        system.push_back(text);
        continue;
      }
      if (role == "tool") {
        OrderedJson result = OrderedJson::object();
        result["type"] = "tool_result";
        result["tool_use_id"] = copy_or_null(message, "tool_call_id");
        result["content"] = text;
        messages.push_back(OrderedJson{{"role", "user"}, {"content", OrderedJson::array({std::move(result)})}});
        continue;
      }
      OrderedJson blocks = OrderedJson::array();
      if (!text.empty()) blocks.push_back(OrderedJson{{"type", "text"}, {"text", text}});
      OrderedJson content = copy_or_null(message, "content");
      if (content.is_array())
        for (const auto& part : content) {
          auto ptr = OrderedJson::json_pointer("/image_url/url");
          if (!part.is_object() || !part.contains(ptr) || !part.at(ptr).is_string()) continue;
          const std::string url = part.at(ptr).get<std::string>();
          auto marker = url.find(";base64,");
          if (!url.starts_with("data:") || marker == std::string::npos) continue;
          std::string media = url.substr(5, marker - 5);
          if (!media.starts_with("image/")) continue;
          OrderedJson source = OrderedJson::object();
          source["type"] = "base64";
          source["media_type"] = media;
          source["data"] = url.substr(marker + 8);
          blocks.push_back(OrderedJson{{"type", "image"}, {"source", std::move(source)}});
        }
      OrderedJson calls = copy_or_null(message, "tool_calls");
      if (calls.is_array())
        for (const auto& call : calls) {
          OrderedJson input = OrderedJson::object();
          auto args = OrderedJson::json_pointer("/function/arguments");
          if (call.is_object() && call.contains(args) && call.at(args).is_string()) {
            OrderedJson parsed = parse_ordered_json_or_discarded(call.at(args).get<std::string>());
            if (!parsed.is_discarded()) input = std::move(parsed);
          }
          auto name = OrderedJson::json_pointer("/function/name");
          OrderedJson use = OrderedJson::object();
          use["type"] = "tool_use";
          use["id"] = copy_or_null(call, "id");
          use["name"] = call.is_object() && call.contains(name) ? call.at(name) : OrderedJson(nullptr);
          use["input"] = std::move(input);
          blocks.push_back(std::move(use));
        }
      if (blocks.empty()) continue;
      messages.push_back(OrderedJson{{"role", role}, {"content", std::move(blocks)}});
    }

  OrderedJson out = OrderedJson::object();
  out["model"] = copy_or_null(body, "model");
  // A body built here holds its budget as a signed number, one read from text as unsigned.
  const OrderedJson max = copy_or_null(body, "max_tokens");
  const bool whole = max.is_number_unsigned() || (max.is_number_integer() && max.get<std::int64_t>() >= 0);
  out["max_tokens"] = whole ? max : OrderedJson(4096);
  out["system"] = fmt::format("{}", fmt::join(system, "\n\n"));
  out["messages"] = std::move(messages);
  OrderedJson tools = OrderedJson::array();
  OrderedJson given_tools = copy_or_null(body, "tools");
  if (given_tools.is_array())
    for (const auto& tool : given_tools)
      if (auto t = anthropic_tool_definition(tool)) tools.push_back(std::move(*t));
  if (!tools.empty()) out["tools"] = std::move(tools);
  return out;
}

Result<OrderedJson> prepare_account_request(const OrderedJson& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
    return fail("The chat request has no messages.");
  OrderedJson copy = body;
  for (auto& message : copy["messages"]) {
    if (!message.is_object()) continue;
    for (auto it = message.begin(); it != message.end();) {
      if (it.key().starts_with("quonvelli_"))
        it = message.erase(it);
      else
        ++it;
    }
  }
  if (copy.contains("model") && copy["model"].is_string() && trim(copy["model"].get<std::string>()).empty())
    return fail("Choose a model for this provider.");
  return copy;
}

Task<Result<OrderedJson>> send_account_provider_request(std::shared_ptr<Accounts> accounts, std::string provider,
                                                        OrderedJson body) {
  if (!is_account_provider(provider)) co_return fail("Unknown OAuth provider.");
  auto prepared = prepare_account_request(body);
  if (!prepared) co_return std::move(prepared).error();
  auto grant = co_await refresh_account_token(*accounts, provider);
  if (!grant) co_return std::move(grant).error();
  const AccountConfig& c = accounts->config;
  const OrderedJson& cleaned = *prepared;
  if (provider == "github-copilot") {
    const bool claude = cleaned.contains("model") && cleaned["model"].is_string() &&
                        cleaned["model"].get<std::string>().starts_with("claude-");
    if (claude) co_return co_await send_copilot_messages(*accounts, *grant, cleaned);
    co_return co_await send_account_chat_completions(*accounts, provider, *grant, cleaned, c.copilot_api);
  }
  if (provider == "kimi-code")
    co_return co_await send_account_chat_completions(*accounts, provider, *grant, cleaned, c.kimi_api);
  if (provider == "openai-codex" || provider == "xai-oauth" || provider == "muse-code") {
    if (!accounts->transport) co_return fail("Model providers cannot be reached from this build.");
    std::string base = provider == "openai-codex" ? c.openai_api : provider == "xai-oauth" ? c.xai_api : c.meta_api;
    co_return co_await responses::send_responses_request(*accounts->transport, provider, grant->access, cleaned,
                                                         std::move(base));
  }
  if (provider == "google-gemini-cli" || provider == "google-antigravity")
    co_return co_await send_code_assist(*accounts, provider, *grant, cleaned);
  if (provider == "cursor") co_return co_await send_cursor(*accounts, *grant, cleaned);
  co_return fail("Unknown OAuth provider.");
}

}  // namespace qv::providers::accounts

namespace qv::providers::accounts {

Task<Result<AccountAccess>> account_access(const Accounts& accounts, std::string provider) {
  auto grant = co_await refresh_account_token(accounts, provider);
  if (!grant) co_return std::move(grant).error();
  const AccountConfig& c = accounts.config;
  AccountAccess out;
  out.access = std::move(grant->access);
  out.project_id = std::move(grant->project_id);
  if (provider == "openai-codex") {
    out.base_url = c.openai_api;
  } else if (provider == "xai-oauth") {
    out.base_url = c.xai_api;
  } else if (provider == "muse-code") {
    out.base_url = c.meta_api;
  } else if (provider == "kimi-code") {
    out.base_url = c.kimi_api;
    auto kimi = kimi_request_headers(accounts);
    if (!kimi) co_return std::move(kimi).error();
    out.headers = std::move(*kimi);
  } else if (provider == "google-gemini-cli" || provider == "google-antigravity") {
    code_assist::CodeAssistBases bases{c.code_assist_production, c.code_assist_daily};
    out.base_url = std::string(code_assist::base_for(provider, bases));
    out.headers.emplace_back("user-agent", std::string(code_assist::code_assist_user_agent(provider)));
  }
  co_return out;
}

}  // namespace qv::providers::accounts

namespace qv::providers::accounts {

cursor::CursorService cursor_service(const Accounts& accounts) {
  cursor::CursorService service;
  service.base = accounts.config.cursor_api;
  service.http = accounts.cursor_http;
  service.runtime = accounts.runtime;
  service.time = accounts.time;
  return service;
}

}  // namespace qv::providers::accounts
