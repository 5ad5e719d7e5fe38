#include "app/computer_use/action.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/core/built_once.h"
#include "app/core/utf8.h"
#include "app/platform/wording.h"

namespace qv::computer_use {

namespace {

constexpr std::string_view kActionNames[] = {
    "capture", "zoom",  "batch", "list_apps", "list_windows", "click",     "double_click", "triple_click", "right_click",
    "middle_click", "hover", "drag",  "scroll",    "type",         "key", "set_value",    "select",       "focus",
    "focus_app",    "wait"};
constexpr std::size_t kFirstSingle = 5;

const OrderedJson* member(const OrderedJson& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it != input.end() ? &*it : nullptr;
}

std::optional<std::string> text_of(const OrderedJson& input, const char* key) {
  const OrderedJson* v = member(input, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON integer (signed or unsigned) as a 64-bit signed value, saturated.
std::optional<std::int64_t> integer_of(const OrderedJson& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(const OrderedJson& input, const char* key) {
  const OrderedJson* v = member(input, key);
  return v != nullptr ? integer_of(*v) : std::nullopt;
}

// Saturates rather than wraps: a huge pixel value must not turn into a small negative one.
std::int32_t as_int32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

OrderedJson kept(const OrderedJson& input, const char* key) {
  const OrderedJson* v = member(input, key);
  return v != nullptr ? *v : OrderedJson();
}

OrderedJson integer_array(std::string description) {
  return OrderedJson{{"type", "array"}, {"items", {{"type", "integer"}}}, {"description", std::move(description)}};
}

OrderedJson described(const char* type, std::string description) {
  return OrderedJson{{"type", type}, {"description", std::move(description)}};
}

OrderedJson enum_of(std::span<const std::string_view> names) {
  OrderedJson list = OrderedJson::array();
  for (std::string_view name : names) list.push_back(std::string(name));
  return list;
}

}  // namespace

std::span<const std::string_view> computer_action_names() { return kActionNames; }

std::span<const std::string_view> single_action_names() {
  return std::span<const std::string_view>(kActionNames).subspan(kFirstSingle);
}

bool is_single_action(std::string_view name) {
  auto singles = single_action_names();
  return std::find(singles.begin(), singles.end(), name) != singles.end();
}

ObserveMode observe_mode_of(const OrderedJson& input) {
  const auto observe = text_of(input, "observe");
  if (!observe) return ObserveMode::automatic;
  if (*observe == "none") return ObserveMode::none;
  if (*observe == "tree") return ObserveMode::tree;
  if (*observe == "image") return ObserveMode::image;
  return ObserveMode::automatic;
}

ObserveMode observe_mode_of(const ComputerAction& action) { return action.observe; }

ComputerAction read_computer_action(const OrderedJson& input) {
  ComputerAction a;
  a.action = text_of(input, "action");
  if (auto app = text_of(input, "app")) a.app = trim(*app);
  if (auto display = integer_member(input, "display"); display && *display >= 0)
    a.display = static_cast<std::uint64_t>(*display);
  a.observe = observe_mode_of(input);
  a.find = text_of(input, "find");
  if (const OrderedJson* region = member(input, "region"); region != nullptr && region->is_array()) {
    std::vector<std::int32_t> numbers;
    for (const auto& element : *region)
      if (auto n = integer_of(element)) numbers.push_back(as_int32(*n));
    if (numbers.size() == 4) a.region = std::array<std::int32_t, 4>{numbers[0], numbers[1], numbers[2], numbers[3]};
  }
  if (const OrderedJson* steps = member(input, "steps")) {
    a.steps_given = true;
    if (steps->is_array()) {
      a.steps.emplace();
      for (const auto& step : *steps) a.steps->push_back(read_computer_action(step));
    }
  }
  a.text = text_of(input, "text");
  a.value = text_of(input, "value");
  a.keys = text_of(input, "keys");
  if (auto repeat = integer_member(input, "repeat"); repeat && *repeat > 0) a.repeat = static_cast<int>(std::min<std::int64_t>(*repeat, 50));
  if (auto button = text_of(input, "button")) {
    if (*button == "right") a.button = MouseButton::right;
    else if (*button == "middle") a.button = MouseButton::middle;
  }
  if (auto direction = text_of(input, "direction")) a.direction = *direction;
  if (auto amount = integer_member(input, "amount")) a.amount = static_cast<int>(std::clamp<std::int64_t>(*amount, 1, 30));
  const bool words = a.text && !trim(*a.text).empty();
  a.duration = words ? 10 : 1;
  if (const OrderedJson* duration = member(input, "duration"); duration != nullptr && duration->is_number())
    a.duration = std::clamp(duration->get<double>(), 0.0, 30.0);
  a.ref = kept(input, "ref");
  a.coordinate = kept(input, "coordinate");
  a.to_ref = kept(input, "to_ref");
  a.to = kept(input, "to");
  return a;
}

OrderedJson computer_action_properties() {
  OrderedJson p = OrderedJson::object();
  p["action"] = OrderedJson{{"type", "string"}, {"enum", enum_of(single_action_names())}};
  p["app"] = described("string", "focus_app: the app or window title to bring forward.");
  p["ref"] = described("string",
                       "Element ref from the latest capture, like \"e12\". Preferred over coordinate: the action lands on "
                       "that element even if it moved, and fails safely when it is gone or covered.");
  p["coordinate"] = integer_array("[x, y] in pixels of the latest capture image. Use when the element has no ref.");
  p["to_ref"] = described("string", "drag: the ref to drop on.");
  p["to"] = integer_array("drag: [x, y] to drop at.");
  p["text"] = described("string",
                        "type: the text to enter (with ref, into that field; long text is pasted). wait: words to wait "
                        "for on screen.");
  p["value"] = described("string",
                         "set_value: the field's new value, set directly and read back. select: the name of the option "
                         "to pick.");
  p["keys"] = described("string", "key: one key or a combo, e.g. 'enter', 'ctrl+s', 'shift+tab', 'pagedown', 'delete'.");
  p["repeat"] = described("integer", "key: how many times to press it (max 50).");
  p["button"] = OrderedJson{{"type", "string"}, {"enum", {"left", "right", "middle"}}};
  p["direction"] = OrderedJson{{"type", "string"}, {"enum", {"up", "down", "left", "right"}}, {"description", "scroll direction."}};
  p["amount"] = described("integer", "scroll: wheel notches (default 3).");
  p["duration"] = described("number", "wait: seconds (max 30). With text, the longest to wait for it.");
  return p;
}

static OrderedJson build_computer_tool_definition() {
  OrderedJson p = OrderedJson::object();
  p["action"] = OrderedJson{{"type", "string"},
                            {"enum", enum_of(computer_action_names())},
                            {"description", "What to do. Start with capture; act by ref; each action returns what changed."}};
  p["app"] = described("string",
                       "capture: one app or window to look at (it is brought forward), 'screen' for the whole screen, "
                       "'taskbar' for the taskbar. Omit for the front window. focus_app: the app to bring forward.");
  p["steps"] = OrderedJson{
      {"type", "array"},
      {"maxItems", 15},
      {"items", {{"type", "object"}, {"properties", computer_action_properties()}, {"required", {"action"}}}},
      {"description",
       "batch: up to 15 steps run in order, each shaped like a single action. It stops at the first step that fails; "
       "the screen is observed once at the end. Refs stay valid between steps while their elements exist."}};
  p["observe"] = OrderedJson{{"type", "string"},
                             {"enum", {"auto", "both", "tree", "image", "none"}},
                             {"description",
                              fmt::format("What an action (or capture) returns: the element tree's changes, a "
                                          "screenshot, both (auto on {}), or nothing.",
                                          platform::platform_wording().system)}};
  p["find"] = described("string", "capture: show only tree lines containing these words, searching the whole window.");
  p["region"] = integer_array("zoom: [x0, y0, x1, y1] in pixels of the latest capture, shown again at full detail.");
  p["display"] = described("integer", "capture with app='screen': which monitor (0 = primary).");
  OrderedJson singles = computer_action_properties();
  singles.erase("action");
  singles.erase("app");
  for (auto& [key, schema] : singles.items()) p[key] = schema;
  return OrderedJson{
      {"name", "computer_use"},
      {"description",
       fmt::format("See and control the user's computer. `capture` returns a screenshot and, on {}, the front windows "
                   "as text: one line per element with a ref like [e12] and its center @x,y in image pixels. Act by "
                   "`ref` rather than guessing pixels; use set_value for fields and select for lists. Every action "
                   "waits for the screen to settle and returns what changed with a fresh screenshot, so you rarely "
                   "need another capture. Put several steps in one `batch`. Requires Computer Use permission for this "
                   "companion.",
                   platform::platform_wording().system)},
      {"input_schema", {{"type", "object"}, {"properties", std::move(p)}, {"required", {"action"}}}}};
}

SharedJson computer_tool_definition() { return built_once<build_computer_tool_definition>(); }

}  // namespace qv::computer_use
