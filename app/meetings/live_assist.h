#pragma once
// Live assist: a companion answers during a meeting from the last minutes of speech and,
// when asked, a capture of one screen; automatic answers do the same, without a capture, for
// a question heard in the computer's audio. The answer is an ordinary companion turn, which
// the meetings area reaches through `LiveAssistTurns` (the program manages one over the chat
// area) so that it needs none of the chat area's names.
//
// Thread safety: the helpers are stateless; a `LiveAssistRun` belongs to one request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/platform/displays.h"
#include "app/platform/screen_capture.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class Caller;
class CommandRegistry;
class EventSink;
}
namespace qv::settings {
struct Settings;
}

namespace qv::meetings {

inline constexpr std::uint64_t kRecentSpeechWindowMs = 180'000;
inline constexpr std::uint64_t kRecentSpeechLeadMs = 5'000;
inline constexpr std::size_t kRecentSpeechPassages = 12;
inline constexpr std::size_t kRecentSpeechChars = 5'000;
inline constexpr std::uint32_t kCaptureLongestEdge = 1'280;
inline constexpr std::uint64_t kAutoAnswerMaxAgeMs = 30'000;

inline constexpr std::string_view kOnlyIslandAssist = "Only the island can request live meeting assistance.";
inline constexpr std::string_view kNothingSaid =
    "Nothing was said in the last 3 minutes. Start listening in Meetings, or add your screen.";
inline constexpr std::string_view kScreenGone = "That screen is no longer connected. Choose a screen again.";
inline constexpr std::string_view kInstructionLength = "Ask a meeting question between 1 and 2,000 characters.";
inline constexpr std::string_view kAssistStopped = "Conversation stopped by the user.";
inline constexpr std::string_view kNoRecentSpeech = "No recent meeting speech was available.";
inline constexpr std::string_view kDefaultInstruction = "What should I say?";

// The system text of the question classification of automatic answers.
extern const std::string_view kAutoAnswerClassifier;

struct RecentSpeech {
  std::string text;
  std::size_t passage_count = 0;
  bool has_computer = false;
  bool has_microphone = false;
};

// The passages of `segments` (a snapshot's) around `now_ms`, newest kept whole.
RecentSpeech recent_speech_excerpt(const OrderedJson& segments, std::uint64_t now_ms);

struct ScreenCaptureImage {
  std::string label;
  std::string png;  // raw bytes
};

// The stable id text of the screen at `index`: a hash of its output name (its index when
// the server names none), so the list and the capture agree while the output stays.
std::string display_id(const platform::DisplayInfo& display, std::size_t index);

struct MainPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::optional<MainPosition> main_position(const std::vector<platform::DisplayInfo>& displays);
std::string display_label(std::size_t index, const platform::DisplayInfo& display,
                          const std::optional<MainPosition>& main);

// The `live_assist_displays` array: {id, label} per screen in the platform's order.
Result<OrderedJson> list_live_displays(platform::DisplaySource& source);

// The screen with that id, captured, scaled to at most 1,280 pixels a side and encoded.
Result<ScreenCaptureImage> capture_display_png(platform::DisplaySource& source, platform::ScreenCapture& capture,
                                               std::string_view id);

// The size a capture is scaled to (each side rounded, at least 1).
std::pair<std::uint32_t, std::uint32_t> capture_size(std::uint32_t width, std::uint32_t height);

// At least 4 words, or 2 or 3 with a "?"; at most 800 characters.
bool looks_like_question(std::string_view text);

// True only when the classification reply (fences allowed) is an object with "answer": true.
bool classification_says_answer(std::string_view reply);

// The candidate of automatic answers: the final computer segment ending last (the last of
// equals in the snapshot's order); null when there is none.
const OrderedJson* auto_answer_candidate(const OrderedJson& snapshot);

// The snapshot gates of automatic answers for `meeting_id` and the candidate `segment_id`
// that ended at `heard_until` (when already known, else the candidate's own end): the meeting
// captured and listening, the candidate still `segment_id`, and no computer preview after it.
bool auto_answer_snapshot_allows(const OrderedJson& snapshot, std::string_view meeting_id, std::string_view segment_id,
                                 std::optional<std::uint64_t> heard_until = std::nullopt);

// The `sources` list of a request.
std::vector<std::string> live_assist_sources(const RecentSpeech& speech, const std::optional<ScreenCaptureImage>& capture);

// ---- The answer turn, as the program provides it ----

struct LiveTurnReply {
  std::string text;
  std::vector<std::string> progress;
};

struct LiveTurnAsk {
  std::string window;
  std::string message;  // the instruction or the question, trimmed
  std::string display;  // what the thread shows as the person's message
  std::string evidence;
  std::optional<ScreenCaptureImage> capture;
  std::string request_id;
};

// One request's hold on the companions' chat slot: made by `LiveAssistTurns::acquire`, which
// took the busy flag and cleared the stop flag; destroying it ends the announced run (if
// any) and releases the flag.
class LiveAssistRun {
 public:
  virtual ~LiveAssistRun() = default;
  // Loads the companion and resolves its engine with `settings` (blocking work).
  virtual Result<void> load(std::string_view companion_id, const settings::Settings& settings) = 0;
  // Announces the run in the companion's conversation (`chat-run-changed`).
  virtual Task<Result<void>> start_run() = 0;
  virtual bool stop_requested() const = 0;
  // One non-streaming request to the companion's engine (purpose "summary").
  virtual Task<Result<std::string>> classify(std::string system, std::string user) = 0;
  // The companion's turn in its conversation with the live-assist context.
  virtual Task<Result<LiveTurnReply>> answer(LiveTurnAsk ask, const settings::Settings& settings) = 0;
};

class LiveAssistTurns {
 public:
  virtual ~LiveAssistTurns() = default;
  // Fails with the busy sentence while a companion is responding.
  virtual Result<std::unique_ptr<LiveAssistRun>> acquire(ipc::EventSink& events, AsyncRuntime& runtime) = 0;
};

// Where screens come from; managed by tests (the program uses the X display when none is).
// `capture` runs on the blocking pool.
class LiveAssistScreens {
 public:
  virtual ~LiveAssistScreens() = default;
  virtual std::unique_ptr<platform::DisplaySource> displays() const = 0;
  virtual Result<std::unique_ptr<platform::ScreenCapture>> capture() const = 0;
};

// The wall clock of automatic answers and live assist; managed by tests (none: the system's).
struct LiveAssistClock {
  const TimeSource* time = &system_time();
};

// The commands, as registered; the managed states they use are found through the caller.
Result<OrderedJson> live_assist_displays(const ipc::Caller& caller);
Task<Result<OrderedJson>> live_assist_send(const ipc::Caller& caller, std::string companion_id,
                                           std::optional<std::string> display, std::string request_id,
                                           std::optional<std::string> instruction);
Task<Result<OrderedJson>> live_assist_auto_send(const ipc::Caller& caller, std::string companion_id,
                                                std::string meeting_id, std::string segment_id,
                                                std::string request_id);

void register_live_assist_commands(ipc::CommandRegistry& r);

}  // namespace qv::meetings
