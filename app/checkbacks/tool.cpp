/*
 * Implements the `check_back` tool: it describes the tool to the model, checks the arguments and
 * carries out set, list and cancel on the watch table. A call enters through the family's execute,
 * which runs check_back_tool off the coroutine; that opens a connection, reads the clock once and
 * picks the action. Each action returns a Result, and a failure becomes a JSON object with
 * `error`, so the model gets text either way. Success is recognized later by the keys `set` and
 * `cancelled`, both for the change event and for the step shown in the chat. The looks themselves
 * are not run here.
 */
#include "app/checkbacks/tool.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/async/blocking.h"
#include "app/checkbacks/record.h"
#include "app/checkbacks/sources.h"
#include "app/checkbacks/step_summary.h"
#include "app/core/built_once.h"
#include "app/core/clock.h"
#include "app/core/code_points.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/routines/store.h"
#include "app/shared_memory/redaction.h"

namespace qv::checkbacks {
namespace {

constexpr std::int64_t kMinute = 60'000;
// Delays from 4.5 minutes up are accepted and then raised to the 5-minute floor below, so a time
// computed as "in five minutes" still passes when some seconds went by before the call arrived.
constexpr std::int64_t kLeastDelayMs = 270'000;
constexpr std::int64_t kFirstLookFloorMs = 300'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kWeekMs = 604'800'000;
// The spacing of later looks for an event watch that names none, since it has no first delay to
// copy.
constexpr std::int64_t kEventSpacingMs = 1'800'000;
// The same four names stand in the tool schema's enum, and next_look_sentence picks its wording by
// them; a new kind needs all three places.
constexpr std::string_view kEventKinds[] = {"app_item", "agent_stopped", "task_finished", "limit_reset"};

OrderedJson described(std::string_view type, std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

OrderedJson error_json(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return o;
}

// Gives null for a missing key and also for a value that is no object, so callers can probe nested
// arguments without testing first. The pointer refers into `o` and is good only while `o` lives
// unchanged.
const OrderedJson* member(const OrderedJson& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string trimmed_string(const OrderedJson* v) { return v != nullptr && v->is_string() ? trim(v->get<std::string>()) : std::string(); }

// Removes control characters but keeps line feeds, so CRLF becomes LF and a later first_line still
// finds its break. Working on bytes is enough: in valid UTF-8 the byte C2 occurs only as a lead
// byte, and C2 A0, the no-break space, is kept.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) continue;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The limit of 40 counts bytes, not characters, and is tested first, which also keeps the cast to
// a 32-bit length exact. U8_NEXT moves `i` on and gives a negative value for malformed UTF-8,
// which rejects the segment.
bool path_segment_ok(std::string_view seg) {
  if (seg.size() > 40) return false;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(seg.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(seg.data()), i, n, c);
    if (c < 0) return false;
    if (u_isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == ' ') continue;
    return false;
  }
  return true;
}

// A word counts as a path when, with quotes and punctuation stripped from its ends, it has at
// least three non-empty segments that all pass path_segment_ok. "org/repo/runs" has three and
// counts; "and/or" has two and does not. A `?` or `=` inside a segment disqualifies the whole
// word, so it stays in the text that is examined.
bool path_like(std::string_view word) {
  constexpr std::string_view kEdge = "\"'(),.;`";
  while (!word.empty() && kEdge.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kEdge.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    // The index runs one past the end so that the last segment is closed as well. Empty segments,
    // as between the slashes of "//", are not stored.
    if (i == word.size() || word[i] == '/' || word[i] == '\\') {
      if (i > start) segments.push_back(word.substr(start, i - start));
      start = i + 1;
    }
  }
  if (segments.size() < 3) return false;
  for (auto seg : segments)
    if (!path_segment_ok(seg)) return false;
  return true;
}

// Words part at any Unicode white space, a no-break space as much as a plain one.
std::string without_paths(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto space_at = [&text](std::size_t at) { return is_unicode_space(code_point_at(text, at).value); };
  // Moves on by at least one byte even if the reported size is 0, or the loops below could stand
  // still.
  auto step = [&text](std::size_t at) { return at + std::max<std::size_t>(code_point_at(text, at).size, 1); };
  while (i < text.size()) {
    while (i < text.size() && space_at(i)) i = step(i);
    const std::size_t start = i;
    while (i < text.size() && !space_at(i)) i = step(i);
    if (i == start) break;
    std::string_view word = text.substr(start, i - start);
    // A dropped word leaves no gap: "watch org/repo/runs now" becomes "watch now". Only the secret
    // check sees this shortened copy; the text that is stored keeps its paths.
    if (path_like(word)) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Converting a double outside the target range to an integer is undefined behaviour, so the range
// is tested before the cast. The bound is 2^63 itself, because the largest int64 has no exact
// double.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string first_line(std::string_view text, std::size_t max_chars) {
  return cut_chars(text.substr(0, text.find('\n')), max_chars);
}

// Validates everything before the single write, so a refused call leaves no row behind. The tests
// that need only the arguments come first, and the one that asks about a connected app comes last
// before the insert.
Result<OrderedJson> set_action(const ToolServices& s, Db& db, std::string_view companion_id,
                               std::string_view conversation_id, std::string_view call_id, const OrderedJson& args,
                               std::int64_t now) {
  if (trim(conversation_id).empty()) return fail("A check-back needs a conversation to report to.");
  ASSIGN_OR_RETURN(auto about, clean_watch_text(member(args, "about"), 1'000, kAboutLabel));
  ASSIGN_OR_RETURN(auto done_when, clean_watch_text(member(args, "done_when"), 500, kDoneWhenLabel));
  const auto in_minutes = minutes_arg_ms(member(args, "in_minutes"));
  ASSIGN_OR_RETURN(auto at, time_arg_ms(member(args, "at"), "`at`"));
  const OrderedJson* on = member(args, "on");
  const bool has_on = on != nullptr && !on->is_null();
  // An argument of the wrong type counts as absent here: `in_minutes` given as "10" in quotes is
  // no number, so alone it leads to this refusal. A null `on` is absent as well.
  if (static_cast<int>(in_minutes.has_value()) + static_cast<int>(at.has_value()) + static_cast<int>(has_on) != 1)
    return fail("Give exactly one of `in_minutes`, `at` or `on`.");
  NewCheckBack w;
  std::optional<std::int64_t> first_delay;
  if (!has_on) {
    // An oversized minute count arrives saturated, so it fails one of the two range tests below
    // instead of wrapping into a plausible delay.
    const std::int64_t delay = in_minutes ? *in_minutes : *at - now;
    if (delay < kLeastDelayMs) return fail("Look again in 5 minutes or more.");
    if (delay > kDayMs) return fail("Look again within 24 hours; for longer, set a routine.");
    // With in_minutes 4.6 the delay is 276'000, which passes the test above and is raised to
    // 300'000. first_delay is taken after the raise, so the default spacing matches the real first
    // wait.
    w.next_at = now + std::max(delay, kFirstLookFloorMs);
    first_delay = *w.next_at - now;
  } else {
    // If `on` is not an object, the kind comes out empty and is refused just below, so the later
    // steps can rely on an object.
    const std::string kind = trimmed_string(member(*on, "kind"));
    bool known = false;
    for (auto k : kEventKinds) known = known || k == kind;
    if (!known) return fail(fmt::format("`on.kind` must be one of: {}.", fmt::join(kEventKinds, ", ")));
    if (kind == "app_item" &&
        (trimmed_string(member(*on, "connector")).empty() || trimmed_string(member(*on, "operation")).empty()))
      return fail("`on.kind: app_item` needs the connector and the read operation to watch.");
    w.wake.kind = CheckBackWake::Kind::event;
    w.wake.event = kind;
    // The remaining members of `on` are kept as they came, unknown ones included. `kind` is left
    // out because it is already held as the event name, and the stored wake uses `kind` for
    // something else.
    w.wake.detail = OrderedJson::object();
    if (on->is_object())
      for (auto it = on->begin(); it != on->end(); ++it)
        if (it.key() != "kind") w.wake.detail[it.key()] = it.value();
  }
  const auto every = minutes_arg_ms(member(args, "every_minutes"));
  // Falls back from the argument to the first delay and then to the event spacing, and keeps the
  // result between 5 minutes and a day. in_minutes 20 alone gives 1'200'000; every_minutes 1 is
  // raised to 300'000.
  w.every_ms = std::clamp<std::int64_t>(every ? *every : first_delay.value_or(kEventSpacingMs), 300'000, kDayMs);
  ASSIGN_OR_RETURN(auto until, time_arg_ms(member(args, "until"), "`until`"));
  if (until) {
    if (*until <= now) return fail("`until` must be in the future.");
    // A later end is shortened without an error: `until` ten days ahead is stored as now plus
    // seven days. A past one is refused, since the watch would be over at once.
    w.until_at = std::min(*until, now + kWeekMs);
  } else {
    w.until_at = now + kDayMs;
  }
  // Equality is allowed on purpose of the defaults: in_minutes 1440 without `until` puts both
  // times at now plus 86'400'000. An event watch has no first time and skips the test.
  if (w.next_at && *w.next_at > w.until_at) return fail("The first check would come after `until`.");
  w.max_checks = 12;
  if (const OrderedJson* m = member(args, "max_checks"); m != nullptr) {
    // Only integers are used, so 7.5 or a string leaves the default of 12. The unsigned test keeps
    // the int64 conversion in range. After that 0 becomes 1 and 100 becomes 48.
    if (m->is_number_integer() && !(m->is_number_unsigned() &&
                                    m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      w.max_checks = std::clamp<std::int64_t>(m->get<std::int64_t>(), 1, 48);
  }
  if (w.wake.is_event() && w.wake.event == "app_item") {
    const OrderedJson* input = member(*on, "input");
    const OrderedJson input_value = input != nullptr ? *input : OrderedJson(nullptr);
    const std::string connector = trimmed_string(member(*on, "connector"));
    const std::string operation = trimmed_string(member(*on, "operation"));
    // The service's own check is used when one was supplied, otherwise the built-in one. It gets
    // the trimmed names, while the stored detail keeps them as given.
    auto checked = s.sources ? s.sources->check(companion_id, connector, operation, input_value)
                             : check_poll_source(companion_id, connector, operation, input_value);
    if (!checked) return std::move(checked).error();
  }
  w.about = std::move(about);
  w.done_when = std::move(done_when);
  // The limits on open watches are enforced inside this call, so it can still refuse arguments
  // that passed all the tests above.
  ASSIGN_OR_RETURN(auto created, create_check_back(db, companion_id, conversation_id, call_id, w, now));
  OrderedJson out = OrderedJson::object();
  out["set"] = check_back_view(created, now);
  out["text"] = next_look_sentence(created, now);
  return out;
}

Result<OrderedJson> list_action(Db& db, std::string_view companion_id, std::int64_t now) {
  ASSIGN_OR_RETURN(auto open, list_open_check_backs(db, companion_id));
  OrderedJson list = OrderedJson::array();
  for (const CheckBack& c : open) list.push_back(check_back_view(c, now));
  OrderedJson out = OrderedJson::object();
  out["checkBacks"] = std::move(list);
  return out;
}

Result<OrderedJson> cancel_action(Db& db, std::string_view companion_id, const OrderedJson& args, std::int64_t now) {
  const std::string id = trimmed_string(member(args, "id"));
  ASSIGN_OR_RETURN(auto loaded, load_check_back(db, id));
  // A watch of another companion gets the same answer as an unknown id, so the reply does not
  // reveal that it exists.
  if (!loaded || loaded->companion_id != companion_id)
    return fail("No check-back of yours has that id. `list` shows them.");
  ASSIGN_OR_RETURN(auto changed, cancel_check_back(db, companion_id, id, now));
  if (!changed) return fail(fmt::format("That check-back already ended ({}).", loaded->state));
  OrderedJson out = OrderedJson::object();
  out["cancelled"] = id;
  // check_back_step_summary finds the subject behind the first " — " of this sentence; changing
  // the separator here breaks the summary of a cancel.
  out["text"] = fmt::format("Stopped watching — {}", cut_chars(loaded->about, 120));
  return out;
}

}  // namespace

// The limits quoted in these descriptions (5 to 1440 minutes, 12 and 48 checks, 24 hours, 7 days)
// are plain text. set_action enforces its own constants, so a changed limit must be edited in both
// places.
static OrderedJson build_check_back_tool_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  action["enum"] = OrderedJson::array({"set", "list", "cancel"});
  p["action"] = std::move(action);
  p["about"] = described("string",
                         "What to look at, self-contained: ids, URLs, names, the repo or app. The check will not see this "
                         "conversation.");
  p["done_when"] =
      described("string", "The condition that ends the watch, e.g. 'the deployment is READY or ERROR'.");
  p["in_minutes"] = described(
      "number", "First check after this many minutes (5 to 1440). Give exactly one of in_minutes, at or on.");
  p["at"] = described("string", "First check at this RFC3339 date-time with a timezone offset.");
  OrderedJson on_props = OrderedJson::object();
  OrderedJson kind = OrderedJson::object();
  kind["type"] = "string";
  kind["enum"] = OrderedJson::array({"app_item", "agent_stopped", "task_finished", "limit_reset"});
  on_props["kind"] = std::move(kind);
  on_props["connector"] = described("string", "app_item: the connected app's id.");
  on_props["operation"] = described("string", "app_item: a read operation that runs without asking.");
  on_props["input"] = described("object", "app_item: the operation's input.");
  on_props["project"] = described(
      "string", "agent_stopped: only an agent working in a folder containing this text. Omit for any agent.");
  on_props["task"] = described("string", "task_finished: only this background task id. Omit for any of your tasks.");
  OrderedJson window = OrderedJson::object();
  window["type"] = "string";
  window["enum"] = OrderedJson::array({"5h", "7d"});
  window["description"] = "limit_reset: which window. Omit for either.";
  on_props["window"] = std::move(window);
  OrderedJson on = described(
      "object",
      "First check when an event happens instead of a clock: app_item (a new item from a read-only connector "
      "operation; give connector and operation), agent_stopped (a coding agent session stopped), task_finished (a "
      "background task ended), limit_reset (the AI subscription limit reset).");
  on["properties"] = std::move(on_props);
  on["required"] = OrderedJson::array({"kind"});
  p["on"] = std::move(on);
  p["every_minutes"] = described(
      "number", "Minutes between later checks after a 'not yet'; grows by half each time. Defaults to the first wait.");
  p["until"] = described("string", "RFC3339 time the watch ends at the latest. Default 24 hours, at most 7 days.");
  p["max_checks"] = described("integer", "Most checks before giving up. Default 12, at most 48.");
  p["id"] = described("string", "For cancel: the check-back id from set or list.");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(p);
  // Only `action` is required by the schema, because the other arguments depend on it. set_action
  // and cancel_action do the rest of the checking and answer with a sentence the model can act on.
  schema["required"] = OrderedJson::array({"action"});
  OrderedJson t = OrderedJson::object();
  t["name"] = "check_back";
  t["description"] =
      "Set yourself a check-back: look at something again later, by yourself, until it is done. Use it when your own "
      "work is waiting on something outside you (a deploy, a CI run, a reply, a long job) or when the person asks you "
      "to check again later. Do not use it for standing or recurring work (that is a routine), for something the "
      "person will watch finish on screen, or for a decision needed now. Each check runs later in the background with "
      "`about`, `done_when` and what the last check saw; it only looks and reports. The person sees one line in this "
      "chat with Cancel. `list` shows your open check-backs; `cancel` ends one by id.";
  t["input_schema"] = std::move(schema);
  return t;
}

SharedJson check_back_tool_definition() { return built_once<build_check_back_tool_definition>(); }

// The order matters: controls go before the trim, so text made only of them counts as empty, and
// the length is measured on what will be stored. Exactly max_chars characters still pass. A
// missing or non-string argument is handled as empty text.
Result<std::string> clean_watch_text(const OrderedJson* argument, std::size_t max_chars, std::string_view label) {
  const std::string raw = argument != nullptr && argument->is_string() ? argument->get<std::string>() : std::string();
  const std::string text = trim(without_controls(raw));
  if (text.empty()) return fail(fmt::format("Say {}.", label));
  if (utf8_length(text) > max_chars) return fail(fmt::format("Keep {} under {} characters.", label, max_chars));
  // A path names the thing to look at; its long ids and names are no credentials.
  if (shared_memory::must_not_remember(without_paths(text))) return fail(std::string(kSecretRefusal));
  return text;
}

// Gives nothing for a missing or non-numeric argument, and otherwise milliseconds that saturate
// instead of overflowing. Fractions are rounded after the multiplication, so 4.5 gives 270'000.
std::optional<std::int64_t> minutes_arg_ms(const OrderedJson* argument) {
  if (argument == nullptr || !argument->is_number()) return std::nullopt;
  if (argument->is_number_float()) return saturate(std::round(argument->get<double>() * static_cast<double>(kMinute)));
  if (argument->is_number_unsigned()) {
    const auto u = argument->get<std::uint64_t>();
    // Dividing the limit avoids the overflow that multiplying first would cause: up to
    // 153'722'867'280'912 minutes still fit, and one more saturates.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMinute))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u) * kMinute;
  }
  const auto v = argument->get<std::int64_t>();
  if (v > std::numeric_limits<std::int64_t>::max() / kMinute) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min() / kMinute) return std::numeric_limits<std::int64_t>::min();
  return v * kMinute;
}

// Keeps three outcomes apart: no string means the argument was not given, a readable one gives its
// time, and an unreadable one is an error, so a mistyped time never silently turns into a default.
Result<std::optional<std::int64_t>> time_arg_ms(const OrderedJson* argument, std::string_view label) {
  if (argument == nullptr || !argument->is_string()) return std::optional<std::int64_t>();
  auto parsed = rfc3339_unix_ms(argument->get<std::string>());
  if (!parsed)
    return fail(fmt::format("Give {} as a date-time with a timezone, like 2026-11-09T14:20:00-03:00.", label));
  return parsed;
}

// The model's view of a watch, with times as short local text instead of milliseconds and without
// the companion, conversation and call ids. check_back_step_summary reads `about`, `nextCheck` and
// `wake` from it by name.
OrderedJson check_back_view(const CheckBack& c, std::int64_t now) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["about"] = c.about;
  o["doneWhen"] = c.done_when;
  o["wake"] = wake_json(c.wake);
  o["nextCheck"] = c.next_at ? OrderedJson(format_look_time(*c.next_at, now)) : OrderedJson(nullptr);
  o["until"] = format_look_time(c.until_at, now);
  o["checks"] = c.checks;
  o["maxChecks"] = c.max_checks;
  o["lastReport"] = c.last_report;
  o["state"] = c.state;
  return o;
}

std::string next_look_sentence(const CheckBack& c, std::int64_t now) {
  std::string when;
  if (!c.wake.is_event()) when = c.next_at ? fmt::format("at {}", format_look_time(*c.next_at, now)) : "soon";
  else if (c.wake.event == "agent_stopped") when = "when the coding agent stops";
  else if (c.wake.event == "task_finished") when = "when the background task ends";
  else if (c.wake.event == "app_item") when = "when something new shows up";
  else when = "when the AI limit resets";
  return fmt::format("I'll look again {} — {}", when, first_line(c.about, 120));
}

std::string check_back_tool(const ToolServices& s, std::string_view companion_id, std::string_view conversation_id,
                            std::string_view call_id, const OrderedJson& args) {
  // Read once and passed down, so the delay, the end time and the creation time are all measured
  // from the same moment.
  const auto now = static_cast<std::int64_t>(s.time->unix_ms());
  auto db = s.store->open();
  if (!db) return error_json(db.error().message).dump();
  const std::string action = member(args, "action") != nullptr && member(args, "action")->is_string()
                                 ? member(args, "action")->get<std::string>()
                                 : std::string();
  // Starts out as the refusal, so a missing, non-string or unknown action needs no branch of its
  // own.
  Result<OrderedJson> out = fail("`action` must be set, list or cancel.");
  if (action == "set") out = set_action(s, *db, companion_id, conversation_id, call_id, args, now);
  else if (action == "list") out = list_action(*db, companion_id, now);
  else if (action == "cancel") out = cancel_action(*db, companion_id, args, now);
  if (!out) return error_json(out.error().message).dump();
  return out->dump();
}

namespace {

// Connects the tool to the turn: offers it, runs it and shortens its stored step. It keeps no
// state between calls beyond the services and the switch handed over at construction.
class CheckBackFamily final : public extension::ToolFamily {
 public:
  CheckBackFamily(ToolServices services, std::function<bool()> on) : services_(std::move(services)), on_(std::move(on)) {}

  std::string_view name() const override { return "check_back"; }
  extension::OfferPlace place() const override { return extension::OfferPlace::lasting; }

  void offer(tools::ToolList& list, const extension::TurnOffer& turn) const override {
    // The switch is asked at each offer, so a changed setting counts from the next one. An empty
    // function means off and is tested first, because calling it would throw.
    if (turn.private_turn || !turn.chat_or_voice() || !on_ || !on_()) return;
    // Any entry already holding this name goes first, so the list does not carry the tool twice.
    list.remove_named("check_back");
    list.add(check_back_tool_definition(), extension::own_turn_traits(), this);
  }

  Task<tools::ToolResult> execute(const tools::ToolCallInput& call) const override {
    const std::string companion = call.context != nullptr ? call.context->companion_id : std::string();
    // The lambda holds references to a local and to the call. The local lives in the coroutine
    // frame across the await, but the caller must keep `call` alive until the task ends.
    auto run = [this, &companion, &call] {
      return check_back_tool(services_, companion, call.conversation_id, call.call_id, call.arguments);
    };
    std::string text = co_await run_blocking_on(services_.runtime, std::move(run));
    const OrderedJson parsed = parse_ordered_json_or_discarded(text);
    // The answer text itself tells whether the table changed: a list has neither key and a refusal
    // holds only `error`. The event goes out after the work is done, so a window that reads the
    // table again finds the new state.
    const bool changed = parsed.is_object() && (parsed.contains("set") || parsed.contains("cancelled"));
    if (changed && call.context != nullptr && call.context->events != nullptr)
      emit_check_backs_changed(*call.context->events, companion);
    co_return tools::ToolResult{std::move(text), std::nullopt};
  }

  std::optional<extension::StepShown> step_shown(std::string_view, std::string_view result) const override {
    auto summary = check_back_step_summary(result);
    // Lists and refusals have no summary, so no shortened step is supplied for them.
    if (!summary) return std::nullopt;
    return extension::StepShown{std::nullopt, std::move(*summary)};
  }

 private:
  ToolServices services_;
  std::function<bool()> on_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> check_back_tool_family(ToolServices services, std::function<bool()> on) {
  return std::make_unique<CheckBackFamily>(std::move(services), std::move(on));
}

}  // namespace qv::checkbacks
