#include "app/computer_use/desk.h"

#include <fmt/format.h>

namespace qv::computer_use {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSparseChromiumTree = 15;
constexpr auto kChromiumRetry = 700ms;

}  // namespace

ComputerUseResult computer_use_error(std::string_view sentence) {
  OrderedJson o = OrderedJson::object();
  o["error"] = std::string(sentence);
  return {o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), std::nullopt};
}

Result<CapturePlan> Desk::plan(const CaptureTarget& target) const {
  return plan_capture(target, desktop, services.wait);
}

Result<Picture> Desk::picture(const CapturePlan& plan) const {
  auto screen = services.screen();
  if (!screen) return screen.error();
  // The program's own windows are records without pixels here, so nothing is hidden.
  return (*screen)->capture(plan.origin_x, plan.origin_y, plan.width, plan.height);
}

Result<ElementSnapshot> Desk::snapshot(const CapturePlan& plan, const CaptureGeometry& geometry,
                                       const std::optional<std::string>& find) const {
  auto first = services.elements->snapshot(plan.listed, geometry, find);
  if (!first || find) return first;
  bool chromium = false;
  for (const auto& w : plan.listed) chromium = chromium || (w.targeted && w.chromium);
  if (!chromium || first->lines.size() >= kSparseChromiumTree) return first;
  services.wait(kChromiumRetry);
  return services.elements->snapshot(plan.listed, geometry, std::nullopt);
}

bool Desk::is_front_window(WindowHandle window) const { return desktop.foreground_window() == window; }

std::string element_list_text(const ElementSnapshot& snapshot) {
  std::string out;
  for (const auto& line : snapshot.lines) {
    if (!out.empty()) out += '\n';
    out += line.text;
  }
  if (snapshot.lines.empty()) out = "(no readable elements: use the image and coordinates)";
  for (const auto& note : snapshot.notes) out += "\n" + note;
  return out;
}

SentPicture prepare_picture(const Picture& picture, const CaptureGeometry& geometry, const std::string& label,
                            UnchangedRecord& unchanged, bool may_hold) {
  const bool same = picture.width == geometry.image_width && picture.height == geometry.image_height;
  std::optional<Picture> resized;
  if (!same) resized = resize_picture(picture, geometry.image_width, geometry.image_height, ResizeFilter::triangle);
  const Picture& sized = same ? picture : *resized;
  const bool repeated = unchanged.capture_unchanged(fnv1a64(sized.rgba), label);
  if (repeated && may_hold) return {std::nullopt, true};
  return {encode_png(sized), false};
}

}  // namespace qv::computer_use
