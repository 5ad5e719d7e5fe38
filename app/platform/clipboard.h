#pragma once
// The desktop clipboard as computer use pastes through it: what it holds now, and text placed
// on it (or the clipboard emptied). Text placed here carries the hint that asks clipboard
// managers and history to leave it alone (`x-kde-passwordManagerHint` = "secret" on X11).
//
// The X11 clipboard keeps no data itself: the owner serves each request. The X11 clipboard
// owns the CLIPBOARD selection from a thread of its own, which answers requests for as long
// as the object lives and it is the owner.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/core/result.h"

namespace qv::platform {

struct ClipboardContents {
  bool empty = true;           // no owner, or an owner that offers nothing
  bool other_formats = false;  // something besides text is offered
  std::optional<std::string> text;  // the text, UTF-8, when offered and readable
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // What the clipboard holds; a failure when it cannot be read in time.
  virtual Result<ClipboardContents> contents() = 0;
  // Places `text` (none: empties the clipboard); whether the clipboard now holds it.
  virtual bool set_text(const std::optional<std::string>& text) = 0;
  // Waits until another program has read the text placed last, for at most `limit`; whether
  // one did. A paste gives the clipboard back only after that, or the program pasting late
  // would read what was there before.
  virtual bool wait_taken(std::chrono::milliseconds limit) = 0;
};

// The CLIPBOARD selection of `display_name` (nullptr: $DISPLAY); fails without a display.
Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const char* display_name = nullptr);

}  // namespace qv::platform
