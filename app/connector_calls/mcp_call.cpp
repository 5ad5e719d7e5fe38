/*
 * Sends one tool call to a connected server and turns the answer into what the model reads. A call
 * passes the access check, the blocked list, the companion's permission and the approval gate, in
 * that order, and the request then races a timer. The answer first loses the fields the app rules
 * name and then, as serialized text, the session's credentials. Shaping is a second step over that
 * finished result: it builds text and at most one picture, then tries to add a card. Session and
 * record are borrowed across every wait, so the caller keeps them alive until the task ends.
 */
#include "app/connector_calls/mcp_call.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/approvals/external.h"
#include "app/async/race.h"
#include "app/connectors/mcp_access.h"
#include "app/connectors/tool_permissions.h"
#include "app/core/base64.h"
#include "app/core/image_signature.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/mcp/app_interfaces.h"
#include "app/mcp/client.h"
#include "app/mcp/config.h"
#include "app/settings/settings.h"

namespace qv::connector_calls {
namespace {

using connectors::McpSession;
using connectors::PermissionSnapshot;
using connectors::ToolRoute;
using connectors::TurnConnectors;

// Given both for a tool the app rules block and for one the companion's permissions deny, so the
// answer does not tell which of the two refused.
constexpr std::string_view kBlocked = "This MCP operation is blocked. No action was taken.";
constexpr std::string_view kDenied = "MCP tool call denied.";
// Stands in for whatever error the call itself gave; that error is dropped because its text could
// carry credentials.
constexpr std::string_view kCallFailed = "MCP tool call failed. Credentials were omitted from diagnostics.";

// One reading of what a call depends on, in one trip to the blocking pool: the settings, the
// access check under them and, for a saved connection the companion may still use, its tool
// permissions.
struct Checked {
  Result<void> allowed;
  settings::Settings settings;
  // Empty when access was refused or the session belongs to no saved connection; holds an error
  // when the permissions could not be read. Callers test for both.
  std::optional<Result<PermissionSnapshot>> permissions;
};

Task<Checked> check_off_io(const ConnectorCallServices& services, const TurnConnectors& record,
                           const McpSession& session) {
  const ConnectorCallServices* s = &services;
  const std::optional<std::string>* companion = &record.companion_id;
  const McpSession* opened = &session;
  auto work = [s, companion, opened] {
    // The access check uses this same copy of the settings, and the copy later goes to the
    // approval gate, so both judge the call by one state.
    Checked out{ok(), settings::current_settings(s->shared), std::nullopt};
    out.allowed = connectors::check_companion_mcp_access(*companion, *opened, *s->companions, out.settings);
    if (out.allowed && opened->connection)
      out.permissions = connectors::companion_tool_permissions(companion->value_or(""), *opened->connection);
    return out;
  };
  co_return co_await off_io(services, std::move(work));
}

// Whether the companion's permission for a saved connection's tool asks, or denies it.
struct Permission {
  bool ask = false;
  bool deny = false;
};

// A tool without a saved policy counts as "ask". The snapshot then has the last word, and a
// decision other than "ask" or "deny" leaves both flags false, which lets the call go on without a
// prompt from here.
Permission permission_of(const PermissionSnapshot& snapshot, const connectors::ApiConnection& connection,
                         const std::string& tool) {
  auto saved = connection.policies.find(tool);
  const std::string policy = saved != connection.policies.end() ? saved->second : "ask";
  const std::string decided = connectors::permission_for_operation(snapshot, tool, policy, false);
  return {decided == "ask", decided == "deny"};
}

// Removes one key path; true when something went.
bool remove_path(OrderedJson& value, std::string_view path) {
  OrderedJson* at = &value;
  // Each round handles one key. With "user.email" the first round steps into "user" and shortens
  // the path to "email"; the second finds no dot and erases that key. A missing key or a value
  // that is not an object, arrays included, ends the walk with nothing changed.
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (!at->is_object()) return false;
    auto found = at->find(key);
    if (found == at->end()) return false;
    if (dot == std::string_view::npos) {
      at->erase(found);
      return true;
    }
    at = &*found;
    path.remove_prefix(dot + 1);
  }
}

std::string string_or_empty(const OrderedJson& part, const char* key) {
  if (!part.is_object()) return {};
  auto found = part.find(key);
  return found != part.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON boolean counts: the string "true" or the number 1 reads as false.
bool is_true(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool is_model_image_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

// The part's picture, when it may be shown: an allowed type, a bounded Base64 text that
// decodes, and bytes whose signature agrees with the declared type (PNG is taken as sent).
std::optional<std::string> acceptable_image(const OrderedJson& part) {
  const std::string mime = string_or_empty(part, "mimeType");
  if (!is_model_image_type(mime)) return std::nullopt;
  auto data = part.find("data");
  if (data == part.end() || !data->is_string()) return std::nullopt;
  const std::string& text = data->get_ref<const std::string&>();
  // The length is tested before decoding, so an oversized text costs no decoding work. 4,194,304
  // Base64 characters stand for at most 3,145,728 bytes.
  if (text.size() > kMcpImageBase64Chars) return std::nullopt;
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  if (mime != "image/png" && sniff_image_mime(*bytes) != mime) return std::nullopt;
  return bytes;
}

// The same form a frame's request uses for its `connector`, so a card made from this session names
// the connection its later tool calls should use.
std::string connector_key(const McpSession& session) {
  return session.connection ? "api:" + session.connection->id : "mcp:" + session.name;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

std::chrono::milliseconds mcp_call_limit(std::optional<std::uint64_t> rule_seconds) {
  if (!rule_seconds) return kMcpCallFloor;
  // Clamping comes before the conversion to milliseconds, so a huge rule value cannot overflow it.
  // A rule of 10 gives 30,000 ms, 120 gives 120,000 and 900 gives 300,000.
  const std::uint64_t secs = std::clamp<std::uint64_t>(*rule_seconds, kMcpCallFloor.count(), kMcpCallCeiling.count());
  return std::chrono::seconds(secs);
}

bool mcp_call_needs_prompt(const mcp::AppRules& rules, std::string_view tool) {
  const auto& free = rules.free_tools;
  // Being free only lifts the meter's prompt; the name test below still applies. A free tool
  // called "send_mail" asks, while a free "list_mail" does not.
  if (rules.metered && std::find(free.begin(), free.end(), tool) == free.end()) return true;
  const std::string lower = ascii_lower(tool);
  const auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  return has("email") || has("sendmail") || (has("mail") && has("send"));
}

void strip_mcp_response_fields(OrderedJson& result, const std::vector<std::string>& paths) {
  if (paths.empty() || !result.is_object()) return;
  if (auto structured = result.find("structuredContent"); structured != result.end())
    for (const auto& path : paths) remove_path(*structured, path);
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return;
  for (auto& part : *content) {
    if (!part.is_object() || string_or_empty(part, "type") != "text") continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    // Text that does not parse as JSON stays exactly as the server sent it.
    OrderedJson inner = parse_ordered_json_or_discarded(text->get_ref<const std::string&>());
    if (inner.is_discarded()) continue;
    bool removed = false;
    // The call stands before `|| removed` on purpose: the other way round, the first removal would
    // short-circuit the rest and leave later paths in the text.
    for (const auto& path : paths) removed = remove_path(inner, path) || removed;
    if (removed) *text = dump_json(inner);
  }
}

Task<Result<OrderedJson>> call_mcp_tool(const ConnectorCallServices& services, const TurnConnectors& record,
                                        ToolRoute route, OrderedJson arguments,
                                        std::optional<approvals::TurnScope> scope, ipc::EventSink* events) {
  if (services.companions == nullptr) co_return fail("No companion authorized this connector.");
  if (route.session >= record.sessions.size()) co_return fail("Unknown MCP tool.");
  const McpSession& session = record.sessions[route.session];
  const std::string& tool = route.operation;

  Checked first = co_await check_off_io(services, record, session);
  if (!first.allowed) co_return std::move(first.allowed).error();
  // Exact names from the session's own rules. Looking here before the gate means nobody is asked
  // to approve a tool that cannot run.
  const auto& blocked = session.rules.blocked_tools;
  if (std::find(blocked.begin(), blocked.end(), tool) != blocked.end()) co_return fail(std::string(kBlocked));

  // Filled only for a saved connection; it is the state the person's approval was based on and is
  // compared with a fresh reading afterwards.
  std::optional<PermissionSnapshot> before;
  bool ask = false;
  if (first.permissions) {
    if (!*first.permissions) co_return std::move(*first.permissions).error();
    const Permission permission = permission_of(**first.permissions, *session.connection, tool);
    if (permission.deny) co_return fail(std::string(kBlocked));
    ask = permission.ask;
    before = std::move(**first.permissions);
  }
  // The app rules can add a prompt but cannot take away one that the permission demands.
  ask = ask || mcp_call_needs_prompt(session.rules, tool);

  // Without a gate the call is refused even when nothing asks for a prompt, since the gate decides
  // on every call.
  if (services.gate == nullptr) co_return fail(std::string(kDenied));
  // The gate gets its own copy because the original arguments are still needed for the request.
  OrderedJson input = arguments;
  approvals::GateOutcome outcome = co_await approvals::approve_external_call(
      *services.gate, session.name, tool, std::move(input), std::move(first.settings), events, std::move(scope), ask);
  if (!outcome.proceed) co_return fail(std::string(kDenied));

  // While a person decided, the companion, the server or the permissions may have changed.
  if (outcome.person_answered) {
    // A prompt can stay open for long, so the access check runs again on fresh settings. A session
    // without a saved connection has no permissions to compare and gets only this check.
    Checked again = co_await check_off_io(services, record, session);
    if (!again.allowed) co_return std::move(again.allowed).error();
    if (before && again.permissions) {
      if (!*again.permissions) co_return std::move(*again.permissions).error();
      if (auto r = approvals::check_permissions_unchanged(*before, **again.permissions); !r)
        co_return std::move(r).error();
    }
  }
  if (!arguments.is_object()) co_return fail("MCP tool arguments must be an object.");
  if (!session.peer) co_return fail(std::string(kCallFailed));

  const auto limit = static_cast<std::uint64_t>(mcp_call_limit(session.rules.tool_timeout_seconds).count());
  // The clock starts after the approval, so the time a person took to decide does not shorten the
  // call. Without a rule the deadline is now plus 30,000 ms.
  const std::uint64_t deadline = services.clock.now_ms() + limit;
  auto calling = session.peer->call_tool(tool, std::move(arguments));
  auto timer = mcp::wait_until(services.clock, deadline);
  auto raced = co_await first_of(std::move(calling), std::move(timer));
  // The index follows the argument order above: 0 is the server's answer, 1 the timer. A timeout
  // ends the wait here but does not show that the tool did nothing.
  if (raced.index() == 1) co_return fail("MCP tool call timed out.");
  auto answer = std::move(std::get<0>(raced));
  if (!answer) co_return fail(std::string(kCallFailed));

  OrderedJson result = std::move(*answer);
  strip_mcp_response_fields(result, session.rules.strip_response_fields);
  // Working on the serialized text reaches credentials at any depth, in keys as well as values.
  const std::string redacted = mcp::redact_secret_forms(dump_json(result), session.credentials);
  OrderedJson reread = parse_ordered_json_or_discarded(redacted);
  if (!reread.is_discarded()) co_return reread;
  // A replacement can damage the JSON around it. The redacted text is then wrapped as an error
  // result, so the caller still gets an object and never the unredacted one.
  OrderedJson broken = OrderedJson::object();
  broken["isError"] = true;
  broken["content"] = OrderedJson::array({OrderedJson{{"type", "text"}, {"text", redacted}}});
  co_return broken;
}

tools::ToolResult mcp_tool_output(const OrderedJson& result) {
  tools::ToolResult out;
  std::vector<std::string> lines;
  const bool error = is_true(result, "isError");
  if (result.is_object())
    if (auto content = result.find("content"); content != result.end() && content->is_array())
      for (const auto& part : *content) {
        const std::string type = string_or_empty(part, "type");
        if (type == "text") {
          if (auto text = part.find("text"); text != part.end() && text->is_string()) lines.push_back(*text);
        } else if (type == "image") {
          // Once a picture is kept, later ones are not even decoded. Two good PNGs give one
          // picture and the line "[MCP image: image/png]"; a refused picture leaves the same kind
          // of line.
          std::optional<std::string> bytes = out.picture ? std::nullopt : acceptable_image(part);
          if (bytes)
            out.picture = std::move(bytes);
          else
            lines.push_back(fmt::format("[MCP image: {}]", string_or_empty(part, "mimeType")));
        } else if (type == "resource") {
          if (auto resource = part.find("resource"); resource != part.end()) lines.push_back(dump_json(*resource));
        } else {
          // Unknown kinds leave a trace instead of vanishing: type "audio" becomes "[MCP audio
          // content]".
          lines.push_back(fmt::format("[MCP {} content]", type));
        }
      }
  if (result.is_object())
    if (auto structured = result.find("structuredContent"); structured != result.end() && !structured->is_null())
      lines.push_back(dump_json(*structured));

  std::string text = joined_lines(lines);
  // Also reached when the answer held nothing but an accepted picture, which adds no line.
  if (text.empty()) text = "MCP tool returned no text.";
  if (error) text = mcp::clip_text_500(text);
  if (text.size() > kConnectorAnswerBytes) {
    const std::size_t kept = cut_bytes(text, kConnectorAnswerBytes).size();
    // Counted before the resize, while `text` still has its full length: keeping 49,152 of 50,000
    // bytes reports 848 omitted.
    const std::size_t omitted = text.size() - kept;
    text.resize(kept);
    text += fmt::format("… [MCP result truncated: {} bytes omitted]", omitted);
  }
  // Wrapping comes after the shortening, because cutting the finished JSON could leave it
  // unparseable.
  if (error) {
    OrderedJson failed = OrderedJson::object();
    failed["error"] = std::move(text);
    failed["isError"] = true;
    text = dump_json(failed);
  }
  out.text = std::move(text);
  return out;
}

Task<tools::ConnectorAnswer> shape_mcp_result(const ConnectorCallServices& services, const TurnConnectors& record,
                                              ToolRoute route, OrderedJson arguments, OrderedJson result) {
  tools::ConnectorAnswer answer;
  // Built first for two reasons: every early return below already carries the text, and `result`
  // is moved into the interface call further down.
  answer.result = mcp_tool_output(result);
  if (route.session >= record.sessions.size()) co_return answer;
  const McpSession& session = record.sessions[route.session];
  auto tool = session.app_tools.find(route.operation);
  if (tool == session.app_tools.end() || !session.peer) co_return answer;
  mcp::InterfaceCall call;
  call.companion_id = record.companion_id.value_or("");
  call.connector = connector_key(session);
  call.server_name = session.name;
  call.tool_name = route.operation;
  call.tool = tool->second;
  call.arguments = std::move(arguments);
  call.result = std::move(result);
  auto card = co_await mcp::fetch_mcp_app_interface(*session.peer, std::move(call), services.clock);
  // A card is an extra: without one the model still gets the full output.
  if (!card) co_return answer;
  answer.card = mcp::mcp_app_card_json(*card);
  co_return answer;
}

}  // namespace qv::connector_calls
