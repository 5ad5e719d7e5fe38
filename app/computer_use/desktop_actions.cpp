/*
 * Runs the steps of one desktop call and reports what they did and, if asked, how the screen looks
 * afterwards. `perform_desktop_action` records the target, plan and fingerprint, then sends the
 * steps one by one to `run_step`, which picks the handler by the action's name. A handler gives
 * back a sentence for the report or an error, and the first error ends the run. `observe` then
 * lets the screen settle, plans the capture again and compares the element list with the one kept
 * in the slots. The slots carry target, geometry and element list to the next call.
 */
#include "app/computer_use/desktop_actions.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "app/computer_use/element_actions.h"
#include "app/computer_use/element_ref.h"
#include "app/computer_use/input.h"
#include "app/computer_use/targets.h"
#include "app/computer_use/windows.h"
#include "app/core/utf8.h"
#include "app/core/text.h"
#include "app/platform/wording.h"

namespace qv::computer_use {

namespace {

using namespace std::chrono_literals;

constexpr auto kBetweenStepsLimit = 1200ms;
constexpr auto kBetweenStepsWithoutPlan = 250ms;
constexpr auto kAfterUnobserved = 100ms;
constexpr auto kHover = 600ms;
constexpr auto kDragMove = 15ms;
constexpr auto kBeforeDrop = 40ms;
constexpr auto kBeforeWheel = 30ms;
// Doubles as the pause between looks for words and as the longest slice of a plain wait, so
// raising it also delays the moment a stop is noticed.
constexpr auto kBetweenLooks = 400ms;
constexpr auto kSettleAfter = 2500ms;
constexpr auto kSettleAfterSlow = 4000ms;
constexpr auto kFocusAfterClick = 1000ms;
constexpr auto kBetweenFocusLooks = 20ms;

using Outcome = Result<std::string>;

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx: "é" is the
// bytes C3 A9 and counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Cuts at the first byte of character number `most` + 1, so a multi-byte character is kept or
// dropped whole. With `most` = 2, "aéb" is cut at index 3 and gives "aé".
std::string cut_chars(const std::string& text, std::size_t most) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == most) return text.substr(0, i);
      ++n;
    }
  }
  return text;
}

std::string shortest(double seconds) { return fmt::format("{}", seconds); }

std::optional<std::string> failure_of(const ActionTarget& t) {
  if (auto* f = std::get_if<TargetFailure>(&t)) return f->sentence;
  return std::nullopt;
}

Outcome click(const Desk& desk, const ComputerAction& step, const std::string& action) {
  MouseButton button = step.button;
  if (action == "right_click") button = MouseButton::right;
  if (action == "middle_click") button = step.button == MouseButton::right ? MouseButton::right : MouseButton::middle;
  const int count = action == "double_click" ? 2 : action == "triple_click" ? 3 : 1;
  // The plain left click alone lets the resolver use its fallback. A `TargetHandled` answer means
  // the step is done, so its sentence is returned before any pointer event is sent.
  const bool fallback = action == "click" && button == MouseButton::left;
  ActionTarget target = resolve_action_target(desk, step.ref, step.coordinate, "coordinate", fallback);
  if (std::holds_alternative<TargetNone>(target)) return Error("click needs a ref or a coordinate");
  if (auto* h = std::get_if<TargetHandled>(&target)) return h->sentence;
  if (auto f = failure_of(target)) return Error(*f);
  const auto& p = std::get<TargetPoint>(target);
  if (auto done = click_at(desk.services.input, p.point, button, count, desk.settle_wait()); !done) return done.error();
  std::string name = action;
  std::replace(name.begin(), name.end(), '_', '-');
  return fmt::format("{} {}", name, p.description);
}

Outcome hover(const Desk& desk, const ComputerAction& step) {
  ActionTarget target = resolve_action_target(desk, step.ref, step.coordinate, "coordinate", false);
  if (std::holds_alternative<TargetNone>(target)) return Error("hover needs a ref or a coordinate");
  if (auto* h = std::get_if<TargetHandled>(&target)) return h->sentence;
  if (auto f = failure_of(target)) return Error(*f);
  const auto& p = std::get<TargetPoint>(target);
  auto sim = desk.services.input();
  if (!sim) return sim.error();
  if (auto done = (*sim)->move_pointer(p.point.x, p.point.y); !done) return done.error();
  desk.clock().wait(kHover);
  return fmt::format("hovered {}", p.description);
}

Outcome drag(const Desk& desk, const ComputerAction& step) {
  ActionTarget from = resolve_action_target(desk, step.ref, step.coordinate, "coordinate", false);
  ActionTarget to = resolve_action_target(desk, step.to_ref, step.to, "to", false);
  // What is missing is named before what would not resolve.
  const auto unnamed = [](const ActionTarget& t) {
    // A `TargetHandled` has no point to press or drop at, so it counts as not named.
    return std::holds_alternative<TargetNone>(t) || std::holds_alternative<TargetHandled>(t);
  };
  if (unnamed(from)) return Error("drag needs where to start: a ref or a coordinate");
  if (unnamed(to)) return Error("drag needs where to drop: to_ref or to");
  if (auto f = failure_of(from)) return Error(*f);
  if (auto f = failure_of(to)) return Error(*f);
  const auto& a = std::get<TargetPoint>(from);
  const auto& b = std::get<TargetPoint>(to);
  auto sim = desk.services.input();
  if (!sim) return sim.error();
  if (auto done = (*sim)->move_pointer(a.point.x, a.point.y); !done) return done.error();
  if (auto done = (*sim)->set_button(platform::PointerButton::left, true); !done) return done.error();
  // Ten small moves show the windows a path instead of one jump. From x = 100 to 205 the first
  // gives 100 + 105 * 1 / 10 = 110 and the tenth exactly 205, because multiplying comes before
  // dividing. The difference is taken in 64 bits, as that of two distant 32-bit coordinates could
  // overflow.
  for (int i = 1; i <= 10; ++i) {
    desk.clock().wait(kDragMove);
    const auto x = static_cast<std::int32_t>(a.point.x + (std::int64_t{b.point.x} - a.point.x) * i / 10);
    const auto y = static_cast<std::int32_t>(a.point.y + (std::int64_t{b.point.y} - a.point.y) * i / 10);
    if (auto done = (*sim)->move_pointer(x, y); !done) return done.error();
  }
  desk.clock().wait(kBeforeDrop);
  if (auto done = (*sim)->set_button(platform::PointerButton::left, false); !done) return done.error();
  return fmt::format("dragged from {} to {}", a.description, b.description);
}

Outcome scroll(const Desk& desk, const ComputerAction& step) {
  ActionTarget target = resolve_action_target(desk, step.ref, step.coordinate, "coordinate", false);
  // A covered element does not end the step: the wheel is turned in the middle of the latest
  // capture instead, as when no target is named. The check reads the failure's wording, so
  // rewording it in the resolver would turn this case into an error.
  if (auto f = failure_of(target); f && f->find("covered by") == std::string::npos) return Error(*f);
  ScreenPoint at;
  std::string description;
  if (auto* p = std::get_if<TargetPoint>(&target)) {
    at = p->point;
    description = p->description;
  } else {
    const auto latest = desk.slots().latest_capture();
    if (!latest) return Error("scroll needs a ref or a coordinate (or a capture first)");
    at = map_image_point(latest, static_cast<std::int32_t>(latest->image_width / 2),
                         static_cast<std::int32_t>(latest->image_height / 2));
    description = "in the middle of the view";
  }
  const bool horizontal = step.direction == "right" || step.direction == "left";
  // Up and left are negative: 3 up is sent as -3 and 3 right as 3. The report keeps the amount as
  // given.
  const int notches = step.direction == "up" || step.direction == "left" ? -step.amount : step.amount;
  auto sim = desk.services.input();
  if (!sim) return sim.error();
  if (auto done = (*sim)->move_pointer(at.x, at.y); !done) return done.error();
  desk.clock().wait(kBeforeWheel);
  if (auto done = (*sim)->wheel(horizontal, notches); !done) return done.error();
  return fmt::format("scrolled {} {} {}", step.direction, step.amount, description);
}

// How the keys reach what the step types into: the element of its ref when it is a
// terminal's screen, else the window with the keyboard focus.
struct KeysTarget {
  bool terminal = false;
  std::optional<std::string_view> paste_keys;  // none: typed
};

// Ask this after the click that moves the focus, because the second lookup goes by the window in
// front at that moment. A ref to a terminal's screen settles it at once and asks for typing. Other
// refs fall through to the window in front, and if that is not in the list, the paste keys for an
// empty name are used.
KeysTarget keys_target(const Desk& desk, const ComputerAction& step) {
  if (const auto n = parse_element_ref(step.ref))
    if (const auto info = uia_resolve_ref(desk.elements(), *n); info && info->terminal) return {true, std::nullopt};
  if (const auto focused = desk.desktop.foreground_window())
    for (const auto& w : desk.desktop.list_desktop_windows())
      if (w.handle == *focused) return {platform::is_terminal_window(w), platform::paste_keys_for(w)};
  return {false, platform::paste_keys_for("")};
}

// A window manager that focuses on click holds the pointer until it lets the click through,
// while keys go straight to the window: text sent before the clicked field has the focus lands
// in the field that had it. A field that never reports the focus is typed into after the bound.
void wait_for_clicked_focus(const Desk& desk, const ComputerAction& step) {
  const auto n = parse_element_ref(step.ref);
  if (!n) return;
  const auto start = desk.clock().steady();
  for (;;) {
    const auto info = uia_resolve_ref(desk.elements(), *n);
    // A window, or an element that no longer resolves, gives no focus to wait for, so the wait
    // ends at once. Otherwise the element is asked again after 20 ms, about 50 times at most.
    if (!info || info->is_window || info->focused || desk.clock().steady() - start >= kFocusAfterClick) return;
    desk.clock().wait(kBetweenFocusLooks);
  }
}

Outcome type(const Desk& desk, const ComputerAction& step) {
  if (!step.text) return Error("type needs text");
  if (auto n = parse_element_ref(step.ref)) {
    auto info = uia_resolve_ref(desk.elements(), *n);
    // Checked before the click, so a refused step leaves the focus and the field as they were.
    if (info && info->password)
      return Error(fmt::format(
          "e{} is a password field: the person types passwords themselves. Ask them, or use sign-in", *n));
  }
  auto clicked = click_target_first(desk, step);
  if (!clicked) return clicked.error();
  wait_for_clicked_focus(desk, step);
  auto verb = enter_text(desk.services.input, desk.clipboard(), *step.text, keys_target(desk, step).paste_keys,
                         desk.settle_wait(), desk.stop_check());
  if (!verb) return verb.error();
  const std::string typed = fmt::format("{} {} characters", *verb, char_count(*step.text));
  if (!*clicked) return typed;
  switch ((*clicked)->kind) {
    case FirstClick::Kind::element: return fmt::format("{} into {}", typed, (*clicked)->description);
    case FirstClick::Kind::point: return fmt::format("{} {}", typed, (*clicked)->description);
    case FirstClick::Kind::handled: break;
  }
  return fmt::format("{}, then {}", (*clicked)->description, typed);
}

Outcome key(const Desk& desk, const ComputerAction& step) {
  if (!step.keys) return Error("key needs keys");
  if (auto done = press_keys(desk.services.input, *step.keys, step.repeat, desk.settle_wait(), desk.stop_check());
      !done)
    return done.error();
  if (step.repeat == 1) return fmt::format("pressed {}", *step.keys);
  return fmt::format("pressed {} \u00d7{}", *step.keys, step.repeat);
}

// Looks once and treats a plan or element list that cannot be had as not seen, so a window that is
// briefly away does not end the wait polling this. `words` must already be in lower case, since
// just the lines are lowered here.
bool snapshot_contains(const Desk& desk, const std::optional<CaptureTarget>& target, const std::string& words) {
  auto plan = desk.plan(target.value_or(CaptureTarget{}));
  if (!plan) return false;
  auto tree = desk.snapshot(*plan, capture_geometry(*plan), std::nullopt);
  if (!tree) return false;
  for (const auto& line : tree->lines)
    if (to_lower(line.text).find(words) != std::string::npos) return true;
  return false;
}

Outcome wait(const Desk& desk, const ComputerAction& step) {
  const std::string words = step.text ? trim(*step.text) : std::string();
  const auto limit = std::chrono::duration<double>(step.duration);
  const auto start = desk.clock().steady();
  const auto stopped = [&] {
    const std::chrono::duration<double> since = desk.clock().steady() - start;
    return Error(fmt::format("stopped after waiting {:.1f} s", since.count()));
  };
  if (words.empty()) {
    // In slices, so that a stop does not wait for the rest.
    for (auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit); left > 0ms; left -= kBetweenLooks) {
      // For 1000 ms the slices are 400, 400 and 200; `left` then falls to -200 and the loop ends.
      if (desk.stopped()) return stopped();
      desk.clock().wait(std::min(left, std::chrono::milliseconds(kBetweenLooks)));
    }
    return fmt::format("waited {:.1f} s", step.duration);
  }
  const std::string lower = to_lower(words);
  const auto target = desk.slots().last_capture_target();
  for (;;) {
    if (desk.stopped()) return stopped();
    // The look comes before the limit check, so a limit of 0 still looks once and words found in
    // the last look count. If looks took no time, a limit of 1 s would mean looks at 0, 400, 800
    // and 1200 ms.
    const bool seen = snapshot_contains(desk, target, lower);
    const std::chrono::duration<double> since = desk.clock().steady() - start;
    if (seen) return fmt::format("\"{}\" appeared after {:.1f} s", words, since.count());
    if (since >= limit) return Error(fmt::format("\"{}\" did not appear within {} s", words, shortest(step.duration)));
    desk.clock().wait(kBetweenLooks);
  }
}

Outcome focus(const Desk& desk, const ComputerAction& step) {
  auto n = parse_element_ref(step.ref);
  if (!n) return Error("focus needs a ref");
  auto info = uia_resolve_ref(desk.elements(), *n);
  if (info && info->is_window) {
    desk.desktop.bring_window_to_front(info->window);
    return fmt::format("brought {} [e{}] to the front", info->label, *n);
  }
  if (auto done = uia_element_action(desk.elements(), *n, ElementAction::focus); !done) return done.error();
  return fmt::format("focused {}", describe_element_ref(desk, step.ref).value_or(""));
}

Outcome focus_app(const Desk& desk, const ComputerAction& step) {
  const std::string app = step.app ? trim(*step.app) : std::string();
  if (app.empty()) return Error("focus_app needs app");
  const auto windows = desk.desktop.list_desktop_windows();
  const DesktopWindow* chosen = nullptr;
  // The first pass takes proper app windows, the second any match outside the shell, so a helper
  // window is chosen just when no app window matches. The first match in list order wins. `chosen`
  // points into `windows`, which must stay unchanged until the report is written.
  for (const auto& w : windows)
    if (!chosen && window_matches_app(w, app) && is_app_window(w)) chosen = &w;
  for (const auto& w : windows)
    if (!chosen && window_matches_app(w, app) && !is_shell_class(w.class_name)) chosen = &w;
  if (!chosen) {
    std::vector<std::string> names;
    for (const auto& w : windows)
      if (is_app_window(w)) names.push_back(w.app_name);
    // `unique` drops equal neighbours, hence the sort: Files, Editor, Files becomes Editor, Files.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return Error(fmt::format("no window matches {}. Open apps: {}", app, fmt::join(names, ", ")));
  }
  if (!desk.desktop.bring_window_to_front(chosen->handle))
    return Error(fmt::format("{} did not let \"{}\" come to the front: click it in {} instead",
                             platform::platform_wording().window_keeper, chosen->title,
                             platform::platform_wording().window_list));
  // Without this a later `wait` step or the next call would plan for the earlier target and could
  // bring that window back in front of this one.
  desk.slots().set_last_capture_target(CaptureTarget{});
  return fmt::format("brought \"{}\" ({}) to the front", chosen->title, chosen->app_name);
}

Outcome set_value(const Desk& desk, const ComputerAction& step) {
  auto n = parse_element_ref(step.ref);
  if (!n) return Error("set_value needs the field's ref");
  // `value` wins when both are given. An empty string counts as a value and is passed on, not
  // refused.
  const std::optional<std::string>& value = step.value ? step.value : step.text;
  if (!value) return Error("set_value needs a value");
  const std::string name = desk.elements().element_ref_label(*n).value_or(fmt::format("e{}", *n));
  auto answer = uia_set_value(desk.elements(), *n, *value);
  if (!answer) return answer.error();
  // An error has ended the step above, a text is what the field shows after the write, and an
  // empty answer leaves the keyboard way below. A field may reshape its input: asked for "5" and
  // showing "5.00", it is reported with "5.00".
  if (*answer) {
    if (**answer != *value)
      return fmt::format("set {} [e{}]; it now shows \"{}\"", name, *n, cut_chars(**answer, 200));
    return fmt::format("set {} [e{}] to \"{}\"", name, *n, *value);
  }
  // The order matters: the click moves the focus, the wait looks for it to arrive, and ctrl+a then
  // selects the old text for the new to replace. Sent sooner, the keys could overwrite another
  // field.
  if (auto clicked = click_target_first(desk, step); !clicked) return clicked.error();
  wait_for_clicked_focus(desk, step);
  // A terminal hands every key to the program it runs: ctrl+a arrives there as a control byte
  // (a shell's start of line, screen's prefix), not as a selection the text replaces.
  const KeysTarget keys = keys_target(desk, step);
  if (!keys.terminal)
    if (auto all = press_keys(desk.services.input, "ctrl+a", 1, desk.settle_wait()); !all) return all.error();
  auto verb =
      enter_text(desk.services.input, desk.clipboard(), *value, keys.paste_keys, desk.settle_wait(), desk.stop_check());
  if (!verb) return verb.error();
  if (keys.terminal)
    return fmt::format("{} \"{}\" into {} [e{}], a terminal: its earlier input was not cleared", *verb,
                       cut_chars(*value, 80), name, *n);
  return fmt::format("{} \"{}\" over {} [e{}]", *verb, cut_chars(*value, 80), name, *n);
}

Outcome select(const Desk& desk, const ComputerAction& step) {
  auto n = parse_element_ref(step.ref);
  if (!n) return Error("select needs the list's ref");
  const std::optional<std::string>& option = step.value ? step.value : step.text;
  if (!option) return Error("select needs the option's name in value");
  return uia_select_option(desk.elements(), *n, *option);
}

Outcome run_step(const Desk& desk, const ComputerAction& step) {
  const std::string action = step.action.value_or("");
  if (action == "click" || action == "double_click" || action == "triple_click" || action == "right_click" ||
      action == "middle_click")
    return click(desk, step, action);
  if (action == "hover") return hover(desk, step);
  if (action == "drag") return drag(desk, step);
  if (action == "scroll") return scroll(desk, step);
  if (action == "type") return type(desk, step);
  if (action == "key") return key(desk, step);
  if (action == "set_value") return set_value(desk, step);
  if (action == "select") return select(desk, step);
  if (action == "focus") return focus(desk, step);
  if (action == "focus_app") return focus_app(desk, step);
  if (action == "wait") return wait(desk, step);
  // A step without an action ends here too, as its empty name matches nothing above.
  return Error(fmt::format("unknown action: {}", action));
}

// What was seen before the first step, for `observe` to compare with. The fingerprint is also
// missing when the call is not to look afterwards.
struct Before {
  std::optional<CaptureTarget> target;
  std::optional<CapturePlan> plan;
  std::optional<Fingerprint> fingerprint;
};

// Copies the plan but refers to `desk`, so the result must not outlive it. The rectangle stays
// fixed even when the window moves.
TakePicture camera(const Desk& desk, const CapturePlan& plan) {
  return [&desk, plan] { return desk.picture(plan); };
}

ComputerUseResult observe(const Desk& desk, const std::vector<ComputerAction>& steps, ObserveMode mode,
                          const Before& before, const std::string& summary) {
  // One double click or app switch anywhere in the list raises the settle limit from 2.5 s to 4 s,
  // as a starting or raised app can take longer to draw.
  const bool slow = std::any_of(steps.begin(), steps.end(), [](const ComputerAction& s) {
    return s.action == "double_click" || s.action == "focus_app";
  });
  SettleOutcome settled;
  if (before.plan)
    settled = wait_until_settled(camera(desk, *before.plan), slow ? kSettleAfterSlow : kSettleAfter,
                                 before.fingerprint, desk.clock());
  auto plan = desk.plan(before.target.value_or(CaptureTarget{}));
  if (!plan) {
    // The earlier target can no longer be planned, for example because a step closed its window.
    // The slot goes back to the front window, so later calls do not fail on it again.
    desk.slots().set_last_capture_target(CaptureTarget{});
    plan = desk.plan(CaptureTarget{});
    if (!plan) return {summary + "\nCould not look at the screen afterwards: " + plan.error().message, std::nullopt};
  }
  const CaptureGeometry geometry = capture_geometry(*plan);
  // Stored even when no picture is sent, so later coordinates and zooms refer to the plan reported
  // here.
  desk.slots().set_latest_capture(geometry);

  std::vector<std::string> lines{summary};
  std::optional<TreeReply> tree;
  if (mode != ObserveMode::image) {
    auto got = desk.snapshot(*plan, geometry, std::nullopt);
    if (!got)
      lines.push_back(fmt::format("Element tree unavailable: {}.", without_full_stop(got.error().message)));
    else if (!got->lines.empty())
      tree = std::move(*got);
  }
  // Must be read before the new list is stored below, or that list would be compared with itself.
  // With a different front window `diff` stays empty and the full list is reported.
  const auto previous = desk.slots().latest_element_tree();
  std::optional<std::vector<std::string>> diff;
  if (tree && previous && previous->front_window == plan->front_window)
    diff = element_diff(previous->lines, tree->lines);
  const bool comparable = diff.has_value();
  bool skip_image = false;
  // Both signs have to agree, because an empty diff alone misses a change that shows in the pixels
  // but not in the list. The picture is then left out.
  if (comparable && diff->empty() && settled.change == ScreenChange::unchanged) {
    lines.push_back(
        "Effect: nothing changed on screen. The step may not have landed: check the target before trying again.");
    skip_image = true;
  } else if (settled.change == ScreenChange::changed) {
    lines.push_back("Effect: the screen changed.");
  }
  std::optional<std::vector<std::uint8_t>> png;
  if (mode != ObserveMode::tree && !skip_image) {
    // The picture from the settle wait is reused when both plans cover the same rectangle. If the
    // window moved from x = 0 to 40, the old pixels would not fit the new geometry, so a new one
    // is taken; if that fails, the report goes out without a picture.
    const bool same_rect = before.plan && settled.picture && before.plan->origin_x == plan->origin_x &&
                           before.plan->origin_y == plan->origin_y && before.plan->width == plan->width &&
                           before.plan->height == plan->height;
    std::optional<Picture> taken;
    if (!same_rect) {
      auto fresh = desk.picture(*plan);
      if (fresh) taken = std::move(*fresh);
    }
    const Picture* picture = same_rect ? &*settled.picture : taken ? &*taken : nullptr;
    if (picture) png = prepare_picture(*picture, geometry, plan->label, *desk.services.unchanged, false).png;
  }
  lines.push_back(capture_header(*plan, geometry, png.has_value()));
  if (tree) {
    if (!comparable)
      lines.push_back(element_list_text(*tree));
    else if (!diff->empty())
      lines.push_back(fmt::format("Element tree changes (+ new, - gone, ~ changed):\n{}", fmt::join(*diff, "\n")));
    else
      lines.push_back("Element tree: no change.");
    // The full list is kept even when just the changes were reported, so the next diff starts from
    // this state.
    desk.slots().set_latest_element_tree({tree->lines, plan->front_window});
  }
  return {fmt::format("{}", fmt::join(lines, "\n")), std::move(png)};
}

}  // namespace

// A single step that fails answers with an error and no look at the screen. A failure in a longer
// list still reports the finished steps and can observe, because they may have changed the screen.
ComputerUseResult perform_desktop_action(const Desk& desk, const std::vector<ComputerAction>& steps, ObserveMode mode) {
  Before before;
  before.target = desk.slots().last_capture_target();
  if (auto plan = desk.plan(before.target.value_or(CaptureTarget{}))) before.plan = std::move(*plan);
  if (mode != ObserveMode::none && before.plan)
    if (auto picture = desk.picture(*before.plan)) before.fingerprint = screen_fingerprint(*picture);

  std::vector<std::string> done;
  std::optional<std::pair<std::size_t, std::string>> failed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Asked before the step runs, so a stopped turn starts nothing further and the report names
    // the step it did not reach, counted from 1.
    if (desk.stopped()) {
      failed.emplace(i + 1, "the work was stopped before this step");
      break;
    }
    Outcome outcome = run_step(desk, steps[i]);
    if (!outcome) {
      failed.emplace(i + 1, outcome.error().message);
      break;
    }
    done.push_back(*outcome);
    // The last step needs no pause here, as the observation has its own wait, and stopped work
    // skips the pause too.
    if (i + 1 == steps.size() || desk.stopped()) continue;
    if (before.plan)
      (void)wait_until_settled(camera(desk, *before.plan), kBetweenStepsLimit, std::nullopt, desk.clock());
    else
      desk.clock().wait(kBetweenStepsWithoutPlan);
  }
  if (steps.size() == 1 && failed) return computer_use_error(failed->second);

  std::vector<std::string> summary;
  if (steps.size() == 1) {
    summary.push_back(fmt::format("Done: {}.", done.front()));
  } else {
    if (!failed) summary.push_back(fmt::format("Done: all {} steps.", steps.size()));
    for (std::size_t i = 0; i < done.size(); ++i) summary.push_back(fmt::format("{}. {}", i + 1, done[i]));
    if (failed)
      summary.push_back(
          fmt::format("{}. Stopped here: {}. The steps after it did not run.", failed->first,
                      without_full_stop(failed->second)));
  }
  const std::string text = fmt::format("{}", fmt::join(summary, "\n"));
  // Stopped work answers at once: nobody waits for the screen to settle.
  if (desk.stopped()) return {text, std::nullopt};
  if (mode == ObserveMode::none) {
    // Nothing is looked at in this mode, but the last input still gets 100 ms to take effect
    // before the answer.
    desk.clock().wait(kAfterUnobserved);
    return {text, std::nullopt};
  }
  return observe(desk, steps, mode, before, text);
}

}  // namespace qv::computer_use
