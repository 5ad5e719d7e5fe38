#pragma once
// The program's windows as records. There is no window system here: a window is its label,
// its flags and geometry, and show/hide/focus/close are recorded operations. Closing a
// window only hides it.
//
// Thread safety: all members may be called from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mutex.h"
#include "app/ipc/window_labels.h"

namespace qv::shell {


struct WindowRecord {
  std::string label;
  bool visible = false;
  bool focused = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool always_on_top = false;
  bool ignore_cursor = false;
  bool capture_excluded = false;
  std::map<std::string, bool, std::less<>> flags;  // the other flags, by name
};

struct WindowOperation {
  std::string label;
  std::string op;  // "show", "hide", "focus", "close"
  bool operator==(const WindowOperation&) const = default;
};

class Windows {
 public:
  explicit Windows(const std::vector<std::string>& labels = ipc::window_labels());

  std::optional<WindowRecord> get(std::string_view label) const;
  std::vector<WindowRecord> all() const;

  // Each returns false, changing nothing, when no window has the label.
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool focus(std::string_view label);  // shows it too; every other window loses focus
  bool close(std::string_view label);  // hides it; the window stays
  bool set_bounds(std::string_view label, int x, int y, int width, int height);
  bool set_always_on_top(std::string_view label, bool on);
  bool set_ignore_cursor(std::string_view label, bool on);
  bool set_capture_excluded(std::string_view label, bool on);
  bool set_flag(std::string_view label, std::string_view name, bool on);

  // show/hide/focus/close in the order they happened.
  std::vector<WindowOperation> operations() const;

 private:
  WindowRecord* find(std::string_view label) REQUIRES(mu_);
  template <class F>
  bool change(std::string_view label, const char* op, F&& f);

  mutable qv::Mutex mu_;
  std::vector<WindowRecord> windows_ GUARDED_BY(mu_);
  std::vector<WindowOperation> log_ GUARDED_BY(mu_);
};

}  // namespace qv::shell
