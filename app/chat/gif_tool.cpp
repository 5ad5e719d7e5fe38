/*
 * Finds GIFs on GIPHY and lets the model put one on its own reply. Both ways in, the `gif_search`
 * command and the `send_gif` tool, go through `search_giphy`, which reads the stored key anew on
 * each call. The command returns the whole list, while the tool picks one result, writes it into a
 * field of the run's assistant message and then announces the changed history. The tool is added
 * to a turn's list only while a key is stored.
 */
#include "app/chat/gif_tool.h"
#include "app/tools/shown_tools.h"

#include <charconv>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/core/built_once.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/settings/credentials.h"

namespace qv::chat {
namespace {

// Matches the `limit=24` in the request URL and still bounds the list if an answer holds more; the
// two numbers should change together.
constexpr std::size_t kMaxGifs = 24;

std::string error_json(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return o.dump();
}

// The key stays out of every sentence, whatever the transport or the parser put in one.
std::string without_key(std::string text, const std::string& key) {
  // Needed for the loop below: an empty search text is found at every position, so the replacing
  // would never end.
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "…");
  return text;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on unsigned bytes, so that shifting one above 127 gives an index from 0 to 15 instead of
  // a negative one. A space becomes `%20`, and "é" in UTF-8 becomes `%C3%A9`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads a size that arrives as a JSON string, with 0 for whatever is not a plain whole number.
// "200" and "+200" give 200; "200px", "-5", "", a value beyond 32 bits and an unquoted JSON number
// all give 0.
std::uint32_t size_text(const OrderedJson& value) {
  if (!value.is_string()) return 0;
  std::string_view t = value.get_ref<const std::string&>();
  // `from_chars` does not accept a leading plus, so one is taken off first.
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return n;
}

std::optional<GifRecord> read_gif_result(const OrderedJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  const OrderedJson images = entry.value("images", OrderedJson::object());
  // The type is checked at each level because `value` throws when called on anything but an
  // object. An `images` of null thus ends as no record, not as an exception.
  const OrderedJson fixed = images.is_object() ? images.value("fixed_width", OrderedJson::object()) : OrderedJson();
  if (!fixed.is_object()) return std::nullopt;
  const OrderedJson url = fixed.value("url", OrderedJson());
  // An entry whose address `gif_message_url` refuses is skipped; the rest of the search goes on.
  if (!url.is_string() || !gif_message_url(url.get_ref<const std::string&>())) return std::nullopt;
  GifRecord gif;
  gif.url = url.get<std::string>();
  const OrderedJson title = entry.value("title", OrderedJson());
  gif.title = clean_gif_title(title.is_string() ? title.get<std::string>() : std::string());
  gif.width = size_text(fixed.value("width", OrderedJson()));
  gif.height = size_text(fixed.value("height", OrderedJson()));
  return gif;
}

Task<Result<OrderedJson>> gif_search(const ipc::Caller& caller, GifService& service, std::string query) {
  // Checked before the search, so a caller with another label causes no request and uses up none
  // of the key's quota.
  if (caller.label() != "island" && caller.label() != "workspace")
    co_return fail("Only the island and the workspace can search GIFs.");
  auto found = co_await search_giphy(service, std::move(query));
  if (!found) co_return std::move(found).error();
  OrderedJson list = OrderedJson::array();
  for (const auto& gif : *found) list.push_back(write_gif_json(gif));
  co_return list;
}

}  // namespace

std::optional<std::string> stored_giphy_key(const settings::Credentials& credentials) {
  auto entry = credentials.entry("gif-giphy");
  if (!entry) return std::nullopt;
  // The outer test catches a failed read and the inner one an entry without a value. Both look
  // like a missing key to callers, as does a missing entry.
  auto value = entry->read();
  if (!value || !*value) return std::nullopt;
  return **value;
}

Task<Result<std::vector<GifRecord>>> search_giphy(const GifService& service, std::string query) {
  std::optional<std::string> stored = stored_giphy_key(service.credentials);
  if (!stored) co_return fail("Add a GIPHY key to use GIFs.");
  // Trimmed before the length is cut, so leading blanks do not use up the 50 characters. A query
  // of blanks alone becomes empty and asks for the trending list below.
  query = cut_chars(trim(query), 50);
  const std::string key = trim(*stored);
  // The key goes into the URL unencoded, so a character such as `&` or `#` would change the
  // request. A stored key of blanks alone also ends here, with the message about an invalid key,
  // not the one about a missing key.
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    co_return fail("This GIPHY key is not valid.");
  if (!service.api_base.starts_with("https://") && !service.api_base.starts_with("http://"))
    co_return fail("GIPHY could not be reached.");
  // The query "happy dance" asks `/v1/gifs/search` with `&q=happy%20dance` at the end; an empty
  // one asks `/v1/gifs/trending` with no `q`.
  std::string url = fmt::format("{}/v1/gifs/{}?api_key={}&limit=24&rating=pg-13&bundle=messaging_non_clips",
                                service.api_base, query.empty() ? "trending" : "search", key);
  if (!query.empty()) url += "&q=" + encode(query);

  // A plain client for this request alone, with the library's defaults.
  // The executor first: GCC 12 mishandles temporaries in a full expression that suspends.
  auto executor = co_await asio::this_coro::executor;
  http::HttpClientOptions options;
  options.test = service.test;
  http::HttpClient client(executor, options);
  http::HttpRequest request;
  request.url = std::move(url);
  request.total_timeout = service.timeout;
  http::HttpResult answer = co_await client.send(std::move(request));
  // A transport error may quote the URL, which contains the key, so its text is cleaned before it
  // reaches the person or the model.
  if (!answer) co_return fail(without_key(fmt::format("GIPHY could not be reached: {}", answer.error().message), key));
  const int status = answer->status;
  if (status == 401 || status == 403) co_return fail("GIPHY rejected this key.");
  if (status == 429) co_return fail("GIPHY's request limit was reached. Try again later.");
  if (status < 200 || status > 299) co_return fail(fmt::format("GIPHY answered with status {}.", status));
  auto body = parse_ordered_json(answer->body);
  if (!body) co_return fail(without_key(fmt::format("GIPHY returned an unreadable answer: {}", body.error().message), key));
  std::vector<GifRecord> gifs;
  // An answer that parses but has no `data` array gives an empty list, not an error, and the tool
  // then reports that no GIF matched.
  if (body->is_object())
    if (auto data = body->find("data"); data != body->end() && data->is_array())
      for (const auto& entry : *data) {
        // Counts accepted records, so entries that could not be read do not use up the limit.
        if (gifs.size() >= kMaxGifs) break;
        if (auto gif = read_gif_result(entry)) gifs.push_back(std::move(*gif));
      }
  co_return gifs;
}

std::optional<GifRecord> pick_gif(const std::vector<GifRecord>& gifs, std::uint64_t seed) {
  if (gifs.empty()) return std::nullopt;
  // Chooses among the first five results at most. With 24 results, seed 13 gives index 3; with two
  // results it gives index 1. The check for an empty list above also prevents a remainder by zero.
  return gifs[seed % std::min<std::size_t>(gifs.size(), 5)];
}

static OrderedJson build_send_gif_tool_definition() {
  OrderedJson query = OrderedJson::object();
  query["type"] = "string";
  query["description"] = "Two to five words describing the reaction you want to show.";
  OrderedJson props = OrderedJson::object();
  props["query"] = std::move(query);
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = OrderedJson::array({"query"});
  OrderedJson t = OrderedJson::object();
  t["name"] = "send_gif";
  t["description"] =
      "Send one GIF into this chat, the way a friend drops one in a conversation, when you judge this person would "
      "enjoy it: learn that from their own GIFs and how they react to yours. Search with a few words for the moment, "
      "not for the topic of the task (\"happy dance\", \"mind blown\", \"slow clap\"). The GIF shows as its own "
      "message before any text you write and can be the whole reply. Never describe, announce or apologise for it.";
  t["input_schema"] = std::move(schema);
  return t;
}

SharedJson send_gif_tool_definition() { return built_once<build_send_gif_tool_definition>(); }

extension::ToolTraits send_gif_tool_traits() {
  extension::ToolTraits t = extension::own_turn_traits();
  t.visible_to_person = true;
  return t;
}

void gif_tool_definition(tools::ToolList& list, const GifService& service, const extension::ToolFamily* family) {
  // Without a key the list is left untouched, so the model is not offered a tool that could only
  // fail.
  if (!stored_giphy_key(service.credentials)) return;
  // Removing an entry of the same name first keeps the list from holding two `send_gif` tools.
  list.remove_named("send_gif");
  list.add(send_gif_tool_definition(), send_gif_tool_traits(), family);
}

// Marks the newest assistant message of this run with the GIF. That message must already be in the
// thread's history when the tool runs; otherwise the call fails and nothing is shown.
Result<void> attach_gif_to_reply(Chat& chat, std::string_view thread_key, std::string_view run_id,
                                 const GifRecord& gif) {
  if (!chat.store.is_open()) return fail("Chat storage is unavailable.");
  auto conversation = cached_active_session(chat, thread_key);
  if (!conversation) return fail("This conversation is no longer available.");
  std::vector<StoredMessage> messages;
  {
    qv::MutexLock lock(chat.histories_mutex);
    // Copies the history so that the lock is released before `set_message_field` is called. The
    // thread may change in between, which is why the message is addressed by its id and a failed
    // write is reported as a changed conversation.
    messages = thread_history_locked(chat, thread_key);
  }
  // Counts from the size down to 1 and reads index `i - 1`, so the unsigned counter never goes
  // below zero. With three messages it looks at 2, 1 and 0.
  for (std::size_t i = messages.size(); i > 0; --i) {
    const auto& m = messages[i - 1];
    if (!m.is_object() || m.value("role", OrderedJson()) != "assistant") continue;
    // A message without a run id does not match, so the GIF cannot land on another run's reply.
    if (meta_text(m, "quonvelli_run_id") != std::optional<std::string>(std::string(run_id))) continue;
    auto set = set_message_field(chat, thread_key, *conversation, message_id_at(m, *conversation, i - 1),
                                 "quonvelli_gif", write_gif_json(gif));
    if (!set) return fail("The conversation changed before the GIF could be shown.");
    return ok();
  }
  return fail("The conversation changed before the GIF could be shown.");
}

// Gives a closure that owns the chat and the service through shared pointers. The closure is a
// coroutine, so it and the `call` it refers to must stay alive until the task ends. Failures come
// back as ordinary results with an `error` field, which the model can read and act on.
tools::ToolExecutor send_gif_executor(std::shared_ptr<Chat> chat, std::shared_ptr<const GifService> service,
                                      std::function<std::uint64_t()> seed) {
  return [chat, service, seed](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    std::string query;
    if (call.arguments.is_object())
      if (auto q = call.arguments.find("query"); q != call.arguments.end() && q->is_string()) query = trim(q->get<std::string>());
    if (query.empty()) co_return tools::ToolResult{error_json("Say what the GIF should show."), std::nullopt};
    auto found = co_await search_giphy(*service, query);
    if (!found) co_return tools::ToolResult{error_json(found.error().message), std::nullopt};
    auto gif = pick_gif(*found, seed());
    if (!gif)
      co_return tools::ToolResult{error_json("No GIF matched. Try other words once, or answer without one."), std::nullopt};
    if (auto attached = attach_gif_to_reply(*chat, call.context->thread_key, call.run_id, *gif); !attached)
      co_return tools::ToolResult{error_json(attached.error().message), std::nullopt};
    // Sent only after the field is stored, so a view that reloads on this event finds the GIF.
    emit_chat_history_changed(call.context->events, call.context->thread_key);
    OrderedJson o = OrderedJson::object();
    o["ok"] = true;
    // The model gets the title but not the address, enough to know what the person sees.
    o["shown"] = gif->title;
    co_return tools::ToolResult{o.dump(), std::nullopt};
  };
}

void register_gif_commands(ipc::CommandRegistry& registry) {
  registry.async<&gif_search>("gif_search", {"query"});
}

std::unique_ptr<extension::ToolFamily> gif_tool_family(std::shared_ptr<Chat> chat,
                                                       std::shared_ptr<const GifService> service,
                                                       std::function<std::uint64_t()> seed) {
  // Holds its own shared pointer to the service and looks for the key each time it is called, so a
  // key added or removed later takes effect the next time a tool list is built.
  auto define = [service](tools::ToolList& list, const extension::ToolFamily* family) {
    gif_tool_definition(list, *service, family);
  };
  return tools::shown_tool_family("send_gif", std::move(define), send_gif_executor(std::move(chat), service, std::move(seed)));
}

}  // namespace qv::chat
