/*
 * Turns the JSON arguments of a device tool call into the wording and the ApprovalRequest put
 * before the person. Small readers pull single members out as text, coordinates or element
 * references; the summary functions choose a sentence by action name and fall back on vaguer
 * wording when a member cannot be read; the request functions wrap that sentence with a class,
 * marks and a target. An empty optional from a request function means that the call needs no
 * approval, so a branch that returns nothing lets the call go on unasked. No state is kept between
 * calls, and the pending approvals are only read.
 */
#include "app/tools/computer_actions.h"

#include <cmath>

#include <fmt/format.h>

#include "app/approvals/action.h"
#include "app/approvals/pending.h"
#include "app/bots/addresses.h"
#include "app/core/utf8.h"

namespace qv::tools {

namespace {

using approvals::ActionClass;

// Returns a pointer into `arguments`, so it is good only while that value lives unchanged. A
// member that is present but null still gives a non-null pointer, which is why callers check the
// type as well.
const OrderedJson* member(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(key));
  return it != arguments.end() ? &*it : nullptr;
}

// Accepts 3 and 3.0 alike, since a model may write either; 3.5, text and booleans give none.
std::optional<std::int64_t> whole_number(const OrderedJson& v) {
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the signed conversion below, so it
    // is refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The finite test and the bound keep the cast defined, and below 2^53, as here, a double holds
    // every whole number exactly. 120.0 passes as 120, 120.5 fails the trunc comparison.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string shortened(const OrderedJson& arguments, std::string_view key) {
  return shorten_600_chars(arg_text(arguments, key));
}

std::string element_or(const OrderedJson& arguments, std::string_view key, std::string_view fallback) {
  return describe_element_ref(arguments, key).value_or(std::string(fallback));
}

// The element reference wins when both are given, because it names the thing acted on and not just
// a point. A malformed reference falls through to the coordinate:
// {"ref":"x","coordinate":[120,45]} gives "at 120, 45".
std::optional<std::string> place_of(const OrderedJson& arguments, std::string_view ref, std::string_view coordinate) {
  if (auto element = describe_element_ref(arguments, ref)) return element;
  if (auto at = coordinate_text(arguments, coordinate)) return "at " + *at;
  return std::nullopt;
}

// Leaves marks, target and target kind at their defaults; a caller whose request needs them sets
// them on the returned value.
ApprovalRequest request(std::string tool, std::string title, std::string detail, ActionClass action_class) {
  ApprovalRequest r;
  r.tool = std::move(tool);
  r.title = std::move(title);
  r.detail = std::move(detail);
  r.action_class = action_class;
  return r;
}

std::string trimmed_text(const OrderedJson& arguments, std::string_view key) { return trim(arg_text(arguments, key)); }

// None means that the event needs no approval. Of the mouse and keyboard events just mousePressed
// and keyDown ask, so the release that follows a press does not raise a second question. A missing
// event or an unknown type still asks, in general words.
std::optional<std::string> browser_input_detail(const OrderedJson& arguments) {
  const OrderedJson* event = member(arguments, "event");
  if (event == nullptr || !event->is_object()) return "Send input to the page";
  std::string type = arg_text(*event, "type");
  std::string event_type = arg_text(*event, "eventType");
  if (type == "input_text") return "Type into the page:\n" + shortened(*event, "text");
  if (type == "input_mouse") {
    if (event_type != "mousePressed") return std::nullopt;
    const OrderedJson* x = member(*event, "x");
    const OrderedJson* y = member(*event, "y");
    // get<double>() throws on a value that is not a number, hence both type checks. The format
    // rounds for display, so 120.6 is shown as 121.
    if (x != nullptr && y != nullptr && x->is_number() && y->is_number())
      return fmt::format("Click the page at {:.0f}, {:.0f}", x->get<double>(), y->get<double>());
    return "Click the page";
  }
  if (type == "input_keyboard") {
    if (event_type != "keyDown") return std::nullopt;
    std::string text = arg_text(*event, "text");
    // A key that produces text is shown as typing; one without text, such as an arrow key, is
    // named by its `key` member below.
    if (!text.empty()) return "Type into the page:\n" + shorten_600_chars(text);
    return fmt::format("Press {} on the page", arg_text(*event, "key"));
  }
  return "Send input to the page";
}

}  // namespace

// Empty text can mean a missing member, a wrong type or a text that really is empty. Code that
// must tell these apart calls member() itself, as the scroll summary does.
std::string arg_text(const OrderedJson& arguments, std::string_view key) {
  const OrderedJson* v = member(arguments, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// [120.0, 45] gives "120, 45" and [1.5, 2] gives none. Elements after the second are ignored.
std::optional<std::string> coordinate_text(const OrderedJson& arguments, std::string_view key) {
  const OrderedJson* v = member(arguments, key);
  if (v == nullptr || !v->is_array() || v->size() < 2) return std::nullopt;
  auto x = whole_number((*v)[0]);
  auto y = whole_number((*v)[1]);
  if (!x || !y) return std::nullopt;
  return fmt::format("{}, {}", *x, *y);
}

// Both 12 and "e12" give "element e12". "12", "e", "e1x", -3 and 12.0 give none, and callers then
// use a coordinate or a general word.
std::optional<std::string> describe_element_ref(const OrderedJson& arguments, std::string_view key) {
  const OrderedJson* v = member(arguments, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return fmt::format("element e{}", v->get<std::uint64_t>());
  if (!v->is_string()) return std::nullopt;
  // A view of the string inside the JSON value, not a copy; it must not outlive `arguments`.
  std::string_view ref = v->get_ref<const std::string&>();
  if (ref.size() < 2 || ref[0] != 'e') return std::nullopt;
  for (char c : ref.substr(1))
    if (c < '0' || c > '9') return std::nullopt;
  return fmt::format("element {}", ref);
}

std::string computer_action_target(std::string_view label, const OrderedJson& arguments) {
  if (auto target = place_of(arguments, "ref", "coordinate")) return fmt::format("{} {}", label, *target);
  return std::string(label);
}

std::string browser_goal(const OrderedJson& arguments) { return trimmed_text(arguments, "goal"); }

std::string shorten_600_chars(std::string_view text) { return cut_chars_with(text, 600, "…"); }

// Works from a list of observers, so an empty or unknown action counts as acting and is held while
// an approval waits. A new action that merely observes has to be added here to escape that.
bool computer_action_acts(std::string_view action) {
  for (std::string_view observing : {"zoom", "wait", "capture", "screenshot", "list_apps", "list_windows"})
    if (action == observing) return false;
  return true;
}

// A "batch" is not among the observing actions, so it is held as a whole even when its steps would
// only look.
std::optional<std::string> pending_approval_block(std::string_view action, const approvals::Pending& pending) {
  if (pending.size() == 0 || !computer_action_acts(action)) return std::nullopt;
  // Hand-written JSON that becomes the tool result as it stands; an edit must keep the inner
  // quotes escaped.
  return "{\"error\":\"An approval is waiting for the person. Nothing was clicked or typed: input on this computer "
         "pauses until they answer it. Do not try to answer it yourself.\"}";
}

// Each branch has wording for arguments that are missing, so a badly formed call still yields a
// readable sentence for the approval.
std::string computer_action_summary(std::string_view action, const OrderedJson& arguments) {
  if (action.empty()) return "Use your computer";
  if (action == "key") {
    std::string keys = arg_text(arguments, "keys");
    if (keys.empty()) return "Press keys on your computer";
    // The count is shown from 2 up. A repeat of 3 or 3.0 adds "3 times"; 1, 0, negative,
    // fractional and non-numeric values add nothing.
    const OrderedJson* repeat = member(arguments, "repeat");
    auto times = repeat != nullptr ? whole_number(*repeat) : std::nullopt;
    if (times && *times > 1) return fmt::format("Press {} on your computer, {} times", shorten_600_chars(keys), *times);
    return fmt::format("Press {} on your computer", shorten_600_chars(keys));
  }
  if (action == "type") {
    std::string text = arg_text(arguments, "text");
    if (text.empty()) return "Type on your computer";
    if (auto element = describe_element_ref(arguments, "ref"))
      return fmt::format("Type into {}:\n{}", *element, shorten_600_chars(text));
    return "Type on your computer:\n" + shorten_600_chars(text);
  }
  if (action == "drag") {
    // Each end is resolved on its own, so a drag can start at an element and finish at a
    // coordinate. If either end is unreadable the sentence names neither.
    auto from = place_of(arguments, "ref", "coordinate");
    auto to = place_of(arguments, "to_ref", "to");
    if (!from || !to) return "Drag on the screen";
    return fmt::format("Drag from {} to {}", *from, *to);
  }
  if (action == "wait") return "Wait";
  if (action == "click") return computer_action_target("Click", arguments);
  if (action == "hover") return computer_action_target("Point", arguments);
  if (action == "focus") return computer_action_target("Focus", arguments);
  if (action == "scroll") {
    std::string direction = arg_text(arguments, "direction");
    // Tests the member and not the text, because arg_text() cannot tell an absent direction from
    // an empty one; "down" stands in for an absent or non-text direction.
    const OrderedJson* d = member(arguments, "direction");
    return computer_action_target(fmt::format("Scroll {}", d != nullptr && d->is_string() ? direction : "down"),
                                  arguments);
  }
  if (action == "select")
    return fmt::format("Pick \"{}\" in {}", shortened(arguments, "value"), element_or(arguments, "ref", "a list"));
  if (action == "capture" || action == "screenshot") return "Take a screenshot";
  if (action == "set_value") {
    // `value` takes precedence and `text` is the fallback, also when `value` is present but empty.
    std::string value = arg_text(arguments, "value");
    return fmt::format("Set {} to:\n{}", element_or(arguments, "ref", "a field"),
                       value.empty() ? shortened(arguments, "text") : shorten_600_chars(value));
  }
  if (action == "focus_app") return fmt::format("Bring {} to the front", shortened(arguments, "app"));
  if (action == "right_click") return computer_action_target("Right-click", arguments);
  if (action == "double_click") return computer_action_target("Double-click", arguments);
  if (action == "middle_click") return computer_action_target("Middle-click", arguments);
  if (action == "triple_click") return computer_action_target("Triple-click", arguments);
  // Catches every action without a sentence of its own, among them "zoom", "list_apps" and
  // "list_windows", so the person at least sees the raw name.
  return fmt::format("Use the computer: {}", action);
}

// A batch becomes a numbered list, for example "Do 2 steps on your computer:", then "1. Click
// element e3" and "2. Wait". Missing or non-list steps give a count of 0 and no lines.
ApprovalRequest computer_use_approval_request(std::string_view action, const OrderedJson& arguments) {
  std::string detail;
  if (action != "batch") {
    detail = computer_action_summary(action, arguments);
  } else {
    const OrderedJson* steps = member(arguments, "steps");
    std::string lines;
    std::size_t count = 0;
    if (steps != nullptr && steps->is_array()) {
      for (const auto& step : *steps) {
        if (count > 0) lines += '\n';
        // The count rises before it is printed, so numbering starts at 1. A step that is no object
        // or has no action is still listed, as "Use your computer".
        lines += fmt::format("{}. {}", ++count, computer_action_summary(arg_text(step, "action"), step));
      }
    }
    detail = fmt::format("Do {} steps on your computer:\n{}", count, lines);
    // Measured in characters and not bytes, so the cut does not split a UTF-8 sequence. The total
    // stands at the front of the text and survives the cut.
    if (utf8_length(detail) > 1200) detail = cut_chars(detail, 1200) + "…";
  }
  return request("computer_use", "Use your computer", std::move(detail), ActionClass::kComputer);
}

// `detail` is what the person reads and may be shortened; `typed` must be the whole input, because
// the secret check and the target work on it.
ApprovalRequest typed_input_request(std::string detail, std::string typed) {
  ApprovalRequest r = request("computer_vm", "Bot terminal", std::move(detail), ActionClass::kTerminal);
  // Has to run before `typed` is moved into the target, which leaves it unspecified.
  if (approvals::approval_secret_flag_match(typed)) r.marks.push_back(approvals::kMarkSecretFlag);
  r.target = std::move(typed);
  r.target_kind = approvals::kTargetCommand;
  return r;
}

// Typing and key presses ask whether or not a turn is running; the remaining actions ask only
// during one.
std::optional<ApprovalRequest> bot_computer_approval_request(const OrderedJson& arguments, bool turn_running) {
  std::string action = arg_text(arguments, "action");
  // Differs from computer_action_acts(): "zoom" and "screenshot" are not exempt here and ask while
  // a turn runs.
  if (action.empty() || action == "wait" || action == "capture" || action == "list_apps" || action == "list_windows")
    return std::nullopt;
  if (action == "key")
    return typed_input_request(fmt::format("Press {} on the bot's computer", shortened(arguments, "keys")),
                               arg_text(arguments, "keys"));
  if (action == "type")
    return typed_input_request("Type on the bot's computer:\n" + shortened(arguments, "text"),
                               arg_text(arguments, "text"));
  if (!turn_running) return std::nullopt;
  auto at = coordinate_text(arguments, "coordinate");
  return request("computer_vm", "Bot computer",
                 at ? fmt::format("Bot computer: {} at {}", action, *at) : fmt::format("Bot computer: {}", action),
                 ActionClass::kComputer);
}

std::optional<ApprovalRequest> bot_browser_approval_request(const OrderedJson& arguments) {
  std::string operation = trimmed_text(arguments, "operation");
  // Stays empty for operations that have no branch below and for input events that need no
  // question; both end as no request.
  std::optional<std::string> detail;
  if (operation == "act") {
    std::string target = trimmed_text(arguments, "target");
    std::string value = trimmed_text(arguments, "value");
    // The value is tested before the scroll targets, so "scroll_down" with a value still asks as a
    // fill, and without one passes unasked.
    if (!value.empty()) detail = fmt::format("Fill {} with:\n{}", target, shorten_600_chars(value));
    else if (target == "scroll_down" || target == "scroll_up") return std::nullopt;
    else detail = "Click " + target;
  } else if (operation == "fill") {
    detail = fmt::format("Type into {}:\n{}", trimmed_text(arguments, "selector"),
                         shorten_600_chars(trimmed_text(arguments, "value")));
  } else if (operation == "click") {
    detail = "Click " + trimmed_text(arguments, "selector");
  } else if (operation == "input") {
    detail = browser_input_detail(arguments);
  } else if (operation == "decide") {
    const OrderedJson* execute = member(arguments, "execute");
    // A JSON comparison, so the member has to be the boolean true for a request to be built.
    if (execute == nullptr || *execute != true) return std::nullopt;
    detail = "Take the next step the decision model picks, toward:\n" + shorten_600_chars(browser_goal(arguments));
  } else if (operation == "evaluate") {
    detail = "Run JavaScript on the page:\n" + shorten_600_chars(trimmed_text(arguments, "expression"));
  }
  if (!detail) return std::nullopt;
  return request("computer_browser", "Bot browser", std::move(*detail), ActionClass::kComputer);
}

// Takes tool, title, detail and class from describe_tool_call(), so this wording changes with that
// function. Of the consequences it reports, just the irreversible one becomes a mark.
ApprovalRequest bot_terminal_approval_request(const OrderedJson& arguments) {
  const approvals::ApprovalAction described = approvals::describe_tool_call("computer_terminal", arguments);
  ApprovalRequest r = request(described.tool, described.display, described.detail,
                              static_cast<ActionClass>(described.action_class));
  for (approvals::Consequence c : described.consequences)
    if (c == approvals::Consequence::irreversible) r.marks.push_back(approvals::kMarkIrreversible);
  r.target = described.target;
  r.target_kind = approvals::kTargetCommand;
  return r;
}

// Install, shell and open_url can ask; other actions, or an action that is not text, return none.
std::optional<ApprovalRequest> bot_phone_approval_request(const OrderedJson& arguments) {
  const OrderedJson* action = member(arguments, "action");
  if (action == nullptr || !action->is_string()) return std::nullopt;
  const std::string& a = action->get_ref<const std::string&>();
  if (a == "install") {
    std::string path = arg_text(arguments, "path");
    ApprovalRequest r = request("phone_install", "Install an app on the bot's phone", path, ActionClass::kComputer);
    r.target = path;
    r.target_kind = approvals::kTargetPath;
    return r;
  }
  if (a == "shell") {
    // The bot terminal's own request for the command, under the phone's title.
    ApprovalRequest r = bot_terminal_approval_request(arguments);
    // Only the title changes: the tool name, target, class and marks stay those of the terminal
    // request.
    r.title = "Bot phone shell";
    return r;
  }
  if (a == "open_url") {
    auto link = bots::check_phone_url(arg_text(arguments, "url"));
    if (!link) return std::nullopt;
    // is_public_ip() is consulted only once the host is known to be an IP address, so an ordinary
    // host name is not taken for a private address. A public host leaves here without a request.
    bool local = bots::is_local_host_name(link->host) ||
                 (bots::is_ip_address(link->host) && !bots::is_public_ip(link->host));
    if (!local) return std::nullopt;
    ApprovalRequest r = request(
        "phone_open_url", "Open a local address on the bot's phone",
        fmt::format("The bot wants its phone to open {}, an address on this computer or your local network.", link->url),
        ActionClass::kSecurity);
    r.marks.push_back(approvals::kMarkLocalAddress);
    r.target = link->url;
    r.target_kind = approvals::kTargetAddress;
    return r;
  }
  return std::nullopt;
}

}  // namespace qv::tools
