#pragma once
// Acting on an element by the ref the latest snapshot gave it (element_tree.h): its facts as
// they are now, the accessibility actions (invoke, toggle, select, focus, scroll into view),
// setting its value, choosing a named option of a list, and whether a screen point lands on
// it. A ref the latest snapshot did not list answers "e{} is not on the latest capture:
// capture again and use a ref from it.".
//
// Thread safety: each function may be called from any blocking thread; its work is one job on
// the tree's worker, waited for at most the worker's reply deadline.

#include <cstdint>
#include <optional>
#include <string>

#include "app/computer_use/element_tree.h"
#include "app/core/result.h"
#include "app/platform/desktop.h"

namespace qv::computer_use {

enum class ElementAction : std::uint8_t { invoke = 0, toggle = 1, select = 2, focus = 3, scroll_into_view = 4 };

struct ElementInfo {
  std::string label;
  WindowHandle window = 0;  // the listed window the ref belongs to
  WindowRect rect;          // screen pixels now; zeros when unreadable
  bool is_window = false;   // the ref is a window line
  bool enabled = true;
  bool offscreen = false;
  bool focused = false;
  bool password = false;
  bool terminal = false;
  bool invokable = false;
  bool toggleable = false;
  bool selectable = false;
  bool scrollable = false;
};

// The ref's element as it is now, or "e{} ({}) is gone from the screen: capture again.".
Result<ElementInfo> uia_resolve_ref(ElementTree& tree, std::uint32_t ref);

// Does `action` on the ref's element, or "{label} does not support {verb}".
Result<void> uia_element_action(ElementTree& tree, std::uint32_t ref, ElementAction action);

// None when (x, y) lands on the element, inside it or on its immediate container; else what
// is there instead (checkbox "Remember me").
Result<std::optional<std::string>> uia_check_point(ElementTree& tree, std::uint32_t ref, std::int32_t x,
                                                   std::int32_t y);

// The value read back after setting it, or none when the element offers no way to set it
// (the caller types instead). Password and read-only fields are refused.
Result<std::optional<std::string>> uia_set_value(ElementTree& tree, std::uint32_t ref, const std::string& text);

// "selected "{option}" in {label}", or the sentence why not.
Result<std::string> uia_select_option(ElementTree& tree, std::uint32_t ref, const std::string& option);

// Invoke, toggle, then select, as `info` offers them: the line of the first that worked
// ("pressed {} [e{}] through accessibility"), or none.
std::optional<std::string> try_accessibility_actions(ElementTree& tree, std::uint32_t ref, const ElementInfo& info);

}  // namespace qv::computer_use
