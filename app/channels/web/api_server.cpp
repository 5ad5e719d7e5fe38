// The API server: one model ("quonvelli") and chat completions, whole or as one streamed
// chunk, each completion one request turn of the connection's companion.
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/chat_names.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/web/web_channels.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels::web {

namespace {

// The listing and the fallback model name use this id, but the single-model path in
// `handle_request` spells it out again, so a change here must be made there too.
constexpr std::string_view kModelId = "quonvelli";
constexpr std::string_view kInvalidRequest = "invalid_request_error";

// Both model endpoints build on this object, so the list entry and the single lookup cannot
// differ.
OrderedJson model_object() {
  OrderedJson m = OrderedJson::object();
  m["id"] = kModelId;
  m["object"] = "model";
  m["created"] = 0;
  m["owned_by"] = "quonvelli";
  return m;
}

OrderedJson model_list() {
  OrderedJson list = OrderedJson::object();
  list["object"] = "list";
  list["data"] = OrderedJson::array({model_object()});
  return list;
}

// `param` and `code` stay in the body even with nothing to say: they are null rather than left
// out, so a client finds the same four fields in each error.
IngressResponse api_error(std::uint16_t status, std::string_view message, std::string_view type,
                          std::optional<std::string_view> code) {
  OrderedJson error = OrderedJson::object();
  error["message"] = message;
  error["type"] = type;
  error["param"] = nullptr;
  if (code) error["code"] = *code;
  else error["code"] = nullptr;
  OrderedJson body = OrderedJson::object();
  body["error"] = std::move(error);
  return json_response(status, body);
}

IngressResponse bad_request(std::string_view message) { return api_error(400, message, kInvalidRequest, std::nullopt); }

// Bare strings count as text. An object that names another type, such as an image, is passed over,
// but one with no `type` is still read by its `text`: {"text":"hi"} gives "hi".
std::optional<std::string> part_text(const OrderedJson& part) {
  if (part.is_string()) return part.get<std::string>();
  if (!part.is_object()) return std::nullopt;
  if (auto t = part.find("type"); t != part.end() && t->is_string()) {
    const auto type = t->get<std::string>();
    if (type != "text" && type != "input_text") return std::nullopt;
  }
  if (auto text = part.find("text"); text != part.end() && text->is_string()) return text->get<std::string>();
  return std::nullopt;
}

std::string content_text(const OrderedJson& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  // A flag rather than a test for empty `out`, because an empty first part still counts as a line:
  // "" and "b" give a line break and then "b". Skipped parts leave no gap: "a", an image and "b"
  // give two lines.
  bool first = true;
  for (const auto& part : content) {
    auto text = part_text(part);
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

struct Completion {
  std::string text;
  std::string caller;
  std::string model;
  bool stream = false;
};

// The completion request, or the answer that refuses it.
std::variant<Completion, IngressResponse> read_completion(std::string_view body_bytes) {
  BodyJson parsed = parse_body_json(body_bytes);
  if (!parsed.json) return bad_request("The body must be JSON.");
  const OrderedJson& body = parsed.value;
  // The check below tests `is_object` first, so `messages` is looked at only when it came from a
  // real lookup.
  const auto messages = body.is_object() ? body.find("messages") : body.end();
  if (!body.is_object() || messages == body.end() || !messages->is_array()) return bad_request("messages is required.");
  const OrderedJson* user = nullptr;
  // Searched from the end, since one turn answers one message: with user "a", assistant "b", user
  // "c", only "c" goes on. Earlier messages and system prompts in the request are not passed to
  // the turn.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role != it->end() && role->is_string() && role->get<std::string>() == "user") {
      user = &*it;
      break;
    }
  }
  if (user == nullptr) return bad_request("messages has no user message.");
  const auto content = user->find("content");
  Completion c;
  // Missing content is treated like empty content, so both, and text of blanks alone, end in the
  // refusal below.
  c.text = trim(content == user->end() ? std::string() : content_text(*content));
  if (c.text.empty()) return bad_request("The last user message has no text.");
  // The filtered name becomes the chat key for both the lock and the turn, so two users whose
  // names filter to the same text share one chat. Filtering may leave nothing, which the fallback
  // below also covers.
  if (auto u = body.find("user"); u != body.end() && u->is_string()) c.caller = filter_name(u->get<std::string>(), false);
  // A request that names no user runs in the one chat "api".
  if (c.caller.empty()) c.caller = "api";
  // The name is only echoed in the answer; it does not choose what runs the turn. The cut bounds
  // what a client can have repeated back.
  if (auto m = body.find("model"); m != body.end() && m->is_string() && !m->get<std::string>().empty())
    c.model = cut_chars(m->get<std::string>(), 64);
  else c.model = kModelId;
  if (auto s = body.find("stream"); s != body.end() && s->is_boolean()) c.stream = s->get<bool>();
  return c;
}

// Connection, settings and completion are taken by value because this task runs on after
// `handle_request` has returned and its request is gone. `state` is a reference and must outlive
// the task.
Task<void> api_server_turn(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                           std::shared_ptr<IngressReply> reply, std::shared_ptr<StopSignal> gone,
                           Completion completion) {
  const SenderRole role = config_flag(settings, "trust_owner", false) ? SenderRole::owner : SenderRole::guest;
  // One turn at a time in a chat: parallel requests of one caller would each see the
  // other's half-finished exchange in the thread.
  TurnLock::Held held = co_await state.busy_chats.chat_lock(connection.id, completion.caller)->lock();
  // The wait for the lock can be long, so a caller who left meanwhile gets no turn. `gone` may be
  // null, which means there is nothing to watch.
  if (gone && gone->requested()) co_return;
  auto outcome = co_await run_request_turn(state, connection, completion.caller, completion.text, role, gone);
  // Released before the answer is built, so the chat's next request need not wait for that work.
  held.release();
  // Tested before the failure branch: a turn that fails after its caller left writes no log line
  // and leaves the connection's status alone.
  if (gone && gone->requested()) co_return;
  if (!outcome) {
    // The cause goes to the log only; the client gets a fixed sentence.
    append_app_log(fmt::format("API server turn failed: {}", outcome.error().message));
    set_channel_status(state, connection.id, "A message failed; see log");
    reply->answer(api_error(500, "The companion could not complete that request.", "server_error", std::nullopt));
    co_return;
  }
  // A turn may succeed without a reply; that is still a 200, with empty content.
  const std::string text = *outcome ? (*outcome)->text : std::string();
  const std::string id = "chatcmpl-" + random_hex(12);
  const std::int64_t created = state.services.unix_s();
  OrderedJson choice = OrderedJson::object();
  choice["index"] = 0;
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = text;
  // Streaming clients read the text from `delta`, others from `message`. The single chunk carries
  // both the text and the finish reason, so no later chunk is needed to end the choice.
  choice[completion.stream ? "delta" : "message"] = std::move(message);
  choice["finish_reason"] = "stop";
  OrderedJson answer = OrderedJson::object();
  answer["id"] = id;
  answer["object"] = completion.stream ? "chat.completion.chunk" : "chat.completion";
  answer["created"] = created;
  answer["model"] = completion.model;
  answer["choices"] = OrderedJson::array({std::move(choice)});
  // Line breaks in the text are escaped inside the JSON string, so they cannot split the event.
  // The closing [DONE] event tells the client that the stream is over.
  if (completion.stream) {
    reply->answer(ingress_response(200, "text/event-stream; charset=utf-8",
                                   fmt::format("data: {}\n\ndata: [DONE]\n\n", dump_json(answer))));
    co_return;
  }
  // Tokens are not counted here; the zeros only keep the fields present.
  OrderedJson usage = OrderedJson::object();
  usage["prompt_tokens"] = 0;
  usage["completion_tokens"] = 0;
  usage["total_tokens"] = 0;
  answer["usage"] = std::move(usage);
  reply->answer(json_response(200, answer));
}

// Answers at once, or hands the completion to its own turn task.
void handle_request(TransportPass& pass, IngressRequest& request) {
  const auto key = secret_text(pass.settings, "api_key");
  const std::string configured = key ? trim(*key) : std::string();
  const auto token = request_bearer_token(request);
  // Runs before the path is looked at, so an unknown path without the key gets 401, not 404. An
  // empty configured key refuses everyone instead of matching an empty token, and `token` is read
  // only once it is known to exist.
  if (configured.empty() || !token || !constant_time_equal(*token, configured)) {
    request.reply->answer(api_error(401, "Incorrect API key provided.", kInvalidRequest, "invalid_api_key"));
    return;
  }
  const std::string_view path = path_without_trailing_slashes(request.path);
  const bool get = request.method == "GET";
  // The two paths are matched before the method, so a wrong method on a known path, such as GET on
  // chat completions, gets 405 rather than 404.
  if (path == "/v1/models" || path == "/v1/chat/completions") {
    if (get && path == "/v1/models") request.reply->answer(json_response(200, model_list()));
    else if (request.method == "POST" && path == "/v1/chat/completions") {
      auto read = read_completion(request.body);
      if (auto* refused = std::get_if<IngressResponse>(&read)) {
        request.reply->answer(std::move(*refused));
        return;
      }
      // Spawned rather than awaited, so the loop in `run_api_server` goes on reading requests
      // while the companion works. Different callers run side by side; one caller's requests queue
      // at the chat lock. The shared `reply` lets the task answer later.
      pass.state.runtime()->spawn(api_server_turn(pass.state, pass.connection, pass.settings, request.reply,
                                                  request.gone, std::move(std::get<Completion>(read))),
                                  "API server turn");
    } else request.reply->answer(api_error(405, "Method not allowed.", kInvalidRequest, std::nullopt));
    return;
  }
  if (get && path == "/v1/models/quonvelli") {
    request.reply->answer(json_response(200, model_object()));
    return;
  }
  request.reply->answer(
      api_error(404, "Unknown endpoint. Use /v1/models or /v1/chat/completions.", kInvalidRequest, std::nullopt));
}

}  // namespace

RunnerFrame api_server_frame() {
  return RunnerFrame{.failure_log = "API server channel unavailable: {}", .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_api_server(TransportPass& pass) {
  // Checked before the route opens, because without a key `handle_request` would refuse each
  // request.
  if (auto key = required_secret(pass.settings, "api_key"); !key) co_return std::move(key).error();
  // The address clients are given is always the loopback one, whatever the public address.
  ChannelSettings loopback{.provider = pass.settings.provider};
  auto route = co_await open_ingress_route(pass.state, pass.connection.id, false, loopback);
  if (!route) co_return std::move(route).error();
  announce_listening(pass.state, pass.connection.id, route->endpoint + "/v1", "Listening",
                     "API server channel listening");
  while (auto request = co_await route->queue->next()) handle_request(pass, *request);
  // Reached once the queue yields no more requests. Turns already spawned are not awaited here.
  co_return ok();
}

}  // namespace qv::channels::web
