// What a running turn leaves beside its messages.

#include "app/chat/turn_marks.h"

#include "app/core/code_points.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::chat {

namespace {

// An empty return means the search succeeded: only an object under "content" is read as an error.
// Such an object without a string "error_code" gives "unavailable", so it still counts as a
// failure.
std::string error_code_of(const Json& result) {
  auto c = result.find("content");
  if (c == result.end() || !c->is_object()) return {};
  auto e = c->find("error_code");
  return e != c->end() && e->is_string() ? e->get<std::string>() : std::string("unavailable");
}

}  // namespace

void handle_server_tool_use(ipc::EventSink& events, const std::optional<TurnTask>& task, std::string_view conversation_id,
                            std::string_view run_id, std::uint32_t round, const Json& content, std::uint64_t now_ms) {
  if (!content.is_array()) return;
  for (const auto& part : content) {
    if (string_member_or_empty(part, "type") != "server_tool_use" || string_member_or_empty(part, "name") != "web_search") continue;
    std::string id = string_member_or_empty(part, "id");
    const Json* result = nullptr;
    for (const auto& other : content)
      if (string_member_or_empty(other, "type") == "web_search_tool_result" && other.contains("tool_use_id") &&
          other["tool_use_id"].is_string() && other["tool_use_id"] == id) {
        result = &other;
        break;
      }
    // A search whose result part is not in this content emits nothing, not even "started".
    if (!result) continue;
    std::string code = error_code_of(*result);
    // The result is already known here, so both events go out back to back with the same time
    // stamp.
    for (int phase = 0; phase < 2; ++phase) {
      OrderedJson p = OrderedJson::object();
      // A background task's own conversation and run ids take the place of the ones passed in.
      p["conversationId"] = task ? task->conversation_id : std::string(conversation_id);
      p["toolCall"] = id;
      p["runId"] = task ? task->run_id : std::string(run_id);
      p["round"] = round;
      p["toolName"] = "web_search";
      p["kind"] = "web_search";
      p["phase"] = phase == 0 ? "started" : code.empty() ? "completed" : "failed";
      p["text"] = phase == 1 ? code : std::string();
      p["startedAtMs"] = now_ms;
      if (phase == 1) p["endedAtMs"] = now_ms;
      if (task) p["backgroundTaskId"] = task->id;
      events.emit_all("chat-progress", p);
    }
  }
}

// Keeps overwriting `last` with each non-blank piece, so "A\n\nB  c\n\n" gives "B c"; blank text
// gives an empty string.
std::string turn_intent_text(std::string_view text) {
  std::string last;
  std::size_t from = 0;
  for (;;) {
    auto at = text.find("\n\n", from);
    std::string piece = trim(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (!piece.empty()) last = std::move(piece);
    if (at == std::string_view::npos) break;
    // May equal the text's size when it ends in a blank line; substr accepts that and yields an
    // empty piece.
    from = at + 2;
  }
  std::string single = single_spaced(last);
  if (utf8_length(single) > 240) {
    // 239 characters leave room for the ellipsis: 240 pass whole, 241 become 239 plus "…".
    std::string cut = cut_chars(single, 239);
    while (!cut.empty() && (cut.back() == ' ')) cut.pop_back();
    single = cut + "…";
  }
  return single;
}

}  // namespace qv::chat
