#pragma once
// Synthetic keyboard and pointer input on the person's desktop, as computer use presses keys,
// types and clicks. A simulator is made for one operation and dropped at its end; dropping it
// releases every key and button it still holds down.
//
// The X11 simulator sends XTest events; a character without a plain key of its own is typed
// through one of the keycodes that had no keysym, mapped to it for as long as the simulator
// lives and given back (its row emptied again) when the simulator goes away, or at exit for
// one still alive then. `RecordingInput`
// writes what it was asked to do into a shared log, for tests of the operations above it.
//
// What is lent is recorded in the file the program names, before the server's map changes,
// so that the next start gives back what a run killed mid-way left lent.
//
// Thread safety: one simulator per operation, used by one thread; `InputLog` is locked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::platform {

enum class NamedKey {
  control, alt, windows, shift, enter, escape, tab, space, backspace, del, insert, home, end, page_up, page_down,
  up, down, left, right, caps_lock, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};

// A named key, or a character entered as that character.
struct Key {
  std::optional<NamedKey> named;
  char32_t character = 0;
  bool operator==(const Key&) const = default;
};

enum class PointerButton { left, middle, right };

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  // To an absolute point of the virtual desktop.
  virtual Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> set_button(PointerButton button, bool down) = 0;
  virtual Result<void> set_key(const Key& key, bool down) = 0;
  // Positive notches scroll down (vertical) or right (horizontal).
  virtual Result<void> wheel(bool horizontal, int notches) = 0;
  // A tab as the Tab key, a line feed as Enter, anything else as that character typed.
  virtual Result<void> enter_char(char32_t c) = 0;
};

using InputFactory = std::function<Result<std::unique_ptr<InputSimulator>>()>;

// XTest on `display_name` (nullptr: $DISPLAY); fails with a sentence when there is no display
// or the server lacks XTest.
Result<std::unique_ptr<InputSimulator>> open_x11_input(const char* display_name = nullptr);

// From now on the keycodes lent to characters are recorded in `path`. What it holds from an
// earlier run (which was killed while it lent them) is given back first: every row on a
// display that can be reached now that still holds only the character put there; a row some
// other program changed since is left as it is. Rows of a display out of reach now stay in
// the record for a later start.
void keep_lent_keys_record(const std::filesystem::path& path);

// What recording simulators did, one line per event ("down ctrl", "char é", "move 10,20",
// "press left", "wheel down 3", ...), across the simulators of several operations.
class InputLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // The event at this position (counted from 0 across all simulators) fails with `message`.
  void fail_at(std::size_t event, std::string message);

 private:
  friend class RecordingInput;
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::size_t events_ GUARDED_BY(mu_) = 0;
  std::optional<std::pair<std::size_t, std::string>> failure_ GUARDED_BY(mu_);
  // The failure of the next event, if it is the one to fail; counts the event.
  std::optional<std::string> next_event();
};

class RecordingInput final : public InputSimulator {
 public:
  explicit RecordingInput(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
  ~RecordingInput() override;
  // A factory whose simulators all write to `log`.
  static InputFactory factory(std::shared_ptr<InputLog> log);

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override;
  Result<void> set_button(PointerButton button, bool down) override;
  Result<void> set_key(const Key& key, bool down) override;
  Result<void> wheel(bool horizontal, int notches) override;
  Result<void> enter_char(char32_t c) override;

 private:
  Result<void> record(std::string line);
  std::shared_ptr<InputLog> log_;
  std::vector<Key> held_;
  std::vector<PointerButton> buttons_;
};

// "ctrl", "option", "win", ... for the named keys; the character itself in UTF-8 otherwise.
std::string key_text(const Key& key);

}  // namespace qv::platform
