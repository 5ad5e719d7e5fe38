/*
 * Binds one call to the shared services: the `Desk` methods forward to the planner, the screen
 * source, the element tree and the desktop, and a plan from `plan` is what `picture` and
 * `snapshot` then read. `desktop_element_tree` chooses between a working tree and one that answers
 * with an error. `prepare_picture` turns a captured picture into the PNG to send.
 */
#include "app/computer_use/desk.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/platform/wording.h"

namespace qv::computer_use {

ComputerUseResult computer_use_error(std::string_view sentence) {
  OrderedJson o = OrderedJson::object();
  o["error"] = std::string(sentence);
  // The replace handler writes U+FFFD for invalid UTF-8, where the strict default would throw, so
  // a sentence quoting a badly encoded window title still becomes a report.
  return {o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), std::nullopt};
}

std::string_view without_full_stop(std::string_view sentence) {
  if (sentence.ends_with('.')) sentence.remove_suffix(1);
  return sentence;
}

Result<CapturePlan> Desk::plan(const CaptureTarget& target) const {
  return plan_capture(target, desktop, settle_wait());
}

Result<Picture> Desk::picture(const CapturePlan& plan) const {
  auto screen = services.sources->screen();
  if (!screen) return screen.error();
  // The program's own windows are records without pixels here, so nothing is hidden.
  return (*screen)->capture(plan.origin_x, plan.origin_y, plan.width, plan.height);
}

Result<TreeReply> Desk::snapshot(const CapturePlan& plan, const CaptureGeometry& geometry,
                                 const std::optional<std::string>& find) const {
  return services.elements->snapshot_capture_tree(plan.listed, geometry, find);
}

bool Desk::is_front_window(WindowHandle window) const { return desktop.foreground_window() == window; }

std::shared_ptr<ElementTree> desktop_element_tree(platform::DesktopSource desktop) {
  auto named = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  // A variable that is set but empty counts as unset. One of the two is enough.
  if (named("DBUS_SESSION_BUS_ADDRESS") || named("AT_SPI_BUS_ADDRESS")) return open_desktop_element_tree(std::move(desktop));
  return std::make_shared<ElementTree>([]() -> Result<std::unique_ptr<platform::Accessibility>> {
    return Error(fmt::format("{} is unavailable: there is no session bus", platform::platform_wording().accessibility));
  });
}

SentPicture prepare_picture(const Picture& picture, const CaptureGeometry& geometry, const std::string& label,
                            UnchangedRecord& unchanged, bool may_hold) {
  const bool same = picture.width == geometry.image_width && picture.height == geometry.image_height;
  std::optional<Picture> resized;
  if (!same) resized = resize_picture(picture, geometry.image_width, geometry.image_height, ResizeFilter::triangle);
  const Picture& sized = same ? picture : *resized;
  // The record is asked even when `may_hold` is false, so it also sees pictures that are sent
  // regardless. The hash covers the resized pixels.
  const bool repeated = unchanged.capture_unchanged(fnv1a64(sized.rgba), label);
  if (repeated && may_hold) return {std::nullopt, true};
  return {encode_png(sized), false};
}

}  // namespace qv::computer_use
