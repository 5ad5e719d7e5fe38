#pragma once
// Other programs' interface elements as the accessibility service reports them: the element
// of a top-level window, the element at a screen point, each element's children and parent,
// and what an element can be made to do. An element's properties are read once, when it is
// handed out, so that a walk of many elements reads each one in one go; `refreshed` reads
// them again.
//
// Control types are those of the element list's words and rules, numbered like Windows UI
// Automation's (50000 Button ... 50040 AppBar); the service's roles map onto them.
//
// Thread safety: an `Accessibility` and every element it hands out belong to the thread that
// opened it. Several such threads in one process (an abandoned one still stuck in a call
// beside its replacement) never touch the service at the same moment.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/platform/desktop.h"

namespace qv::platform {

enum class ControlType : std::int32_t {
  none = 0,
  button = 50000,
  calendar = 50001,
  check_box = 50002,
  combo_box = 50003,
  edit = 50004,
  hyperlink = 50005,
  image = 50006,
  list_item = 50007,
  list = 50008,
  menu = 50009,
  menu_bar = 50010,
  menu_item = 50011,
  progress_bar = 50012,
  radio_button = 50013,
  scroll_bar = 50014,
  slider = 50015,
  spinner = 50016,
  status_bar = 50017,
  tab = 50018,
  tab_item = 50019,
  text = 50020,
  tool_bar = 50021,
  tool_tip = 50022,
  tree = 50023,
  tree_item = 50024,
  custom = 50025,
  group = 50026,
  thumb = 50027,
  data_grid = 50028,
  data_item = 50029,
  document = 50030,
  split_button = 50031,
  window = 50032,
  pane = 50033,
  header = 50034,
  header_item = 50035,
  table = 50036,
  title_bar = 50037,
  separator = 50038,
  semantic_zoom = 50039,
  app_bar = 50040,
};

// What an element reports of itself; each field keeps its default when it cannot be read.
struct ElementProperties {
  std::string name;
  ControlType control_type = ControlType::none;
  WindowRect rect;  // screen pixels
  bool enabled = true;
  bool offscreen = false;
  bool focused = false;
  bool password = false;
  bool terminal = false;  // a terminal's screen: keys reach the program it runs, a paste key too
  std::string automation_id;
  std::optional<std::string> value;         // the text of a field or a value-bearing element
  std::optional<std::int32_t> toggle_state;  // 0 off, 1 on, 2 mixed
  std::optional<std::int32_t> expand_state;  // 0 collapsed, 1 expanded, 2 partly, 3 leaf
  std::optional<bool> selected;
  std::optional<double> range_value;
  bool invoke_available = false;
  bool value_available = false;
  bool toggle_available = false;
  bool selection_item_available = false;
  bool scroll_item_available = false;
  bool range_value_available = false;
};

// What an element can be asked to do.
enum class ElementCall : std::uint8_t { invoke, toggle, select, focus, scroll_into_view, expand, collapse };

class AccessibleElement;
using Accessible = std::unique_ptr<AccessibleElement>;

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  // As read when this element was handed out.
  virtual const ElementProperties& properties() const = 0;
  // Its children in order, each with its properties read; fails when they cannot be listed.
  virtual Result<std::vector<Accessible>> children() = 0;
  // The same element with its properties read now; fails when it is gone.
  virtual Result<Accessible> refreshed() = 0;
  // Its parent; fails at the top or when it cannot be read.
  virtual Result<Accessible> parent() = 0;
  // Whether both name the same element of the same program.
  virtual bool same_element(const AccessibleElement& other) const = 0;
  // Its descendants whose name equals `name` in any letter case, in document order.
  virtual Result<std::vector<Accessible>> find_named(std::string_view name) = 0;
  // Does `call`; fails with the reason when the element does not offer it or it failed.
  virtual Result<void> perform(ElementCall call) = 0;

  // The text value: whether it is read-only now, setting it and reading it back.
  virtual bool read_only() = 0;
  virtual Result<void> set_text(std::string_view text) = 0;
  virtual Result<std::string> text_now() = 0;
  // The range value: setting it and reading it back.
  virtual Result<void> set_number(double value) = 0;
  virtual Result<double> number_now() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element of a top-level window, with its properties read.
  virtual Result<Accessible> window_element(WindowHandle window) = 0;
  // The deepest element at a screen point.
  virtual Result<Accessible> element_at(std::int32_t x, std::int32_t y) = 0;
};

// The windows' elements through AT-SPI on the session bus: libatspi is loaded at the first
// call, never linked; a window's element is found by its process and extents among the
// windows `desktop` lists. Single calls into a program that stops answering give up after 2 s
// (4 s while it starts). Fails with the reason when the service cannot be reached.
using DesktopSource = std::function<Result<std::shared_ptr<DesktopPlatform>>()>;
Result<std::unique_ptr<Accessibility>> open_atspi_accessibility(DesktopSource desktop);

}  // namespace qv::platform
