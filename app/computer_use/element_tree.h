#pragma once
// The element list of a capture: for each listed window a line, and for the windows looked at
// their interface elements as an indented outline, each line with a ref (e12) the model passes
// back to act on that element and its centre in pixels of the capture image. Refs stay the
// same for an element whose place in its window does not change, between captures of one
// worker; a new worker starts again at e1. Only refs of the latest snapshot can be acted on
// (element_actions.h).
//
// Thread safety: every member may be called from any blocking thread at once; the work runs
// on the one accessibility worker and each request to it waits at most the worker's reply
// deadline (a capture snapshot may make two, 700 ms apart).
// The labels of the latest snapshot sit behind their own lock, read without the worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/computer_use/capture_plan.h"
#include "app/computer_use/observation.h"
#include "app/computer_use/worker.h"
#include "app/core/result.h"
#include "app/platform/accessibility.h"

namespace qv::computer_use {

// Where element centres land: screen pixels per image pixel, the image's top-left corner on
// the screen, and the image size.
struct TreeGeometry {
  double scale = 1;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
};

TreeGeometry tree_geometry_of(const CaptureGeometry& geometry);

struct TreeRequest {
  std::optional<TreeGeometry> geometry;     // without it, lines have no position
  std::vector<CaptureWindowEntry> windows;  // listed in this order; `targeted` ones are walked
  std::optional<std::string> find;          // only lines containing it (any letter case)
  std::size_t line_limit = 300;
};

struct TreeReply {
  std::vector<ElementLine> lines;  // ref and text, in output order
  std::vector<std::string> notes;  // shown after the lines
};

class ElementTree {
 public:
  // Runs on a new worker thread and opens the accessibility service there.
  using Open = std::function<Result<std::unique_ptr<platform::Accessibility>>()>;

  struct Options {
    WorkerLimits worker;
    // The pause before a sparse browser tree is asked again and the clock of a snapshot's
    // deadline; it outlives the tree.
    const TimeSource* time = &system_time();
  };

  ElementTree(Open open, Options options);
  explicit ElementTree(Open open);
  ~ElementTree();
  ElementTree(const ElementTree&) = delete;
  ElementTree& operator=(const ElementTree&) = delete;

  // The snapshot of `request`'s windows, or the worker's sentence why there is none. A
  // snapshot replaces the refs that can be acted on and their labels.
  Result<TreeReply> uia_element_tree(TreeRequest request);

  // The snapshot of a capture's listed windows with centres in its image; a sparse tree of a
  // targeted Chromium window without `find` is asked once more after 700 ms.
  Result<TreeReply> snapshot_capture_tree(const std::vector<CaptureWindowEntry>& windows,
                                          const CaptureGeometry& geometry,
                                          const std::optional<std::string>& find);

  // The label the latest snapshot gave `ref` (button "Save"), or none.
  std::optional<std::string> element_ref_label(std::uint32_t ref) const;

  // The worker every element job runs on (element_actions.h).
  AccessibilityWorker& worker() { return worker_; }

 private:
  struct Labels;
  Options options_;
  // Shared with the jobs, which may outlive a call that gave up waiting.
  std::shared_ptr<Labels> labels_;
  AccessibilityWorker worker_;
};

// The element tree of this desktop through AT-SPI, its windows found through `desktop`.
std::shared_ptr<ElementTree> open_desktop_element_tree(platform::DesktopSource desktop);

// The reply's lines joined with "\n" ("(no readable elements: use the image and
// coordinates)" when there are none), each note after a "\n".
std::string element_list_text(const TreeReply& reply);

// `text` with its white space runs as single spaces, double quotes as single ones, and cut
// to `length` characters with "…" when longer.
std::string clean_label(std::string_view text, std::size_t length);

// The word of a control type in element lines ("button"; "element" for unknown types).
std::string_view role_name(platform::ControlType type);

}  // namespace qv::computer_use
