#include "app/computer_use/targets.h"

#include <fmt/format.h>

#include "app/computer_use/element_actions.h"
#include "app/computer_use/element_ref.h"
#include "app/computer_use/input.h"

namespace qv::computer_use {

namespace {

using namespace std::chrono_literals;

constexpr auto kAfterScrollIntoView = 250ms;
constexpr auto kAfterUncover = 200ms;
constexpr auto kAfterCapturedForward = 150ms;

bool rect_empty(const WindowRect& r) { return r.left >= r.right || r.top >= r.bottom; }

ScreenPoint centre_of(const WindowRect& r) {
  return {static_cast<std::int32_t>((std::int64_t{r.left} + r.right) / 2),
          static_cast<std::int32_t>((std::int64_t{r.top} + r.bottom) / 2)};
}

ActionTarget by_ref(const Desk& desk, std::uint32_t n, bool fallback) {
  auto info = uia_resolve_ref(desk.elements(), n);
  if (!info) return TargetFailure{info.error().message};
  if (info->is_window) {
    desk.desktop.bring_window_to_front(info->window);
    return TargetHandled{fmt::format("brought {} [e{}] to the front", info->label, n)};
  }
  if (!info->enabled) return TargetFailure{fmt::format("{} [e{}] is disabled", info->label, n)};
  auto off = [](const ElementInfo& f) { return f.offscreen || rect_empty(f.rect); };
  if (off(*info) && info->scrollable) {
    (void)uia_element_action(desk.elements(), n, ElementAction::scroll_into_view);
    desk.clock().wait(kAfterScrollIntoView);
    info = uia_resolve_ref(desk.elements(), n);
    if (!info) return TargetFailure{info.error().message};
  }
  if (off(*info)) {
    if (fallback)
      if (auto done = try_accessibility_actions(desk.elements(), n, *info)) return TargetHandled{*done};
    return TargetFailure{fmt::format("{} [e{}] is not on screen: scroll to it or capture again", info->label, n)};
  }
  ScreenPoint at = centre_of(info->rect);
  auto check = uia_check_point(desk.elements(), n, at.x, at.y);
  if (!check) return TargetFailure{check.error().message};
  const std::string description = fmt::format("{} [e{}]", info->label, n);
  if (!*check) return TargetPoint{at, description};
  if (!desk.is_front_window(info->window)) {
    desk.desktop.bring_window_to_front(info->window);
    desk.clock().wait(kAfterUncover);
    auto again = uia_resolve_ref(desk.elements(), n);
    if (!again) return TargetFailure{again.error().message};
    if (!rect_empty(again->rect)) at = centre_of(again->rect);
    check = uia_check_point(desk.elements(), n, at.x, at.y);
    if (!check) return TargetFailure{check.error().message};
    if (!*check) return TargetPoint{at, description};
  }
  if (fallback)
    if (auto done = try_accessibility_actions(desk.elements(), n, *info)) return TargetHandled{*done};
  return TargetFailure{fmt::format("{} [e{}] is covered by {}: close what is on top, then capture again", info->label,
                                   n, **check)};
}

std::optional<std::int32_t> integer_of(const OrderedJson& v) {
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(i);
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  return std::nullopt;
}

ActionTarget by_coordinate(const Desk& desk, const OrderedJson& field, std::string_view name) {
  if (!field.is_array()) return TargetFailure{fmt::format("missing {} (or a ref)", name)};
  const auto x = field.size() > 0 ? integer_of(field[0]) : std::nullopt;
  if (!x) return TargetFailure{"bad x"};
  const auto y = field.size() > 1 ? integer_of(field[1]) : std::nullopt;
  if (!y) return TargetFailure{"bad y"};
  const auto latest = desk.slots().latest_capture();
  if (latest) {
    if (*x < 0 || *y < 0 || static_cast<std::uint32_t>(*x) >= latest->image_width ||
        static_cast<std::uint32_t>(*y) >= latest->image_height)
      return TargetFailure{fmt::format("[{}, {}] is outside the {}x{} image of the last capture", *x, *y,
                                       latest->image_width, latest->image_height)};
    if (latest->window && latest->rect) {
      if (!desk.is_front_window(*latest->window)) {
        desk.desktop.bring_window_to_front(*latest->window);
        desk.clock().wait(kAfterCapturedForward);
      }
      auto now = desk.desktop.window_bounds(*latest->window);
      if (now && (now->left != latest->rect->left || now->top != latest->rect->top))
        return TargetFailure{"the window moved or resized since the last capture: capture again"};
    }
  }
  return TargetPoint{map_image_point(latest, *x, *y), fmt::format("at {}, {}", *x, *y)};
}

}  // namespace

ActionTarget resolve_action_target(const Desk& desk, const OrderedJson& ref, const OrderedJson& coordinate,
                                   std::string_view coordinate_name, bool fallback) {
  if (auto n = parse_element_ref(ref)) return by_ref(desk, *n, fallback);
  if (!coordinate.is_null()) return by_coordinate(desk, coordinate, coordinate_name);
  return TargetNone{};
}

std::optional<std::string> describe_element_ref(const Desk& desk, const OrderedJson& ref) {
  auto n = parse_element_ref(ref);
  if (!n) return std::nullopt;
  if (auto label = desk.elements().element_ref_label(*n)) return fmt::format("{} (e{})", *label, *n);
  return fmt::format("element e{}", *n);
}

Result<std::optional<FirstClick>> click_target_first(const Desk& desk, const ComputerAction& step) {
  ActionTarget target = resolve_action_target(desk, step.ref, step.coordinate, "coordinate", false);
  if (auto* f = std::get_if<TargetFailure>(&target)) return Error(f->sentence);
  if (std::holds_alternative<TargetNone>(target)) return std::optional<FirstClick>();
  if (auto* h = std::get_if<TargetHandled>(&target))
    return std::optional<FirstClick>(FirstClick{FirstClick::Kind::handled, h->sentence});
  const auto& p = std::get<TargetPoint>(target);
  if (auto clicked = click_at(desk.services.input, p.point, MouseButton::left, 1, desk.settle_wait()); !clicked)
    return clicked.error();
  // The ref is tried first, so a point came from it whenever it holds one.
  const auto kind = parse_element_ref(step.ref) ? FirstClick::Kind::element : FirstClick::Kind::point;
  return std::optional<FirstClick>(FirstClick{kind, p.description});
}

}  // namespace qv::computer_use
