#pragma once
// What the executor, the targets and the desktop actions need of the accessibility tree: a
// snapshot of the listed windows as element lines with refs, and facts about and actions on
// one ref of the latest snapshot. The accessibility side implements it; `no_element_tree`
// stands where none runs, answering as an empty store of refs does.
//
// Thread safety: every member may be called from any blocking thread; implementations run
// their work on their own worker and wait for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/computer_use/capture_plan.h"
#include "app/core/result.h"

namespace qv::computer_use {

struct ElementSnapshot {
  std::vector<ElementLine> lines;
  std::vector<std::string> notes;
};

// Facts about one ref as it is now.
struct ElementFacts {
  std::string label;
  WindowHandle window = 0;
  WindowRect rect;
  bool is_window = false;
  bool enabled = true;
  bool off_screen = false;
  bool password = false;
  bool invokable = false;
  bool toggleable = false;
  bool selectable = false;
  bool scrollable = false;
};

enum class ElementActionKind : std::uint8_t { invoke, toggle, select, focus, scroll_into_view };

// Whether a point lands on the ref's element, or what is there instead.
struct PointCheck {
  bool on_target = false;
  std::string covering;  // the description of what is on top
};

// After setting a value: what the field shows now, or none when it offers no settable value.
struct SetValueAnswer {
  bool settable = true;
  std::optional<std::string> read_back;
};

class ElementTree {
 public:
  virtual ~ElementTree() = default;
  // The element lines of `windows`, with centres in pixels of `geometry`'s image, only those
  // containing `find` when given; a snapshot without `find` becomes the refs' store.
  virtual Result<ElementSnapshot> snapshot(const std::vector<CaptureWindowEntry>& windows,
                                           const CaptureGeometry& geometry, const std::optional<std::string>& find) = 0;
  virtual Result<ElementFacts> resolve(std::uint32_t ref) = 0;
  virtual Result<void> act(std::uint32_t ref, ElementActionKind kind) = 0;
  virtual Result<PointCheck> check_point(std::uint32_t ref, std::int32_t x, std::int32_t y) = 0;
  virtual Result<SetValueAnswer> set_value(std::uint32_t ref, const std::string& text) = 0;
  // The sentence of the outcome ("selected ... in ..."), or the failure's.
  virtual Result<std::string> select_option(std::uint32_t ref, const std::string& option) = 0;
  // The ref's label in the latest snapshot; none when it has none or is not there.
  virtual std::optional<std::string> label(std::uint32_t ref) = 0;
};

// "e{} is not on the latest capture: capture again and use a ref from it." for every ref.
std::string ref_not_on_capture(std::uint32_t ref);

// Where no accessibility tree runs: a snapshot fails with `reason`, every ref is unknown.
std::unique_ptr<ElementTree> no_element_tree(std::string reason);

}  // namespace qv::computer_use
