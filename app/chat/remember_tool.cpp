/*
 * Runs the model's `remember` call and turns it into at most one change of the stored facts,
 * answered as JSON text. The executor collects the thread, companion, outside mark and time into a
 * `RememberCall`, then hands the rest to blocking work, where the learning mode is filled in and
 * `run_remember_tool` runs. There the store, the conversation and the quote are checked before an
 * action is picked, so no entry changes without a matching quote. `memory_tool_result_text` later
 * reads the same JSON to label the finished step, so the keys the actions write and the ones it
 * looks for must change together.
 */
#include "app/chat/remember_tool.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_context.h"
#include "app/core/clock.h"
#include "app/core/code_points.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/memory/fact_store.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "app/chat/turn_tools.h"
#include "app/tools/family.h"

namespace qv::chat {
namespace {

// Counted in characters after normalizing, not in bytes. Without a minimum, an empty quote would
// be found in any message and a short one such as "ok" in many.
constexpr std::size_t kQuoteMinChars = 6;
// Both text limits are inclusive: 8 and 300 characters pass, 7 and 301 are refused.
constexpr std::size_t kTextMinChars = 8;
constexpr std::size_t kTextMaxChars = 300;

std::string error_json(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return o.dump();
}

// Split at Unicode white space and joined with single spaces.
std::string collapse_spaces(std::string_view text) { return single_spaced(text); }

// The quote and the messages it is searched in both go through here, so case and spacing cannot
// spoil a match: "I  Like\nTea" and "i like tea" come out the same.
std::string normalized_words(std::string_view text) { return to_lower(collapse_spaces(text)); }

// Takes a JSON integer only: "7" as a string and 7.0 give nothing. Zero and negative numbers pass
// here and are left to the store's lookup.
std::optional<std::int64_t> read_entry_id(const OrderedJson& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("id");
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value also counts as an integer, and one above the signed range would turn into
  // another number when converted: 9223372036854775808 would become a negative id.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// The entry's text, or the refusal.
Result<std::string> check_fact_text(const OrderedJson& arguments) {
  // Spaces are collapsed before counting, so padding cannot lift a short text over the minimum,
  // and the text that was measured is the one that gets stored.
  std::string text = collapse_spaces(string_member_or_empty(arguments, "text"));
  const std::size_t n = utf8_length(text);
  if (n < kTextMinChars || n > kTextMaxChars)
    return fail(fmt::format("Write one sentence of {} to {} characters.", kTextMinChars, kTextMaxChars));
  // Only the copy for this check is lowercased; the returned text keeps its capitals.
  if (memory::contains_secret_words(to_lower(text))) return fail("Secrets and credentials are never saved.");
  return text;
}

// The lock covers just the copying of the history. The user texts are picked from that copy
// afterwards, so other users of the histories do not wait for it.
std::vector<std::string> recent_user_texts(Chat& chat, std::string_view thread_key) {
  std::vector<OrderedJson> messages;
  {
    qv::MutexLock lock(chat.histories_mutex);
    messages = thread_history_locked(chat, thread_key);
  }
  return recent_user_texts_of(messages);
}

// The outside check comes first, so such a turn is refused whatever its arguments are. The
// learning mode is not consulted: an entry can be reworded while memory is "off".
std::string replace_entry(Chat& chat, const RememberCall& call, const OrderedJson& arguments) {
  if (call.outside)
    return error_json(
        "Nothing was changed: this turn read outside content, so a saved entry is only changed from the person's next "
        "message.");
  auto id = read_entry_id(arguments);
  if (!id) return error_json("This action needs the entry's id.");
  auto text = check_fact_text(arguments);
  if (!text) return error_json(text.error().message);
  auto changed = chat.store.use([&](Db& db) { return memory::replace_memory_fact(db, call.companion_id, *id, *text, call.now_ms); });
  if (!changed) return error_json(changed.error().message);
  // A result holds either a refusal text or a bool. The text has to be ruled out first, because
  // `std::get<bool>` throws when the other alternative is held.
  if (auto* refused = std::get_if<std::string>(&*changed)) return error_json(*refused);
  if (!std::get<bool>(*changed)) return error_json("No saved entry has that id.");
  OrderedJson o = OrderedJson::object();
  o["replaced"] = *id;
  o["text"] = *text;
  return o.dump();
}

std::string forget_entry(Chat& chat, const RememberCall& call, const OrderedJson& arguments) {
  if (call.outside)
    return error_json(
        "Nothing was forgotten: this turn read outside content, so a saved entry is only dropped from the person's "
        "next message.");
  auto id = read_entry_id(arguments);
  if (!id) return error_json("This action needs the entry's id.");
  // The answer has two layers: the outer one fails when the store operation does, the inner one is
  // empty when no entry has the id and otherwise holds the dropped text, which goes into the
  // answer for the step display.
  auto former = chat.store.use([&](Db& db) { return memory::forget_memory_fact(db, call.companion_id, *id, call.now_ms); });
  if (!former) return error_json(former.error().message);
  if (!*former) return error_json("No saved entry has that id.");
  OrderedJson o = OrderedJson::object();
  o["forgotten"] = *id;
  o["text"] = **former;
  return o.dump();
}

std::string add_entry(Chat& chat, const RememberCall& call, const std::string& conversation_id,
                      const OrderedJson& arguments) {
  // A missing "kind" means preference, but one that is present must be one of the two strings:
  // null or "Fact" is refused.
  std::string kind = "preference";
  if (arguments.is_object() && arguments.contains("kind")) {
    const OrderedJson& k = arguments["kind"];
    if (k.is_string() && k == "fact") kind = "fact";
    else if (!(k.is_string() && k == "preference")) return error_json("kind must be preference or fact.");
  }
  auto text = check_fact_text(arguments);
  if (!text) return error_json(text.error().message);
  // Tested after the kind and the text, so a malformed call hears about its arguments even while
  // memory is off.
  if (call.learning_mode == "off") return error_json("Nothing was saved: the person turned memory off in Settings.");
  // The condition groups as (approve or outside): mode "auto" in a plain turn stores "active",
  // "auto" after outside content stores "pending", and "approve" stores "pending" either way.
  memory::FactAdd add{call.companion_id, conversation_id, kind, *text,
                      call.learning_mode == "approve" || call.outside ? "pending" : "active", call.outside,
                      call.now_ms};
  auto saved = chat.store.use([&](Db& db) { return memory::add_memory_fact(db, add); });
  if (!saved) return error_json(saved.error().message);
  // A text here is the store's refusal; past this line the result must hold the entry's id, which
  // becomes "saved".
  if (auto* refused = std::get_if<std::string>(&*saved)) return error_json(*refused);
  OrderedJson o = OrderedJson::object();
  o["saved"] = std::get<std::int64_t>(*saved);
  o["kind"] = kind;
  o["text"] = *text;
  if (call.outside) {
    o["pending_review"] = true;
    o["note"] =
        "This turn read outside content, so the entry waits for the person to keep it in the memory review in "
        "Control. It is not used until then.";
  }
  return o.dump();
}

}  // namespace

// The checks run from the general to the particular, and the first that fails decides the answer:
// an unknown action with a bad quote is told about the quote. The conversation id is needed by
// `add_entry` alone, yet all three actions require an active conversation.
std::string run_remember_tool(Chat& chat, const RememberCall& call, const OrderedJson& arguments) {
  if (!chat.store.is_open()) return error_json("Memory is unavailable on this device right now.");
  auto conversation = cached_active_session(chat, call.thread_key);
  if (!conversation) return error_json("Memory is unavailable on this device right now.");

  const std::string quote = normalized_words(string_member_or_empty(arguments, "quote"));
  bool quoted = false;
  if (utf8_length(quote) >= kQuoteMinChars)
    for (const auto& said : recent_user_texts(chat, call.thread_key))
      if (normalized_words(said).find(quote) != std::string::npos) quoted = true;
  if (!quoted) return error_json("Nothing was saved: quote must be the user's exact words from this conversation.");

  const std::string action = string_member_or_empty(arguments, "action");
  if (action == "replace") return replace_entry(chat, call, arguments);
  if (action == "forget") return forget_entry(chat, call, arguments);
  if (action == "add") return add_entry(chat, call, *conversation, arguments);
  return error_json("action must be add, replace or forget.");
}

// Error answers carry no "text" and so give nothing. The label follows from which key is present,
// as each action writes its own: {"saved":4,"kind":"fact","text":...} gives "remember_fact", and
// any other kind gives "remember".
std::optional<std::pair<std::string, std::string>> memory_tool_result_text(std::string_view result) {
  OrderedJson value = parse_ordered_json_or_discarded(result);
  if (!value.is_object()) return std::nullopt;
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return std::nullopt;
  std::string label;
  if (value.contains("forgotten")) label = "remember_forget";
  else if (value.contains("replaced")) label = "remember_replace";
  else if (value.contains("saved")) label = value.value("kind", OrderedJson()) == "fact" ? "remember_fact" : "remember";
  else return std::nullopt;
  return std::pair{label, text->get<std::string>()};
}

tools::ToolExecutor remember_executor(std::shared_ptr<Chat> chat, const settings::Shared* shared, AsyncRuntime* runtime) {
  // The coroutine reaches its captures through this function object and the input by reference, so
  // both must outlive the task it returns.
  return [chat, shared, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    RememberCall r;
    r.thread_key = call.context->thread_key;
    r.companion_id = call.context->companion_id;
    r.outside = chat->threads.outside_content_seen(call.run_id);
    // Taken before the work is queued, so the entry carries the time of the call, however long the
    // blocking pool takes to start.
    r.now_ms = static_cast<std::int64_t>(now_unix_ms());
    // Without live settings the learning mode comes from settings.json, so it is read there too.
    auto work = [&chat, shared, &r, &call] {
      // `r` is filled in through a reference from inside the work; it lives in the coroutine's
      // frame, which stays suspended at the `co_await` below meanwhile. The mode must be set
      // before the tool runs, or the default "auto" would apply.
      r.learning_mode = settings::current_settings(shared).memory_learning;
      return run_remember_tool(*chat, r, call.arguments);
    };
    std::string answer = co_await run_blocking_on(runtime, std::move(work));
    co_return tools::ToolResult{std::move(answer), std::nullopt};
  };
}

// The family's executor shares ownership of the chat, but keeps `shared` and `runtime` as plain
// pointers, which must outlive the family.
std::unique_ptr<extension::ToolFamily> remember_tool_family(std::shared_ptr<Chat> chat, const settings::Shared* shared,
                                                            AsyncRuntime* runtime) {
  auto offer = [](tools::ToolList& list, const extension::TurnOffer& turn, const extension::ToolFamily* family) {
    // Leaves the list untouched, including an entry already named "remember".
    if (!turn.lasting()) return;
    // Removal comes before adding; the other way round, the new entry would go too.
    list.remove_named("remember");
    list.add(remember_tool(), extension::own_turn_traits(extension::ToolAbility::notes), family);
  };
  // A finished call shows as its label and the entry's text.
  auto step = [](std::string_view, std::string_view result) -> std::optional<extension::StepShown> {
    auto shown = memory_tool_result_text(result);
    // A refused call therefore has no step of this kind to show.
    if (!shown) return std::nullopt;
    return extension::StepShown{std::move(shown->first), std::move(shown->second)};
  };
  return tools::tool_family("remember", extension::OfferPlace::notes, std::move(offer),
                            remember_executor(std::move(chat), shared, runtime), std::move(step));
}

}  // namespace qv::chat
