/*
 * Answers requests for help during a meeting, either asked for by the island or set off by a
 * question heard in the computer's audio. Both paths copy the settings and the meeting snapshot,
 * take a `LiveAssistRun`, turn recent segments into labelled text and hand a `LiveTurnAsk` to
 * `answer`. The asked path announces the run right after loading and may add a picture of one
 * screen; the automatic path first passes snapshot, age, wording and model gates. The coroutine
 * owns the run, so an early return also ends its hold. Both work on copies, so later speech shows
 * up only where the snapshot is copied again.
 */
#include "app/meetings/live_assist.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/computer_use/picture.h"
#include "app/core/clock.h"
#include "app/core/code_points.h"
#include "app/core/utf8.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/meetings/meeting_summary.h"
#include "app/meetings/transcript_state.h"
#include "app/settings/settings.h"

namespace qv::meetings {

// The prompt is tied to two helpers: "Computer" and "Microphone" are the labels
// `recent_speech_excerpt` writes, and {"answer":true} is the shape `classification_says_answer`
// accepts. Change them together.
const std::string_view kAutoAnswerClassifier =
    "You classify meeting speech. Return only JSON: {\"answer\":true} if the LAST Computer passage is a clear "
    "question or request directed at a meeting participant and an answer would help. Return {\"answer\":false} for "
    "narration, filler, rhetorical or unclear speech. Earlier passages and Microphone passages are context only. "
    "Never answer the question yourself.";

namespace {

// A missing key, a negative number, a fraction or a string reads as 0. So does a non-negative
// number that was stored as a signed integer, which matters when a segment is built in code rather
// than parsed.
std::uint64_t u64_of(const OrderedJson& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string text_of(const OrderedJson& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value that is not a boolean counts as false, so a segment without "final" is treated as a
// preview.
bool flag_of(const OrderedJson& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Stops at the largest value instead of wrapping; a wrapped sum would be tiny and make
// `latest_start` shut out every later passage.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts the changes from space to non-space, so runs of spaces do not add words: "What  now?"
// gives 2. A code point with a negative value is taken as part of a word.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    CodePoint c = code_point_at(text, at);
    bool space = c.value >= 0 && is_unicode_space(c.value);
    if (!space && !in_word) ++words;
    in_word = !space;
    // Moves at least one byte even when the code point reports size 0, otherwise the loop would
    // not end.
    at += std::max<std::size_t>(c.size, 1);
  }
  return words;
}

// FNV-1a over the output's name, so an output keeps its id while the others come and go.
std::uint32_t name_hash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  // Read as unsigned bytes, so a byte above 127 in a UTF-8 name is not sign-extended into the
  // upper bits; the multiplication wraps modulo 2^32 by design of the hash.
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// `prefix` must not be empty: every text starts with an empty prefix and erasing it changes
// nothing, so the loop would run forever.
std::string strip_prefix_repeats(std::string text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

// Filters the segments to the time window, sorts them by time, keeps the last 12 and then spends
// the character budget from the newest backwards. A line looks like "[Computer, final, 62] Hello"
// for a system segment that started at 62,400 ms. Anything but an array gives an empty excerpt.
RecentSpeech recent_speech_excerpt(const OrderedJson& segments, std::uint64_t now_ms) {
  RecentSpeech out;
  if (!segments.is_array()) return out;
  const std::uint64_t latest_start = saturating_add(now_ms, kRecentSpeechLeadMs);
  // Guards the subtraction for clocks below the window. With `now_ms` 1,000,000 a passage may
  // start up to 1,005,000 and must reach at least 820,000.
  const std::uint64_t earliest = now_ms > kRecentSpeechWindowMs ? now_ms - kRecentSpeechWindowMs : 0;
  std::vector<const OrderedJson*> kept;
  for (const auto& s : segments) {
    if (!s.is_object() || trim(text_of(s, "text")).empty()) continue;
    const std::uint64_t started = u64_of(s, "startedAt");
    // The later of start and end is compared, so a segment with no "endedAt" yet (read as 0) is
    // judged by its start instead of being dropped as ancient.
    if (started > latest_start || std::max(started, u64_of(s, "endedAt")) < earliest) continue;
    kept.push_back(&s);
  }
  // Ordered by start, then end; the stable sort leaves segments with equal times in the snapshot's
  // order.
  std::stable_sort(kept.begin(), kept.end(), [](const OrderedJson* a, const OrderedJson* b) {
    const auto ka = std::pair(u64_of(*a, "startedAt"), u64_of(*a, "endedAt"));
    const auto kb = std::pair(u64_of(*b, "startedAt"), u64_of(*b, "endedAt"));
    return ka < kb;
  });
  // The list is ascending, so the surplus at the front is the oldest speech.
  if (kept.size() > kRecentSpeechPassages) kept.erase(kept.begin(), kept.end() - kRecentSpeechPassages);
  std::vector<std::string> lines;
  std::size_t budget = kRecentSpeechChars;
  // Newest first, so a shortage of characters falls on the older lines: with lines of 3,000, 1,500
  // and 900 characters the third is cut to 500 and anything older is left out.
  for (auto it = kept.rbegin(); it != kept.rend() && budget > 0; ++it) {
    const OrderedJson& s = **it;
    // Any source other than "system" is labelled as the microphone.
    const bool computer = text_of(s, "source") == "system";
    std::string line = fmt::format("[{}, {}, {}] {}", computer ? "Computer" : "Microphone",
                                   flag_of(s, "final") ? "final" : "preview", u64_of(s, "startedAt") / 1000,
                                   trim(text_of(s, "text")));
    line = cut_chars(line, budget);
    // The label counts against the budget too. Taking the smaller value keeps the unsigned budget
    // from wrapping below 0.
    budget -= std::min(budget, utf8_length(line));
    (computer ? out.has_computer : out.has_microphone) = true;
    lines.push_back(std::move(line));
  }
  // Collected newest first, so turned round to read in the order of speech; the classifier's
  // prompt relies on the last Computer line being the latest one.
  std::reverse(lines.begin(), lines.end());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += lines[i];
  }
  // Counts the lines that fitted the budget, not the segments that passed the filter.
  out.passage_count = lines.size();
  return out;
}

// The list and the capture each compute the id afresh, so it must depend on nothing but the name
// and index. An unnamed first screen gets "1", and such an id moves when the order of screens
// changes.
std::string display_id(const platform::DisplayInfo& display, std::size_t index) {
  if (display.name && !display.name->empty()) return std::to_string(name_hash(*display.name));
  return std::to_string(static_cast<std::uint32_t>(index + 1));
}

// Takes the first screen marked primary; without one, `display_label` falls back to "Connected
// screen".
std::optional<MainPosition> main_position(const std::vector<platform::DisplayInfo>& displays) {
  for (const auto& d : displays)
    if (d.primary) return MainPosition{d.x, d.y};
  return std::nullopt;
}

// Names the side by the larger offset between top-left corners. With the main screen at 0,0, a
// second one at 1920,200 becomes "Screen 2 · Right of main · 1920 × 1080"; equal offsets count as
// left or right.
std::string display_label(std::size_t index, const platform::DisplayInfo& display,
                          const std::optional<MainPosition>& main) {
  std::string word = "Connected screen";
  if (display.primary) {
    word = "Main screen";
  } else if (main) {
    // Widened before subtracting, since the difference of two 32-bit positions may not fit in 32
    // bits.
    const std::int64_t dx = std::int64_t{display.x} - main->x;
    const std::int64_t dy = std::int64_t{display.y} - main->y;
    if (std::llabs(dx) >= std::llabs(dy))
      word = display.x < main->x ? "Left of main" : "Right of main";
    else
      word = display.y < main->y ? "Above main" : "Below main";
  }
  return fmt::format("Screen {} \u00b7 {} \u00b7 {} \u00d7 {}", index + 1, word, display.width, display.height);
}

Result<OrderedJson> list_live_displays(platform::DisplaySource& source) {
  auto displays = source.displays();
  if (!displays) return fail(fmt::format("Could not list screens: {}", displays.error().message));
  const auto main = main_position(*displays);
  OrderedJson out = OrderedJson::array();
  for (std::size_t i = 0; i < displays->size(); ++i) {
    OrderedJson o = OrderedJson::object();
    o["id"] = display_id((*displays)[i], i);
    o["label"] = display_label(i, (*displays)[i], main);
    out.push_back(std::move(o));
  }
  return out;
}

// Scales both sides by one factor and never enlarges: 3840 × 2160 becomes 1280 × 720. An empty
// picture returns at the first check, so the division never sees 0.
std::pair<std::uint32_t, std::uint32_t> capture_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t m = std::max(width, height);
  if (m <= kCaptureLongestEdge) return {width, height};
  const double f = static_cast<double>(kCaptureLongestEdge) / m;
  // A thin picture would otherwise lose a side: 10000 × 3 scales the 3 to 0.384, which rounds to 0
  // and is raised to 1.
  auto side = [f](std::uint32_t v) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(v * f))); };
  return {side(width), side(height)};
}

// Lists the screens again instead of relying on an earlier list, so the position and size are
// those of this moment. The label is made before the capture so that a failure can name the
// screen.
Result<ScreenCaptureImage> capture_display_png(platform::DisplaySource& source, platform::ScreenCapture& capture,
                                               std::string_view id) {
  auto displays = source.displays();
  if (!displays) return fail(fmt::format("Could not list screens: {}", displays.error().message));
  const auto main = main_position(*displays);
  for (std::size_t i = 0; i < displays->size(); ++i) {
    const auto& d = (*displays)[i];
    if (display_id(d, i) != id) continue;
    std::string label = display_label(i, d, main);
    auto image = capture.capture(d.x, d.y, d.width, d.height);
    if (!image) return fail(fmt::format("Could not capture {}: {}", label, image.error().message));
    // Based on the picture actually returned, not on the size the display reported.
    auto [w, h] = capture_size(image->width, image->height);
    computer_use::Picture scaled = computer_use::resize_picture(*image, w, h, computer_use::ResizeFilter::triangle);
    auto png = computer_use::encode_png(scaled);
    if (!png) return fail("Could not encode the screen capture: the picture has no pixels");
    return ScreenCaptureImage{std::move(label), std::string(png->begin(), png->end())};
  }
  // Reached when no current screen has the id, for example after its output was unplugged.
  return fail(std::string(kScreenGone));
}

// A filter on wording alone that runs before a companion is taken: "What now?" passes with 2 words
// and a "?", "Really?" fails with 1, and "Tell me about pricing" passes with 4 words and no mark.
bool looks_like_question(std::string_view text) {
  if (utf8_length(text) > 800) return false;
  const std::size_t words = word_count(text);
  if (words >= 4) return true;
  return words >= 2 && text.find('?') != std::string_view::npos;
}

// Anything but a clear yes counts as no: prose, broken JSON, a missing key or the string "true". A
// reply fenced as ```json is accepted once its fences are stripped.
bool classification_says_answer(std::string_view reply) {
  std::string text = trim(reply);
  // The longer fence goes first; stripping the bare one first would leave "json" in front of the
  // object and the parse would fail.
  text = strip_prefix_repeats(std::move(text), "```json");
  text = strip_prefix_repeats(std::move(text), "```");
  while (text.ends_with("```")) text.erase(text.size() - 3);
  text = trim(text);
  Json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto it = parsed.find("answer");
  return it != parsed.end() && it->is_boolean() && it->get<bool>();
}

// The result points into `snapshot`, so it is valid only while that object lives unchanged; do not
// pass a temporary and keep the pointer.
const OrderedJson* auto_answer_candidate(const OrderedJson& snapshot) {
  auto segments = snapshot.find("segments");
  if (segments == snapshot.end() || !segments->is_array()) return nullptr;
  const OrderedJson* best = nullptr;
  for (const auto& s : *segments) {
    if (!s.is_object() || text_of(s, "source") != "system" || !flag_of(s, "final")) continue;
    // With ends of 10, 30 and 30 the third segment wins, because an equal end replaces the earlier
    // choice.
    if (best == nullptr || u64_of(s, "endedAt") >= u64_of(*best, "endedAt")) best = &s;
  }
  return best;
}

// Called twice for one question, before and after the classification. A newer final computer
// segment becomes the candidate, so its different id refuses the old question.
bool auto_answer_snapshot_allows(const OrderedJson& snapshot, std::string_view meeting_id, std::string_view segment_id,
                                 std::optional<std::uint64_t> heard_until) {
  auto meeting = snapshot.find("meetingId");
  if (meeting == snapshot.end() || !meeting->is_string() || meeting->get<std::string>() != meeting_id) return false;
  if (text_of(snapshot, "status") != "listening") return false;
  auto sources = snapshot.find("sources");
  if (sources == snapshot.end() || !sources->is_object() || text_of(*sources, "system") != "listening") return false;
  const OrderedJson* candidate = auto_answer_candidate(snapshot);
  if (candidate == nullptr || text_of(*candidate, "id") != segment_id) return false;
  // After the classification the question's end stays the one that was classified.
  const std::uint64_t ended = heard_until.value_or(u64_of(*candidate, "endedAt"));
  // Indexing a const object needs the key to exist; the candidate found above proves that it does.
  for (const auto& s : snapshot["segments"])
    if (s.is_object() && text_of(s, "source") == "system" && !flag_of(s, "final") && u64_of(s, "startedAt") > ended)
      return false;
  return true;
}

// Gives entries such as "5 recent passages (Computer + Microphone)", followed by the screen's
// label; the list is empty when there is neither.
std::vector<std::string> live_assist_sources(const RecentSpeech& speech,
                                             const std::optional<ScreenCaptureImage>& capture) {
  std::vector<std::string> out;
  if (speech.passage_count > 0) {
    std::vector<std::string_view> names;
    if (speech.has_computer) names.push_back("Computer");
    if (speech.has_microphone) names.push_back("Microphone");
    out.push_back(fmt::format("{} recent passages ({})", speech.passage_count, fmt::join(names, " + ")));
  }
  if (capture) out.push_back(capture->label);
  return out;
}

// ---- Commands ----

namespace {

std::uint64_t wall_ms(const ipc::Caller& caller) {
  if (auto* clock = caller.state().find<LiveAssistClock>(); clock != nullptr) return clock->time->unix_ms();
  return system_time().unix_ms();
}

// Without a transcript state the result is an empty object, which the callers treat as a meeting
// where nothing was said.
OrderedJson copied_snapshot(const ipc::Caller& caller) {
  auto* state = caller.state().find<TranscriptState>();
  return state != nullptr ? meeting_snapshot_locked(*state) : OrderedJson::object();
}

settings::Settings copied_settings(const ipc::Caller& caller) {
  if (auto* shared = caller.state().find<settings::Shared>()) return shared->settings();
  return settings::default_settings();
}

std::unique_ptr<platform::DisplaySource> open_displays(const ipc::Caller& caller) {
  if (auto* screens = caller.state().find<LiveAssistScreens>(); screens != nullptr) return screens->displays();
  return platform::open_x11_display_source();
}

// Takes the managed state rather than the caller because it is called inside a job on the blocking
// pool.
Result<std::unique_ptr<platform::ScreenCapture>> open_capture(LiveAssistScreens* screens) {
  if (screens != nullptr) return screens->capture();
  return platform::open_x11_screen_capture();
}

// A capture that could not be opened: every picture fails with the reason.
class UnavailableCapture final : public platform::ScreenCapture {
 public:
  explicit UnavailableCapture(std::string why) : why_(std::move(why)) {}
  Result<platform::RgbaImage> capture(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {
    return fail(why_);
  }

 private:
  std::string why_;
};

// Moves the reply out, so `r` must hold a value and its reply must not be read afterwards.
LiveTurnReply reply_of(Result<LiveTurnReply>& r) { return std::move(*r); }

OrderedJson reply_json(const LiveTurnReply& reply) {
  OrderedJson o = OrderedJson::object();
  o["text"] = reply.text;
  o["progress"] = reply.progress;
  return o;
}

// The returned pointer is the hold on the companion's slot, so keep it alive until the answer is
// complete.
Result<std::unique_ptr<LiveAssistRun>> acquire_run(const ipc::Caller& caller) {
  auto* turns = caller.state().find<LiveAssistTurns>();
  if (turns == nullptr) return fail("Live meeting assistance is not available.");
  return turns->acquire(caller.events(), caller.runtime());
}

}  // namespace

Result<OrderedJson> live_assist_displays(const ipc::Caller& caller) {
  if (caller.label() != "island") return fail(std::string(kOnlyIslandAssist));
  auto source = open_displays(caller);
  return list_live_displays(*source);
}

// Takes the run, loads the companion, announces the run, gathers speech and picture, then asks.
// The announcement comes before the checks on speech, screen and instruction, so those failures
// end an announced run through the destructor of `run`.
Task<Result<OrderedJson>> live_assist_send(const ipc::Caller& caller, std::string companion_id,
                                           std::optional<std::string> display, std::string request_id,
                                           std::optional<std::string> instruction) {
  if (caller.label() != "island") co_return fail(std::string(kOnlyIslandAssist));
  auto acquired = acquire_run(caller);
  if (!acquired) co_return std::move(acquired).error();
  std::unique_ptr<LiveAssistRun> run = std::move(*acquired);
  settings::Settings settings = copied_settings(caller);
  // Captures by reference, which holds because the coroutine's frame keeps these locals while it
  // awaits the job.
  auto load = [&run, &companion_id, &settings] { return run->load(companion_id, settings); };
  Result<void> loaded = co_await caller.runtime().run_blocking(std::move(load));
  if (!loaded) co_return std::move(loaded).error();
  Result<void> started = co_await run->start_run();
  if (!started) co_return std::move(started).error();
  const std::uint64_t now = wall_ms(caller);
  RecentSpeech speech;
  {
    OrderedJson snapshot = copied_snapshot(caller);
    speech = recent_speech_excerpt(snapshot.contains("segments") ? snapshot["segments"] : OrderedJson::array(), now);
  }
  // A screen alone is enough to go on; the evidence then says that no recent speech was available.
  if (speech.passage_count == 0 && !display) co_return fail(std::string(kNothingSaid));
  std::optional<ScreenCaptureImage> capture;
  if (display) {
    auto* screens = caller.state().find<LiveAssistScreens>();
    auto source = open_displays(caller);
    // Held by a shared pointer so that the job can be copied; a unique pointer would make the
    // lambda move-only.
    auto job = [screens, source = std::shared_ptr<platform::DisplaySource>(std::move(source)),
                id = *display]() -> Result<ScreenCaptureImage> {
      auto capturer = open_capture(screens);
      if (!capturer) {
        // The screen is still looked up first, so the failure names it.
        UnavailableCapture unavailable{capturer.error().message};
        return capture_display_png(*source, unavailable, id);
      }
      return capture_display_png(*source, **capturer, id);
    };
    // A placeholder that both branches below replace before it is read.
    Result<ScreenCaptureImage> taken = fail(std::string());
    try {
      taken = co_await caller.runtime().run_blocking(std::move(job));
    } catch (const std::exception& e) {
      taken = fail(fmt::format("Screen capture failed: {}", e.what()));
    }
    if (!taken) co_return std::move(taken).error();
    capture = std::move(*taken);
  }
  // The picture may have taken a while, so a stop asked for meanwhile is honoured before the turn
  // begins.
  if (run->stop_requested()) co_return fail(std::string(kAssistStopped));
  // Must come before `capture` is moved into `ask`, since the label is read from it.
  std::vector<std::string> sources = live_assist_sources(speech, capture);
  std::string asked = instruction.value_or(std::string(kDefaultInstruction));
  std::string trimmed = trim(asked);
  // An absent instruction gets the default, but a blank one is refused. The upper limit counts the
  // text before trimming, surrounding spaces included.
  if (trimmed.empty() || utf8_length(asked) > 2'000) co_return fail(std::string(kInstructionLength));
  LiveTurnAsk ask;
  ask.window = std::string(caller.label());
  ask.display = fmt::format("{} \u00b7 {}", trimmed, fmt::join(sources, " \u00b7 "));
  ask.message = std::move(trimmed);
  ask.evidence = speech.passage_count > 0 ? speech.text : std::string(kNoRecentSpeech);
  ask.capture = std::move(capture);
  ask.request_id = std::move(request_id);
  auto answered = co_await run->answer(std::move(ask), settings);
  if (!answered) co_return std::move(answered).error();
  OrderedJson out = OrderedJson::object();
  out["reply"] = reply_json(reply_of(answered));
  out["sources"] = sources;
  co_return out;
}

// A closed gate or a busy companion gives `answered` false without an error; failures of loading,
// classifying, announcing or answering are returned as errors. The cheap local gates come first,
// so most of the work is spent only on a plausible question.
Task<Result<OrderedJson>> live_assist_auto_send(const ipc::Caller& caller, std::string companion_id,
                                                std::string meeting_id, std::string segment_id,
                                                std::string request_id) {
  if (caller.label() != "island") co_return fail(std::string(kOnlyIslandAssist));
  OrderedJson not_answered = OrderedJson::object();
  not_answered["answered"] = false;
  not_answered["text"] = nullptr;
  settings::Settings settings = copied_settings(caller);
  if (!settings.auto_answer_enabled) co_return not_answered;
  OrderedJson snapshot = copied_snapshot(caller);
  const std::uint64_t now = wall_ms(caller);
  if (!auto_answer_snapshot_allows(snapshot, meeting_id, segment_id)) co_return not_answered;
  // The snapshot gate has just proved that a candidate exists, so the pointer is not null here.
  const OrderedJson candidate = *auto_answer_candidate(snapshot);
  const std::uint64_t ended = u64_of(candidate, "endedAt");
  // An end in the future counts as age 0 instead of wrapping. An end at 100,000 is still answered
  // at 130,000 but not at 130,001.
  if ((ended > now ? 0 : now - ended) > kAutoAnswerMaxAgeMs) co_return not_answered;
  if (!looks_like_question(text_of(candidate, "text"))) co_return not_answered;
  auto acquired = acquire_run(caller);
  if (!acquired) co_return not_answered;
  std::unique_ptr<LiveAssistRun> run = std::move(*acquired);
  auto load = [&run, &companion_id, &settings] { return run->load(companion_id, settings); };
  Result<void> loaded = co_await caller.runtime().run_blocking(std::move(load));
  if (!loaded) co_return std::move(loaded).error();
  // Uses the snapshot and time from the start, so the model judges the same speech that passed the
  // gates.
  RecentSpeech speech = recent_speech_excerpt(snapshot["segments"], now);
  if (speech.passage_count == 0) co_return not_answered;
  auto classified = co_await run->classify(std::string(kAutoAnswerClassifier), speech.text);
  if (!classified) co_return std::move(classified).error();
  if (!classification_says_answer(*classified)) co_return not_answered;
  if (run->stop_requested()) co_return not_answered;
  // Read again because `settings` is a copy from before the waits, and the person may have
  // switched automatic answers off since.
  if (auto* shared = caller.state().find<settings::Shared>(); shared == nullptr || !shared->settings().auto_answer_enabled)
    co_return not_answered;
  // The island may have heard more while the model classified.
  if (!auto_answer_snapshot_allows(copied_snapshot(caller), meeting_id, segment_id, ended)) co_return not_answered;
  // Announced only now, so a question that was turned down leaves no trace of a run in the
  // conversation.
  Result<void> started = co_await run->start_run();
  if (!started) co_return std::move(started).error();
  std::string question = trim(text_of(candidate, "text"));
  OrderedJson start = OrderedJson::object();
  start["requestId"] = request_id;
  start["companionId"] = companion_id;
  start["question"] = question;
  start["meetingId"] = meeting_id;
  start["segmentId"] = segment_id;
  // Sent before the answer is awaited, and before `question` and `request_id` are moved into `ask`
  // below.
  caller.events().emit_to("island", "live-assist-start", start);
  LiveTurnAsk ask;
  ask.window = std::string(caller.label());
  ask.display = fmt::format("What should I say? \u00b7 {}", question);
  ask.message = std::move(question);
  ask.evidence = std::move(speech.text);
  ask.request_id = std::move(request_id);
  auto answered = co_await run->answer(std::move(ask), settings);
  if (!answered) co_return std::move(answered).error();
  OrderedJson out = OrderedJson::object();
  out["answered"] = true;
  out["text"] = answered->text;
  co_return out;
}

void register_live_assist_commands(ipc::CommandRegistry& r) {
  r.sync<&live_assist_displays>("live_assist_displays");
  // The names follow the order of the handler's parameters after `caller`, so "displayId" fills
  // `display`; reorder both together.
  r.async<&live_assist_send>("live_assist_send", {"companionId", "displayId", "requestId", "instruction"});
  r.async<&live_assist_auto_send>("live_assist_auto_send", {"companionId", "meetingId", "segmentId", "requestId"});
}

}  // namespace qv::meetings
