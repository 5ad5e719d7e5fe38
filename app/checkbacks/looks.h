#pragma once
// What a look found, and the end of a watch. A look is counted and its report kept; a "not
// yet" spaces the next look of a time watch (growing by half, at most four times the base
// spacing and a day) or sends an event watch back to waiting; a verdict, the last allowed
// look or a look past the end time ends the watch. An ending posts its message into the
// watch's conversation, raises its check-in and tells every window.
//
// Thread safety: runs on the background runner's thread or the pass's thread with the
// caller's connection. Every write names the row and requires it to be still open, so a
// cancel that lands while a look runs is never undone.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/background/check_back_look.h"
#include "app/checkbacks/ports.h"
#include "app/checkbacks/record.h"
#include "app/core/json.h"
#include "app/core/log.h"

namespace qv::checkbacks {

using LookOutcome = background::CheckBackLook;

inline constexpr std::int64_t kLongestSpacingMs = 86'400'000;
inline constexpr std::size_t kReportChars = 2'000;
inline constexpr std::string_view kEmptyEndText = "I looked again; the check-back has ended.";
inline constexpr std::string_view kUnclearTwice = "The check did not say whether the watch is done. Look at it yourself.";

// The wait before the next look of a time watch after its n-th look.
std::int64_t next_look_spacing(std::int64_t every_ms, std::int64_t n);

// The assistant message that ends a watch in its conversation.
OrderedJson check_back_end_message(const CheckBack& watch, std::string_view state, std::string_view text);

struct EndServices {
  ipc::EventSink* events = nullptr;  // null: nothing is emitted
  // The end message's conversation and the ending's check-in; null: there is no chat store
  // and no check-in store.
  std::shared_ptr<const EndHost> host;
  const LogSink* log = &app_log();
};

// Logs, posts the message, raises the check-in and emits `check-back-ended`.
void end_check_back(const EndServices& s, const CheckBack& watch, std::string_view state, std::string_view text,
                    std::int64_t now_ms);

// Records one look of `watch` and moves it on; always ends with `check-backs-changed`.
void finish_check_back_look(const EndServices& s, Db& db, const CheckBack& watch, const LookOutcome& outcome,
                            std::int64_t now_ms);

}  // namespace qv::checkbacks
