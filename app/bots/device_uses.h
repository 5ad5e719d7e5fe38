#pragma once
// The turns that use a companion's own computer, phone and browser right now. A companion
// turn takes one use of each when it starts and gives it back through its guards on every
// way it ends, so the idle checks never close a device a running turn may drive, and the
// idle clocks start again when the last turn ends.
//
// Thread safety: each count map has its own lock, held for one change or lookup; no lock
// is held while another is taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::bots {

inline constexpr std::uint32_t kBrowserIdleSecs = 120;
inline constexpr std::uint32_t kBrowserIdleInUseSecs = 1'200;

// How many running turns use the companion's computer and phone, or its browser.
std::uint32_t device_use_count(std::string_view companion_id);
std::uint32_t browser_use_count(std::string_view companion_id);

// The idle checks: a bot computer or phone in use is not put to sleep, and a browser in
// use waits 1,200 seconds instead of 120 before it closes.
bool bot_device_in_use(std::string_view companion_id);
std::uint32_t browser_idle_limit_secs(std::string_view companion_id);

// Gives back the computer and phone use of one turn when dropped; empty: the turn took none.
class DeviceUseGuard {
 public:
  DeviceUseGuard() = default;
  explicit DeviceUseGuard(std::string companion_id);  // takes the use
  DeviceUseGuard(DeviceUseGuard&& other) noexcept : companion_(std::move(other.companion_)) { other.companion_.reset(); }
  DeviceUseGuard(const DeviceUseGuard&) = delete;
  DeviceUseGuard& operator=(const DeviceUseGuard&) = delete;
  DeviceUseGuard& operator=(DeviceUseGuard&&) = delete;
  ~DeviceUseGuard();

 private:
  std::optional<std::string> companion_;
};

// The same for the companion's browser.
class BrowserUseGuard {
 public:
  BrowserUseGuard() = default;
  explicit BrowserUseGuard(std::string companion_id);
  BrowserUseGuard(BrowserUseGuard&& other) noexcept : companion_(std::move(other.companion_)) { other.companion_.reset(); }
  BrowserUseGuard(const BrowserUseGuard&) = delete;
  BrowserUseGuard& operator=(const BrowserUseGuard&) = delete;
  BrowserUseGuard& operator=(BrowserUseGuard&&) = delete;
  ~BrowserUseGuard();

 private:
  std::optional<std::string> companion_;
};

}  // namespace qv::bots
