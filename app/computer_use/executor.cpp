/*
 * Takes one tool call from its JSON input to a result of text and an optional PNG. The safety
 * check comes first, before the desktop is opened; then a `Desk` is built for the call and the
 * action name picks the path. Calls are linked through the desk's slots: a capture stores its
 * target, geometry and unfiltered element lines, and a later zoom computes its region from the
 * stored geometry.
 */
#include "app/computer_use/executor.h"

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/computer_use/action.h"
#include "app/computer_use/desktop_actions.h"
#include "app/computer_use/desktop_lists.h"
#include "app/computer_use/safety.h"

namespace qv::computer_use {

namespace {

ComputerUseResult capture(const Desk& desk, const ComputerAction& input) {
  const CaptureTarget target = capture_target_of(input);
  ObserveMode mode = observe_mode_of(input);
  // A capture has to show something, so a request to observe nothing is treated as automatic.
  if (mode == ObserveMode::none) mode = ObserveMode::automatic;
  auto plan = desk.plan(target);
  if (!plan) return computer_use_error(plan.error().message);
  desk.slots().set_last_capture_target(target);
  const CaptureGeometry geometry = capture_geometry(*plan);
  // Stored before the picture is taken, so the geometry is replaced even when the screenshot then
  // fails; a failed plan returns earlier and leaves both slots as they were.
  desk.slots().set_latest_capture(geometry);

  std::optional<std::string> kept;
  std::optional<std::vector<std::uint8_t>> png;
  if (mode != ObserveMode::tree) {
    auto picture = desk.picture(*plan);
    if (!picture) {
      // Only image mode fails here, having nothing else to give. Other modes keep the failure as a
      // line and go on to the element tree.
      if (mode == ObserveMode::image) return computer_use_error(picture.error().message);
      kept = fmt::format("No screenshot: {}", picture.error().message);
    } else {
      SentPicture sent = prepare_picture(*picture, geometry, plan->label, *desk.services.unchanged, true);
      if (sent.held) kept = "Screen unchanged since the last capture: no new image.";
      png = std::move(sent.png);
    }
  }

  // Built after the picture step because the header depends on whether an image is really
  // attached; in tree mode, or after a failed screenshot, `png` is empty.
  std::vector<std::string> lines{capture_header(*plan, geometry, png.has_value())};
  if (kept) lines.push_back(*kept);
  if (mode != ObserveMode::image) {
    auto tree = desk.snapshot(*plan, geometry, input.find);
    if (!tree) {
      lines.push_back(
          fmt::format("Element tree unavailable: {}. Use coordinates.", without_full_stop(tree.error().message)));
    } else {
      lines.push_back(element_list_text(*tree));
      // A search result holds only the matching lines, so it must not replace the stored full
      // tree.
      if (!input.find) desk.slots().set_latest_element_tree({tree->lines, plan->front_window});
    }
  }
  return {fmt::format("{}", fmt::join(lines, "\n")), std::move(png)};
}

ComputerUseResult zoom(const Desk& desk, const ComputerAction& input) {
  const auto latest = desk.slots().latest_capture();
  // The slot's own sentences come first: no capture, no region, too small.
  auto early = plan_zoom(latest, input, {});
  // Planning with no monitors is expected to end in an error starting with "No monitor", which
  // means the other checks passed. The match is on the message's wording: if that changes in
  // `plan_zoom`, this line ends each zoom before the monitors are read.
  if (!early && early.error().message.rfind("No monitor", 0) != 0) return computer_use_error(early.error().message);
  auto monitors = desk.desktop.monitors();
  if (!monitors) return computer_use_error(monitors.error().message);
  auto plan = plan_zoom(latest, input, *monitors);
  if (!plan) return computer_use_error(plan.error().message);
  auto screen = desk.services.sources->screen();
  if (!screen) return computer_use_error(screen.error().message);
  // The plan's offsets are relative to its monitor: with the monitor at x 1920 and the region at
  // 100, the capture starts at screen x 2020.
  auto picture = (*screen)->capture(plan->monitor.x + plan->x, plan->monitor.y + plan->y, plan->width, plan->height);
  if (!picture) return computer_use_error(picture.error().message);
  const ZoomSize size = zoom_size(picture->width, picture->height);
  std::optional<Picture> resized;
  if (size.width != picture->width || size.height != picture->height)
    resized = resize_picture(*picture, size.width, size.height, ResizeFilter::catmull_rom);
  return {zoom_text(*plan, size), encode_png(resized ? *resized : *picture)};
}

ComputerUseResult dispatch(const Desk& desk, std::string_view action, const OrderedJson& json,
                           const ComputerAction& input) {
  if (action == "zoom") return zoom(desk, input);
  if (action == "capture") return capture(desk, input);
  if (action == "list_apps") return {list_apps_text(desk.desktop), std::nullopt};
  if (action == "list_windows") return {list_windows_text(desk.desktop), std::nullopt};
  if (action == "batch") {
    // Must stay ahead of the next line, which dereferences the optional `steps`.
    if (auto checked = check_batch(input); !checked) return computer_use_error(checked.error().message);
    return perform_desktop_action(desk, *input.steps, observe_mode_of(input));
  }
  // A single action runs as a batch of one step, so both share one path.
  if (is_single_action(action)) return perform_desktop_action(desk, {input}, observe_mode_of(json));
  return computer_use_error(fmt::format("unknown action: {}", action));
}

}  // namespace

ComputerUseResult run_computer_use(const ComputerUseServices& services, std::string_view action,
                                   const OrderedJson& input, const StopSignal* stop) {
  const ComputerAction read = read_computer_action(input);
  // A blocked call returns the refusal as its text, logs one line and gets no timing line.
  if (auto refused = check_computer_use_safety(action, read)) {
    services.log->line(fmt::format("ui  computer_use blocked: {}", action));
    std::string text;
    try {
      text = refused->dump();
    } catch (const std::exception&) {
      text = "{}";
    }
    return {std::move(text), std::nullopt};
  }
  services.log->line(fmt::format("ui  computer_use: {}", action));
  const auto started = std::chrono::steady_clock::now();
  ComputerUseResult result;
  try {
    auto desktop = services.sources->desktop();
    if (!desktop) {
      result = computer_use_error(desktop.error().message);
    } else {
      const Desk desk{services, **desktop, stop};
      result = dispatch(desk, action, input, read);
    }
  } catch (const std::exception& e) {
    result = computer_use_error(e.what());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  services.log->line(fmt::format("ui  computer_use: {} took {} ms", action, took.count()));
  return result;
}

}  // namespace qv::computer_use
