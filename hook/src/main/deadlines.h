#pragma once
// Every wait of the hook program in one place. The test build (QV_HOOK_SHORT_DEADLINES)
// shortens the long waits so that a test can see one pass; the relay's busy retry and the
// status line's bound are short already and stay as they are.

#include <chrono>

namespace qv::hook {

using namespace std::chrono_literals;

#ifdef QV_HOOK_SHORT_DEADLINES
inline constexpr std::chrono::milliseconds kPermissionWait = 3s;
inline constexpr std::chrono::milliseconds kEventWait = 1s;
inline constexpr std::chrono::milliseconds kMcpListWait = 1s;
inline constexpr std::chrono::milliseconds kMcpCallWait = 4s;
#else
// Longer than the desktop program's own decision window, so its answer always arrives first.
inline constexpr std::chrono::milliseconds kPermissionWait = 110s;
inline constexpr std::chrono::milliseconds kEventWait = 2s;
inline constexpr std::chrono::milliseconds kMcpListWait = 10s;
inline constexpr std::chrono::milliseconds kMcpCallWait = 900s;
#endif

// One slice of a hook wait: the parent watch is looked at this often.
inline constexpr std::chrono::milliseconds kWaitSlice = 100ms;
// A relay whose connection queue is full is tried again this often until the busy deadline.
inline constexpr std::chrono::milliseconds kBusyRetry = 15ms;
inline constexpr std::chrono::milliseconds kBusyDeadline = 700ms;
// The wrapped status-line command: from its start to its whole output.
inline constexpr std::chrono::milliseconds kStatusCommandBound = 1500ms;
inline constexpr std::chrono::milliseconds kStatusPoll = 10ms;
// After the status line is printed, so the rate-limit forward can finish.
inline constexpr std::chrono::milliseconds kStatusTail = 40ms;

}  // namespace qv::hook
