#pragma once
// The quick line: while the companion's turn runs, a very small model call writes one line in
// the companion's voice for the message that just went into that work, so the person sees an
// answer at once. It races the turn: once the turn says something of its own the line is
// stopped, and a line that arrives after the turn's own words is dropped.
//
// Thread safety: the line runs as its own task on the program's runtime; it shares only its
// stop flag and the thread's live state (under the live state's lock) with the turn.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/providers/providers.h"

namespace qv::chat {

struct ChatApp;

inline constexpr std::size_t kQuickLinePersonaChars = 6'000;
inline constexpr std::size_t kQuickLineTextChars = 1'500;
inline constexpr std::size_t kQuickLineRecentLines = 8;

// The quick line's system text: the instruction, the writing rules and the persona.
std::string quick_line_system_text(std::string_view persona);

// What a quick line's task is given; its `stop` is set once the turn has spoken and its
// `cancel` stops the model call.
struct QuickLine {
  ChatApp* app = nullptr;
  providers::ResolvedEngine engine;
  std::string thread_key;
  std::string run_id;
  std::string system;
  std::string user;
  std::string ack_after;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StopSignal> cancel = std::make_shared<StopSignal>();
};

// The line's inputs for the thread's running turn; none when no turn runs there.
std::optional<QuickLine> quick_line_for(ChatApp& app, providers::ResolvedEngine engine, std::string thread_key,
                                        std::string_view persona, std::string_view text, std::string ack_after);

// Writes the line with the model (8 seconds, 160 tokens), checks it and stores it as the
// turn's acknowledgment unless the turn spoke first.
Task<void> quick_line_task(QuickLine q);

// Starts the quick line for the person's `text` on the thread's running turn; nothing starts
// when no turn runs there. `ack_after` is the id of the queued request the line answers.
void start_quick_line(ChatApp& app, providers::ResolvedEngine engine, std::string thread_key, std::string_view persona,
                      std::string_view text, std::string ack_after);

}  // namespace qv::chat
