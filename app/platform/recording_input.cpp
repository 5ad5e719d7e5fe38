#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/platform/desktop_input.h"

namespace qv::platform {

namespace {

constexpr const char* kNames[] = {"ctrl",  "alt",  "win",  "shift", "enter", "esc",  "tab",   "space",  "backspace",
                                  "del",   "ins",  "home", "end",   "pgup",  "pgdn", "up",    "down",   "left",
                                  "right", "capslock", "f1", "f2",  "f3",    "f4",   "f5",    "f6",     "f7",
                                  "f8",    "f9",   "f10",  "f11",   "f12"};
static_assert(std::size(kNames) == static_cast<std::size_t>(NamedKey::f12) + 1, "one name per named key");

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

const char* button_text(PointerButton b) {
  switch (b) {
    case PointerButton::left: return "left";
    case PointerButton::middle: return "middle";
    case PointerButton::right: return "right";
  }
  return "left";
}

}  // namespace

std::string key_text(const Key& key) {
  if (key.named) return kNames[static_cast<int>(*key.named)];
  return utf8_of(key.character);
}

void InputLog::add(std::string line) {
  MutexLock lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> InputLog::lines() const {
  MutexLock lock(mu_);
  return lines_;
}

void InputLog::fail_at(std::size_t event, std::string message) {
  MutexLock lock(mu_);
  failure_.emplace(event, std::move(message));
}

std::optional<std::string> InputLog::next_event() {
  MutexLock lock(mu_);
  const std::size_t at = events_++;
  if (failure_ && failure_->first == at) return failure_->second;
  return std::nullopt;
}

RecordingInput::~RecordingInput() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) log_->add("release " + key_text(*it));
  for (auto b : buttons_) log_->add(fmt::format("release {}", button_text(b)));
}

InputFactory RecordingInput::factory(std::shared_ptr<InputLog> log) {
  return [log]() -> Result<std::unique_ptr<InputSimulator>> { return std::unique_ptr<InputSimulator>(new RecordingInput(log)); };
}

Result<void> RecordingInput::record(std::string line) {
  if (auto failure = log_->next_event()) return Error(*failure);
  log_->add(std::move(line));
  return ok();
}

Result<void> RecordingInput::move_pointer(std::int32_t x, std::int32_t y) { return record(fmt::format("move {},{}", x, y)); }

Result<void> RecordingInput::set_button(PointerButton button, bool down) {
  auto done = record(fmt::format("{} {}", down ? "press" : "release", button_text(button)));
  if (!done) return done;
  if (down) buttons_.push_back(button);
  else std::erase(buttons_, button);
  return done;
}

Result<void> RecordingInput::set_key(const Key& key, bool down) {
  auto done = record(fmt::format("{} {}", down ? "down" : "up", key_text(key)));
  if (!done) return done;
  if (down) held_.push_back(key);
  else if (auto it = std::find(held_.begin(), held_.end(), key); it != held_.end()) held_.erase(it);
  return done;
}

Result<void> RecordingInput::wheel(bool horizontal, int notches) {
  return record(fmt::format("wheel {} {}", horizontal ? "right" : "down", notches));
}

Result<void> RecordingInput::enter_char(char32_t c) {
  if (c == U'\t') return record("char tab");
  if (c == U'\n') return record("char enter");
  return record("char " + utf8_of(c));
}

}  // namespace qv::platform
