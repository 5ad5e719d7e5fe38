/*
 * Serves one companion to other agents as a JSON-RPC endpoint, with each new message run as one
 * chat turn. run_a2a opens the route, builds the card once and takes requests off the queue in
 * order; handle_request chooses by method and path, and handle_rpc checks token, body and
 * parameters before it acts. A send becomes a TurnCall owned by a spawned a2a_turn, which stores a
 * working task, waits for the message gate, replaces that task with the finished one and only then
 * answers. Task lookups and repeated messages are served from the A2aTasks store those turns fill,
 * which all connections of a channel state share.
 */
#include "app/channels/a2a/a2a.h"

#include <fmt/format.h>

#include <ctime>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/chat_names.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/web/open_probes.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels::a2a {

namespace {

constexpr std::string_view kAgentCardPath = "/.well-known/agent-card.json";
constexpr std::string_view kLegacyCardPath = "/.well-known/agent.json";
constexpr std::string_view kProductSite = "https://quonvelli.app";
// The calling agent gets this fixed sentence; the error's own message goes only to the app log.
constexpr std::string_view kTurnFailedText = "The companion could not complete that request.";
// The colon keeps the two kinds of caller apart: sanitize_agent_name drops every ':', so a
// per-agent pair written "shared:bob=tok" is named "sharedbob" and can't pass for a shared caller.
// a2a_turn tests for this prefix to mark the owner claim unproven.
constexpr std::string_view kSharedCaller = "shared:";

OrderedJson text_part(std::string_view text) {
  OrderedJson part = OrderedJson::object();
  part["text"] = text;
  part["mediaType"] = "text/plain";
  return part;
}

// `id` is null where the request's own id isn't known yet: before the body is read, or when it
// can't be parsed.
OrderedJson jsonrpc_error(const OrderedJson& id, int code, std::string_view message) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = message;
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

OrderedJson jsonrpc_result(const OrderedJson& id, OrderedJson result) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

IngressResponse error_answer(std::uint16_t status, const OrderedJson& id, int code, std::string_view message) {
  return json_response(status, jsonrpc_error(id, code, message));
}

// The 0.3 names answer the task itself, the 1.0 names an object holding it.
OrderedJson task_envelope(OrderedJson task, bool slash_style) {
  if (slash_style) return task;
  OrderedJson out = OrderedJson::object();
  out["task"] = std::move(task);
  return out;
}

// A stream also gets its whole answer at once: the complete JSON-RPC object in a single event,
// closed by the blank line. Refusals don't come through here, so they are plain JSON for the
// streaming methods too.
IngressResponse result_answer(const OrderedJson& id, OrderedJson result, bool streaming) {
  const OrderedJson answer = jsonrpc_result(id, std::move(result));
  if (streaming)
    return ingress_response(200, "text/event-stream; charset=utf-8", fmt::format("data: {}\n\n", dump_json(answer)));
  return json_response(200, answer);
}

enum class Operation { send, get, cancel };
struct Method {
  Operation operation;
  bool slash_style = false;
  bool streaming = false;
};

// Names match exactly, including case. The two flags matter for sends alone: slash_style picks the
// bare or the wrapped task, streaming the event form. Lookups leave both false because both of
// their spellings answer the bare task.
std::optional<Method> find_method(const OrderedJson& name) {
  if (!name.is_string()) return std::nullopt;
  const std::string& n = name.get_ref<const std::string&>();
  if (n == "message/send") return Method{Operation::send, true, false};
  if (n == "message/stream") return Method{Operation::send, true, true};
  if (n == "SendMessage") return Method{Operation::send, false, false};
  if (n == "SendStreamingMessage") return Method{Operation::send, false, true};
  if (n == "tasks/get" || n == "GetTask") return Method{Operation::get};
  if (n == "tasks/cancel" || n == "CancelTask") return Method{Operation::cancel};
  return std::nullopt;
}

// Anything that is no object, or lacks the key, yields one shared null, so lookups can be chained
// without checks in between. The result refers into `object`, which has to outlive it; a missing
// key and an explicit null look the same.
const OrderedJson& member(const OrderedJson& object, std::string_view key) {
  static const OrderedJson kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A string context id, cut to 128 characters; none when it is no string or empty.
std::optional<std::string> usable_context(const OrderedJson& value) {
  if (!value.is_string()) return std::nullopt;
  std::string cut = cut_chars(value.get_ref<const std::string&>(), 128);
  if (cut.empty()) return std::nullopt;
  return cut;
}

std::string context_of(const OrderedJson& params, const OrderedJson& message) {
  std::optional<std::string> found;
  // The message's own contextId decides as soon as the key is there, even if it is unusable: a
  // message with contextId 5 and params with "x" get a fresh "ctx-" id, not "x".
  if (message.is_object() && message.contains("contextId")) found = usable_context(message["contextId"]);
  else found = usable_context(member(params, "contextId"));
  return found ? *found : "ctx-" + random_hex(8);
}

// The caller is part of the key, so two agents that both send messageId "m1" don't get each
// other's task. The zero byte marks where the name ends: "ab" with "c" and "a" with "bc" stay
// different. Without a string messageId the key is empty and never matches.
std::string message_key(std::string_view identity, const OrderedJson& message) {
  const OrderedJson& id = member(message, "messageId");
  if (!id.is_string()) return "";
  std::string key(identity);
  key.push_back('\0');
  key += id.get_ref<const std::string&>();
  return key;
}

// The name of the per-agent token presented, or "shared:{name}" for the access token.
// Whose token a request carries: a per-agent token's name, or, for the access token, an
// empty name (its holder names itself in the message); none for any other.
std::optional<std::string> token_holder(const ChannelSettings& settings, std::string_view token) {
  // Per-agent tokens are tried before the access token, so a token entered in both places carries
  // the agent's name. If two pairs share a token, the first pair's name counts.
  if (auto peers = secret_text(settings, "peer_tokens")) {
    std::optional<std::string> matched;
    // Every pair is compared, so the time taken does not tell which one matched.
    for (const auto& [name, value] : parse_a2a_peer_tokens(*peers))
      if (constant_time_equal(token, value) && !matched) matched = name;
    if (matched) return matched;
  }
  const auto shared = secret_text(settings, "token");
  const std::string configured = shared ? trim(*shared) : std::string();
  // An unset or blank access token matches nobody; without the empty check, an empty bearer token
  // would equal it.
  if (configured.empty() || !constant_time_equal(token, configured)) return std::nullopt;
  // Empty can only mean the access token here, since parse_a2a_peer_tokens leaves out pairs whose
  // name is empty.
  return std::string();
}

// Borrowed from run_a2a's frame and valid only while its loop runs. A spawned turn may outlive
// that, so handle_rpc gives it copies of the connection and the call instead of this struct.
struct Serving {
  ChannelsState& state;
  const ChannelConnection& connection;
  const ChannelSettings& settings;
  const OrderedJson& card;
};

// One send or stream call handed to its turn.
struct TurnCall {
  OrderedJson rpc_id;
  std::string identity;
  std::string message_key;
  std::string task_id;
  std::string context_id;
  std::string text;
  Method method;
};

// The connection and the call come by value because the request loop moves on while this coroutine
// waits; `state` is a reference and must outlive the turn. The finished task is stored before the
// reply goes out, so an agent that asks for the task right after its answer finds it completed or
// failed.
Task<void> a2a_turn(ChannelsState& state, ChannelConnection connection, std::shared_ptr<IngressReply> reply,
                    TurnCall call) {
  // The working task is found by its id; only the finished one answers its message id sent
  // again, so a repeat that comes while this turn runs starts a turn of its own.
  a2a_tasks(state).store({connection.id, call.identity, "",
                          a2a_task(call.task_id, call.context_id, kA2aStateWorking, "", state.services.unix_ms())});
  InboundMessage inbound;
  inbound.sender_id = call.identity;
  inbound.sender_name = call.identity;
  // The caller's name is also the chat key, so one agent has one chat on a connection whatever
  // context ids it sends. The context id is only written into the task.
  inbound.chat_key = call.identity;
  inbound.text = call.text;
  // Anyone holding the shared token may state any name: such a caller is a guest at most.
  inbound.owner_claim_unproven = call.identity.starts_with(kSharedCaller);
  // A turn whose provider failed is a failed task, never a completed one with an apology.
  inbound.on_failure = TurnFailure::error;
  // Kept aside because `connection` is moved into the gate call below, while the status line and
  // the store still need its id.
  const std::string connection_id = connection.id;
  auto outcome = co_await handle_channel_message(state, std::move(connection), std::move(inbound));
  OrderedJson task;
  if (!outcome) {
    append_app_log(fmt::format("A2A channel turn failed: {}", outcome.error().message));
    set_channel_status(state, connection_id, "A message failed; see log");
    task = a2a_task(call.task_id, call.context_id, kA2aStateFailed, kTurnFailedText, state.services.unix_ms());
  } else {
    // The gate can succeed without a reply. The task is then completed with empty text, and so has
    // neither a status message nor an artifact.
    const std::string reply_text = *outcome ? (*outcome)->text : std::string();
    task = a2a_task(call.task_id, call.context_id, kA2aStateCompleted, reply_text, state.services.unix_ms());
  }
  // This replaces the working entry, as the task id is the same, and now carries the message key.
  // Failed tasks get the key too: sending the same message id again returns the failure and
  // doesn't retry the turn. The task is copied here because the answer below moves it.
  a2a_tasks(state).store({connection_id, call.identity, call.message_key, task});
  reply->answer(result_answer(call.rpc_id, task_envelope(std::move(task), call.method.slash_style), call.method.streaming));
}

// Each path either answers the reply once or hands it to a turn that will. A missing token is HTTP
// 401 and a body that is no JSON-RPC 2.0 request is 400; later refusals go out with status 200 and
// the error inside the JSON-RPC object.
void handle_rpc(Serving& serving, IngressRequest& request) {
  // The caller is known before its body is read: a body from anyone without a token is
  // never parsed, however large.
  const auto token = request_bearer_token(request);
  const auto holder = token ? token_holder(serving.settings, *token) : std::nullopt;
  if (!holder) {
    IngressResponse refused = error_answer(401, nullptr, -32050, "unauthorized");
    refused.headers.emplace_back("WWW-Authenticate", "Bearer");
    request.reply->answer(std::move(refused));
    return;
  }
  const BodyJson parsed = parse_body_json(request.body);
  if (!parsed.json) {
    request.reply->answer(error_answer(400, nullptr, -32700, "parse error"));
    return;
  }
  const OrderedJson& body = parsed.value;
  const OrderedJson id = member(body, "id");
  const OrderedJson& version = member(body, "jsonrpc");
  // A body that is no object, such as a batch array, has no "jsonrpc" member and stops here with a
  // null id. Past this check `body` is known to be an object.
  if (!version.is_string() || version.get_ref<const std::string&>() != "2.0") {
    request.reply->answer(error_answer(400, id, -32600, "invalid JSON-RPC request"));
    return;
  }
  // Left-out params count as an empty object; params that are present but of another type, null
  // included, are refused.
  OrderedJson params = OrderedJson::object();
  if (body.contains("params")) {
    if (!body["params"].is_object()) {
      request.reply->answer(error_answer(200, id, -32602, "params must be an object"));
      return;
    }
    params = body["params"];
  }
  // With a per-agent token the configured name stands, whatever the metadata says. With the access
  // token, agentName "bob" gives "shared:bob" and no usable name gives "shared:agent", so unnamed
  // agents share one identity, and with it one chat and one set of tasks.
  const std::string identity =
      holder->empty() ? std::string(kSharedCaller) + a2a_sender_name(params).value_or("agent") : *holder;
  // A missing or blank header passes. The version asked for is only checked; the shape of the
  // answer follows the method name.
  if (const auto asked = request_header(request, "a2a-version")) {
    const std::string v = trim(*asked);
    if (!v.empty() && v != "1.0" && v != "1.0.0" && v != "0.3" && v != "0.3.0") {
      request.reply->answer(error_answer(200, id, -32602, "unsupported A2A-Version"));
      return;
    }
  }
  const auto method = find_method(member(body, "method"));
  if (!method) {
    request.reply->answer(error_answer(200, id, -32601, "method not found"));
    return;
  }
  if (method->operation != Operation::send) {
    const OrderedJson& asked = member(params, "id");
    // A missing or non-string id becomes empty text, which matches no stored task because their
    // ids start with "task-", so the answer is "task not found".
    const std::string task_id = asked.is_string() ? asked.get<std::string>() : std::string();
    // A caller sees only the tasks recorded under its own name.
    auto task = a2a_tasks(serving.state).find_task(serving.connection.id, identity, task_id);
    // Cancel never stops a turn: a task the caller owns, working or finished, is answered as not
    // cancelable, and an unknown one as not found.
    if (!task) request.reply->answer(error_answer(200, id, -32001, "task not found"));
    else if (method->operation == Operation::cancel)
      request.reply->answer(error_answer(200, id, -32002, "task cannot be canceled"));
    else request.reply->answer(json_response(200, jsonrpc_result(id, std::move(*task))));
    return;
  }
  const OrderedJson& message = member(params, "message");
  // The text is already trimmed, so a message of nothing but spaces is refused as well. A repeated
  // message has to pass this too, since the stored task is looked up afterwards.
  if (a2a_message_text(message).empty()) {
    request.reply->answer(error_answer(200, id, -32602, "message has no text part"));
    return;
  }
  // A message sent again gets the finished task of its first sending.
  A2aTasks& tasks = a2a_tasks(serving.state);
  // The stored task is dressed for the present call: first sent with SendMessage and repeated with
  // message/stream, it comes back bare, in an event, under the new request id. Only the message id
  // is compared, so changed text in a repeat is ignored.
  if (auto stored = tasks.find_by_message_key(serving.connection.id, message_key(identity, message))) {
    request.reply->answer(result_answer(id, task_envelope(std::move(*stored), method->slash_style), method->streaming));
    return;
  }
  TurnCall turn{.rpc_id = id,
                .identity = identity,
                .message_key = message_key(identity, message),
                .task_id = "task-" + random_hex(8),
                .context_id = context_of(params, message),
                .text = a2a_message_text(message),
                .method = *method};
  // Spawned and not awaited, so the loop can take the next request while this turn runs. The turn
  // holds its own share of the reply and answers through it later.
  serving.state.runtime()->spawn(a2a_turn(serving.state, serving.connection, request.reply, std::move(turn)),
                                 "A2A turn");
}

void handle_request(Serving& serving, IngressRequest& request) {
  const std::string_view path = path_without_trailing_slashes(request.path);
  // The card needs no token: it is where an agent learns that a bearer token is required.
  if (request.method == "GET" && (path == kAgentCardPath || path == kLegacyCardPath)) {
    request.reply->answer(json_response(200, serving.card));
  } else if (request.method == "GET" && path.empty()) {
    OrderedJson body = OrderedJson::object();
    body["error"] = "POST JSON-RPC here; the Agent Card is at /.well-known/agent-card.json.";
    request.reply->answer(json_response(405, body));
  } else if (request.method == "POST" && path.empty()) {
    handle_rpc(serving, request);
  } else {
    request.reply->answer(text_response(404, "Not found"));
  }
}

}  // namespace

// A finished task moves to the back as the newest entry. With 200 stored, a new id makes 201 and
// the front one goes; a replaced id leaves the count as it was. A working task can be pushed out
// by newer ones while its turn runs, and comes back when the turn stores its result.
void A2aTasks::store(Entry entry) {
  qv::MutexLock lock(mu_);
  const OrderedJson id = member(entry.task, "id");
  std::erase_if(entries_, [&](const Entry& e) { return member(e.task, "id") == id; });
  entries_.push_back(std::move(entry));
  while (entries_.size() > kA2aStoredTasks) entries_.pop_front();
}

// A task of another caller or connection gives the same empty result as an unknown id, so the
// answer doesn't reveal that it exists.
std::optional<OrderedJson> A2aTasks::find_task(std::string_view connection_id, std::string_view identity,
                                               std::string_view task_id) const {
  qv::MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    const OrderedJson& id = member(e.task, "id");
    if (e.connection_id == connection_id && e.identity == identity && id.is_string() &&
        id.get_ref<const std::string&>() == task_id)
      return e.task;
  }
  return std::nullopt;
}

std::optional<OrderedJson> A2aTasks::find_by_message_key(std::string_view connection_id,
                                                         std::string_view message_key) const {
  // Working tasks, and those whose message had no id, are stored with an empty key. Without this
  // line an empty key would match the first of them and return some other message's task.
  if (message_key.empty()) return std::nullopt;
  qv::MutexLock lock(mu_);
  for (const Entry& e : entries_)
    if (e.connection_id == connection_id && e.message_key == message_key) return e.task;
  return std::nullopt;
}

A2aTasks& a2a_tasks(ChannelsState& state) { return state.adapters.get<A2aTasks>(); }

std::string sanitize_agent_name(std::string_view text) {
  // The name filter of chat keys keeps ':' too; an agent's name may not.
  std::string without_colons;
  for (const char c : text)
    if (c != ':') without_colons.push_back(c);
  return filter_name(without_colons, true);
}

// For example, "research=tok1, planner:tok2; x" gives research with tok1 and planner with tok2;
// "x" has no separator and is skipped. A token can't contain a comma, semicolon or line feed, as
// those end the piece.
std::vector<std::pair<std::string, std::string>> parse_a2a_peer_tokens(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t from = 0;
  // At from == size the loop takes one last empty piece, which is skipped, and `from` becomes size
  // + 1. Empty input ends the same way after one pass, and substr is never called past the end.
  while (from <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(",;\n", from), text.size());
    const std::string_view piece = text.substr(from, end - from);
    from = end + 1;
    // The first '=' wins over any ':', so "bot=ab==" keeps the token "ab==". Only a piece without
    // '=' is split at its first ':'.
    std::size_t split = piece.find('=');
    if (split == std::string_view::npos) split = piece.find(':');
    if (split == std::string_view::npos) continue;
    std::string name = sanitize_agent_name(piece.substr(0, split));
    std::string token = trim(piece.substr(split + 1));
    if (!name.empty() && !token.empty()) out.emplace_back(std::move(name), std::move(token));
  }
  return out;
}

// 1500 becomes second 1 with 500 left over, "1970-01-01T00:00:01.500Z". The input must not be
// negative, since % would keep the sign. gmtime_r fills the local tm, so turns running at once
// share no buffer.
std::string utc_millis_text(std::int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

OrderedJson a2a_agent_card(std::string_view name, std::string_view endpoint) {
  OrderedJson card = OrderedJson::object();
  card["name"] = name;
  card["description"] = fmt::format("{}, a Quonvelli desktop companion reachable over A2A.", name);
  // The endpoint appears twice: 0.3 clients read this top-level url, 1.0 clients the
  // supportedInterfaces list below.
  card["url"] = endpoint;
  card["version"] = "1.0.0";
  OrderedJson provider = OrderedJson::object();
  provider["organization"] = "Quonvelli";
  provider["url"] = kProductSite;
  card["provider"] = std::move(provider);
  OrderedJson interface = OrderedJson::object();
  interface["url"] = endpoint;
  interface["protocolBinding"] = "JSONRPC";
  interface["protocolVersion"] = "1.0";
  card["supportedInterfaces"] = OrderedJson::array({std::move(interface)});
  OrderedJson capabilities = OrderedJson::object();
  // These flags have to agree with handle_rpc: both streaming names are answered, while nothing is
  // pushed after a request has ended.
  capabilities["streaming"] = true;
  capabilities["pushNotifications"] = false;
  capabilities["stateTransitionHistory"] = false;
  capabilities["extendedAgentCard"] = false;
  card["capabilities"] = std::move(capabilities);
  card["defaultInputModes"] = OrderedJson::array({"text/plain"});
  card["defaultOutputModes"] = OrderedJson::array({"text/plain"});
  OrderedJson skill = OrderedJson::object();
  skill["id"] = "chat";
  skill["name"] = "Chat";
  skill["description"] = "Talk with the companion.";
  skill["tags"] = OrderedJson::array({"chat"});
  card["skills"] = OrderedJson::array({std::move(skill)});
  OrderedJson bearer = OrderedJson::object();
  bearer["type"] = "http";
  bearer["scheme"] = "bearer";
  OrderedJson schemes = OrderedJson::object();
  schemes["bearer"] = std::move(bearer);
  card["securitySchemes"] = std::move(schemes);
  OrderedJson requirement = OrderedJson::object();
  // The key must be the scheme's name in securitySchemes; the empty array means that no scopes are
  // asked for.
  requirement["bearer"] = OrderedJson::array();
  card["security"] = OrderedJson::array({std::move(requirement)});
  return card;
}

// Each call draws new random message and artifact ids, so a task that is to be answered again must
// come from the store and not be built anew.
OrderedJson a2a_task(std::string_view id, std::string_view context_id, std::string_view state, std::string_view text,
                     std::int64_t now_ms) {
  OrderedJson status = OrderedJson::object();
  status["state"] = state;
  status["timestamp"] = utc_millis_text(now_ms);
  if (!text.empty()) {
    OrderedJson message = OrderedJson::object();
    message["role"] = "ROLE_AGENT";
    message["parts"] = OrderedJson::array({text_part(text)});
    message["messageId"] = random_hex(16);
    message["contextId"] = context_id;
    status["message"] = std::move(message);
  }
  OrderedJson task = OrderedJson::object();
  task["id"] = id;
  task["contextId"] = context_id;
  task["status"] = std::move(status);
  // A failed task carries its text in the status message alone; only a completed one repeats it as
  // an artifact, where agents look for a result.
  if (state == kA2aStateCompleted && !text.empty()) {
    OrderedJson artifact = OrderedJson::object();
    artifact["artifactId"] = random_hex(16);
    artifact["parts"] = OrderedJson::array({text_part(text)});
    task["artifacts"] = OrderedJson::array({std::move(artifact)});
  }
  return task;
}

// Text "Hi" followed by data 7 gives "Hi\n[data]\n7". A part with both uses its text; a part with
// neither, or with null data, is skipped and adds no line. Anything without a parts array gives
// empty text, which handle_rpc refuses.
std::string a2a_message_text(const OrderedJson& message) {
  const OrderedJson& parts = member(message, "parts");
  if (!parts.is_array()) return "";
  std::string out;
  bool first = true;
  for (const OrderedJson& part : parts) {
    std::string piece;
    const OrderedJson& text = member(part, "text");
    const OrderedJson& data = member(part, "data");
    if (text.is_string()) piece = text.get<std::string>();
    else if (part.is_object() && part.contains("data") && !data.is_null()) piece = "[data]\n" + dump_json(data);
    else continue;
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return trim(out);
}

// All four keys of the message's metadata are tried before those of the params. A value that
// filters down to nothing doesn't end the search: agentName ":::" with from "bob" gives "bob".
std::optional<std::string> a2a_sender_name(const OrderedJson& params) {
  const OrderedJson& message = member(params, "message");
  for (const OrderedJson* metadata : {&member(message, "metadata"), &member(params, "metadata")}) {
    if (!metadata->is_object()) continue;
    for (const char* key : {"agentName", "agent", "from", "senderName"}) {
      const OrderedJson& value = member(*metadata, key);
      if (!value.is_string()) continue;
      std::string name = sanitize_agent_name(value.get_ref<const std::string&>());
      if (!name.empty()) return name;
    }
  }
  return std::nullopt;
}

RunnerFrame a2a_frame() {
  return RunnerFrame{.failure_log = "A2A channel unavailable: {}", .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_a2a(TransportPass& pass) {
  // The access token is required even when per-agent tokens are set. Only its presence matters
  // here; token_holder reads it from the settings for each request.
  if (auto token = required_secret(pass.settings, "token"); !token) co_return std::move(token).error();
  auto route = co_await open_ingress_route(pass.state, pass.connection.id, false, pass.settings);
  if (!route) co_return std::move(route).error();
  // A companion that cannot be read only leaves the card with the product's name.
  auto read_name = [&pass] {
    const ChannelServices& services = pass.state.services;
    if (services.companions == nullptr || !services.settings) return std::string();
    auto companion = companions::load_companion(*services.companions, pass.connection.companion_id,
                                                companions::companion_settings(services.settings->settings()));
    return companion ? trim(companion->name) : std::string();
  };
  // The companion is loaded on the blocking pool so the store read doesn't hold up the runtime.
  // Capturing `pass` by reference is fine because this coroutine waits for the result.
  std::string name = co_await run_blocking_on(pass.state.runtime(), std::move(read_name));
  if (name.empty()) name = "Quonvelli";
  // Built once per run, so a renamed companion shows on the card only after the channel starts
  // again. It must stay alive as long as `serving`, which refers to it.
  const OrderedJson card = a2a_agent_card(name, route->endpoint);
  announce_listening(pass.state, pass.connection.id, route->endpoint, "Listening", "A2A channel listening");
  Serving serving{pass.state, pass.connection, pass.settings, card};
  while (auto request = co_await route->queue->next()) handle_request(serving, *request);
  co_return ok();
}

std::shared_ptr<const ChannelTraits> a2a_traits() {
  return std::make_shared<ChannelTraits>(
      ChannelFacts{.unreachable = "A2A agents only get replies inside their own request."});
}

Result<void> add_a2a_channel(ChannelsState& state) {
  // Both registrations use the catalogue row's id, "a2a". If the traits can't be added, the runner
  // isn't either.
  if (auto r = state.traits.add("a2a", a2a_traits()); !r) return r;
  return state.runner_catalogue.add("a2a", framed_runner(a2a_frame(), run_a2a));
}

}  // namespace qv::channels::a2a
