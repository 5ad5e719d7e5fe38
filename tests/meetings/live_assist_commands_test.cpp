// The order of the live-assist commands against a scripted companion slot: what each request
// takes, announces and releases, and where the stop, the settings and the island's newer
// speech end it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/ipc/call.h"
#include "app/ipc/state.h"
#include "app/meetings/live_assist.h"
#include "app/meetings/transcript.h"
#include "app/meetings/transcript_state.h"
#include "app/settings/settings.h"
#include "tests/support/fake_time.h"
#include "tests/support/recording_sink.h"

namespace qv::meetings {
namespace {

// The scripted slot fails with this text and the test compares the command's error with it, so the
// refusal must pass through unchanged.
constexpr std::string_view kBusy = "A companion is already responding. Stop or wait for that conversation first.";

// Records every step; the hooks run at the step they name.
struct Script {
  // Guards the step list, which is written on the runtime's threads and read by the test. The
  // hooks are called without holding it, so they may do work that records steps themselves.
  std::mutex mu;
  std::vector<std::string> steps;
  bool busy = false;
  std::string classification = R"({"answer":true})";
  std::function<void()> while_classifying;
  std::function<void()> while_capturing;
  bool stop = false;
  // Holds a copy of the last request for an answer, and stays empty when a command ends before
  // asking for one.
  std::optional<LiveTurnAsk> asked;
  void note(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

// Stands for the companion slot while a command holds it. Its lifetime is the hold: the command
// gets it from acquire, and destroying it records the release, so a step list without a release at
// its end means the run was kept.
class ScriptedRun final : public LiveAssistRun {
 public:
  explicit ScriptedRun(Script& s) : s_(s) {}
  // The text tells whether the run had been started. An automatic answer dropped after
  // classification therefore ends in "release", and one that got further in "end run, release".
  ~ScriptedRun() override { s_.note(started_ ? "end run, release" : "release"); }
  Result<void> load(std::string_view companion, const settings::Settings&) override {
    s_.note("load " + std::string(companion));
    return ok();
  }
  Task<Result<void>> start_run() override {
    started_ = true;
    s_.note("start run");
    co_return ok();
  }
  bool stop_requested() const override { return s_.stop; }
  Task<Result<std::string>> classify(std::string system, std::string) override {
    // Another system text gives a different step, so a command that classifies with the wrong
    // prompt fails on the step list.
    s_.note(system == kAutoAnswerClassifier ? "classify" : "classify with another text");
    // The hook runs before the result is returned, so whatever it changes is already in place when
    // the command resumes and makes its checks.
    if (s_.while_classifying) s_.while_classifying();
    co_return s_.classification;
  }
  Task<Result<LiveTurnReply>> answer(LiveTurnAsk ask, const settings::Settings&) override {
    s_.note("answer");
    s_.asked = ask;
    co_return LiveTurnReply{"Say yes.", {"a note"}};
  }

 private:
  Script& s_;
  bool started_ = false;
};

class ScriptedTurns final : public LiveAssistTurns {
 public:
  explicit ScriptedTurns(Script& s) : s_(s) {}
  Result<std::unique_ptr<LiveAssistRun>> acquire(ipc::EventSink&, AsyncRuntime&) override {
    // A busy slot fails before anything is noted, which is why the tests expect an empty step list
    // in that case.
    if (s_.busy) return fail(std::string(kBusy));
    s_.note("acquire");
    return std::unique_ptr<LiveAssistRun>(std::make_unique<ScriptedRun>(s_));
  }

 private:
  Script& s_;
};

// A screen that runs the script's hook while it is captured.
class HookedCapture final : public platform::ScreenCapture {
 public:
  explicit HookedCapture(Script& s) : s_(s) {}
  Result<platform::RgbaImage> capture(std::int32_t, std::int32_t, std::uint32_t w, std::uint32_t h) override {
    // Runs in the middle of the command, after the run has started and before an answer is asked
    // for, which is the moment the stop case needs.
    if (s_.while_capturing) s_.while_capturing();
    // Four bytes per pixel, all 0xff, give an opaque white picture; 64 by 48 takes 12,288 bytes.
    // Widening the width first keeps the product out of 32-bit arithmetic.
    platform::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xff)};
    return image;
  }

 private:
  Script& s_;
};

// A fixed present in milliseconds, shared by the fake clock and the segment times, makes the ages
// exact to the millisecond.
constexpr std::uint64_t kNow = 1'800'000'000'000;

Json segment(std::string id, std::string source, std::uint64_t start, std::uint64_t end, std::string text,
             bool final = true) {
  return Json{{"id", id},     {"source", source}, {"startedAt", start}, {"endedAt", end},
              {"text", text}, {"final", final},   {"translation", ""},  {"translatedSource", ""},
              {"translatedLanguage", ""}, {"speakerIds", Json::array()}, {"speakerName", ""}};
}

// Puts scripted services in the registry the commands are given, so the real command code runs
// against a fake slot, screen and clock. Automatic answers are switched on here; a test that wants
// them off stores changed settings.
class LiveAssistCommands : public ::testing::Test {
 public:
  LiveAssistCommands() {
    settings::Settings s = settings::default_settings();
    s.auto_answer_enabled = true;
    shared = std::make_shared<settings::Shared>(s);
    EXPECT_TRUE(registry.manage(shared).ok());
    EXPECT_TRUE(registry.manage(transcript).ok());
    // The pointer is converted to the interface first, so that the service is registered as
    // LiveAssistTurns and not under the scripted class.
    EXPECT_TRUE(registry.manage(std::shared_ptr<LiveAssistTurns>(std::make_shared<ScriptedTurns>(script))).ok());
    auto clock = std::make_shared<LiveAssistClock>();
    // The clock keeps a plain pointer to a member of the fixture. That member is declared before
    // the registry and so outlives the registry's hold on the clock.
    clock->time = &time;
    EXPECT_TRUE(registry.manage(clock).ok());
    EXPECT_TRUE(registry.manage<LiveAssistScreens>(std::make_shared<OneScreen>(script)).ok());
  }

  // One 64x48 screen, "DP-1", captured through the script.
  class OneScreen final : public LiveAssistScreens {
   public:
    explicit OneScreen(Script& script) : script_(script) {}
    // Each call builds a new source with the same single primary display, so its id can be fetched
    // before the command looks the display up again.
    std::unique_ptr<platform::DisplaySource> displays() const override {
      auto source = std::make_unique<platform::ScriptedDisplaySource>();
      platform::DisplayInfo d;
      d.name = "DP-1";
      d.width = 64;
      d.height = 48;
      d.primary = true;
      source->set_displays({d});
      return std::unique_ptr<platform::DisplaySource>(std::move(source));
    }
    Result<std::unique_ptr<platform::ScreenCapture>> capture() const override {
      return std::unique_ptr<platform::ScreenCapture>(std::make_unique<HookedCapture>(script_));
    }

   private:
    Script& script_;
  };

  // Publishes through the same function as the island, with a revision one higher each time, so a
  // second call in a test is a newer transcript and not a repeat.
  void publish(Json segments) {
    Json s{{"revision", ++revision},  {"meetingId", "m1"},     {"startedAt", 1},
           {"status", "listening"},   {"sources", {{"system", "listening"}, {"mic", "listening"}}},
           {"segments", segments},    {"answers", Json::array()}, {"error", ""},
           {"speechModel", "base"},   {"translationLanguage", ""}, {"translating", false}};
    auto published = publish_transcript(ipc::Caller("island", context), *transcript, {OrderedJson(s), ""});
    // A failed assertion in a helper leaves just the helper, not the test that called it.
    ASSERT_TRUE(published) << published.error().message;
  }

  std::string screen_id() { return (*live_assist_displays(ipc::Caller("island", context)))[0]["id"]; }

  // Starts the command on the runtime and blocks until its result is there, so the tests can look
  // at the steps right after the call.
  Result<OrderedJson> send(std::optional<std::string> display, std::optional<std::string> instruction) {
    return boost::asio::co_spawn(rt.executor(),
                                 live_assist_send(ipc::Caller("island", context), "quon", std::move(display), "r1",
                                                  std::move(instruction)),
                                 boost::asio::use_future)
        .get();
  }
  // The default segment id is the one the tests publish as the question.
  Result<OrderedJson> auto_send(std::string segment = "q") {
    return boost::asio::co_spawn(rt.executor(),
                                 live_assist_auto_send(ipc::Caller("island", context), "quon", "m1", segment, "a1"),
                                 boost::asio::use_future)
        .get();
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(script.mu);
    return script.steps;
  }
  // The sink is not cleared between cases, so this is a running total and callers compare it
  // before and after.
  std::size_t starts() {
    std::lock_guard lock(sink.mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : sink.events) n += name == "island:live-assist-start";
    return n;
  }

  // Declared first and therefore destroyed last, because the services in the registry hold
  // references to it.
  Script script;
  AsyncRuntime rt{1, 1};
  std::shared_ptr<settings::Shared> shared;
  std::shared_ptr<TranscriptState> transcript = std::make_shared<TranscriptState>(settings::default_settings());
  test::RecordingSink sink;
  test::FakeTime time{kNow};
  ipc::StateRegistry registry;
  ipc::DispatchContext context{&registry, &sink, &rt};
  std::uint64_t revision = 0;
};

TEST_F(LiveAssistCommands, SendTakesTheSlotAnnouncesTheRunAndReleasesBoth) {
  publish(Json::array({segment("a", "mic", kNow - 2'000, kNow - 1'000, "we ship friday")}));
  struct Case {
    const char* name;
    std::optional<std::string> instruction;
    bool with_screen;
    bool stop_while_capturing;
    std::string error;  // empty: answered
    std::vector<std::string> steps;
  };
  const std::vector<std::string> full = {"acquire", "load quon", "start run", "answer", "end run, release"};
  // The refusals in this table come after the run has started, so even they must end the run and
  // give the slot back. The only difference from the full list is the missing answer.
  const std::vector<std::string> refused = {"acquire", "load quon", "start run", "end run, release"};
  // The length is counted before trimming: one space, 1,999 letters and one space make 2,001 and
  // are refused, though 1,999 would remain. Three spaces are within the limit but leave no
  // instruction.
  const std::vector<Case> cases = {
      {"the default instruction", std::nullopt, false, false, "", full},
      {"2,000 characters", std::string(2'000, 'i'), false, false, "", full},
      {"three spaces", "   ", true, false, std::string(kInstructionLength), refused},
      {"2,001 before trimming", " " + std::string(1'999, 'i') + " ", false, false, std::string(kInstructionLength),
       refused},
      {"stopped while the screen is captured", "help", true, true, std::string(kAssistStopped), refused},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script.mu);
      script.steps.clear();
      script.stop = false;
      script.asked.reset();
      // Sets the stop during the capture, so the command has to look at it again afterwards. Cases
      // without the stop clear the hook left by an earlier one.
      script.while_capturing = c.stop_while_capturing ? std::function<void()>([this] { script.stop = true; }) : nullptr;
    }
    auto r = send(c.with_screen ? std::optional(screen_id()) : std::nullopt, c.instruction);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // The raw string needs its own delimiter because the expected text itself contains a closing
      // parenthesis followed by a quote.
      EXPECT_EQ(r->dump(), R"j({"reply":{"text":"Say yes.","progress":["a note"]},"sources":["1 recent passages (Microphone)"]})j")
          << c.name;
      ASSERT_TRUE(script.asked) << c.name;
      EXPECT_EQ(script.asked->message, c.instruction.value_or("What should I say?")) << c.name;
      EXPECT_EQ(script.asked->request_id, "r1");
      // The evidence gives the start of the segment in whole seconds, while the segment stores
      // milliseconds: kNow less 2,000 becomes 1799999998.
      EXPECT_EQ(script.asked->evidence, "[Microphone, final, " + std::to_string((kNow - 2'000) / 1000) + "] we ship friday");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    EXPECT_EQ(steps(), c.steps) << c.name;
  }
}

// No transcript is published here, so the cases differ only in the slot, the screen and the
// caller.
TEST_F(LiveAssistCommands, SendRefusals) {
  script.busy = true;
  auto busy = send(std::nullopt, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kBusy);
  EXPECT_TRUE(steps().empty());
  script.busy = false;

  auto silent = send(std::nullopt, std::nullopt);  // nothing said and no screen
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, kNothingSaid);
  // The list holds this call alone, since the busy attempt before it recorded nothing. The lack of
  // speech is noticed after the run has started, so the run is ended as well.
  EXPECT_EQ(steps(), (std::vector<std::string>{"acquire", "load quon", "start run", "end run, release"}));

  // A chosen screen is enough without speech.
  auto screen = send(screen_id(), std::nullopt);
  ASSERT_TRUE(screen) << screen.error().message;
  EXPECT_EQ((*screen)["sources"], OrderedJson::array({"Screen 1 \u00b7 Main screen \u00b7 64 \u00d7 48"}));
  ASSERT_TRUE(script.asked && script.asked->capture);
  EXPECT_EQ(script.asked->evidence, kNoRecentSpeech);
  // The text shown to the user joins the default question and the screen's label, while the
  // evidence states separately that there was no recent speech.
  EXPECT_EQ(script.asked->display, "What should I say? \u00b7 Screen 1 \u00b7 Main screen \u00b7 64 \u00d7 48");

  auto elsewhere = boost::asio::co_spawn(rt.executor(),
                                         live_assist_send(ipc::Caller("workspace", context), "quon", std::nullopt, "r",
                                                          std::nullopt),
                                         boost::asio::use_future)
                       .get();
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, kOnlyIslandAssist);
}

// Classification comes before the run starts, and the conditions can change while it waits. Each
// hook changes one of them, and the command must then release the slot without starting a run or
// announcing anything.
TEST_F(LiveAssistCommands, AutomaticAnswersCheckAgainAfterTheClassification) {
  struct Case {
    const char* name;
    std::uint64_t age_ms;
    bool busy;
    std::function<void(LiveAssistCommands&)> while_classifying;
    bool answered;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> answered = {"acquire", "load quon", "classify", "start run", "answer",
                                             "end run, release"};
  const std::vector<std::string> classified = {"acquire", "load quon", "classify", "release"};
  // The age counts from the end of the segment: 30,000 ms is still answered, 30,001 ms is not. A
  // segment that is too old never takes the slot, and a busy slot gives a plain "not answered"
  // where a manual send would give an error.
  const std::vector<Case> cases = {
      {"30,000 ms old", 30'000, false, nullptr, true, answered},
      {"30,001 ms old", 30'001, false, nullptr, false, {}},
      {"busy", 1'000, true, nullptr, false, {}},
      {"stopped while classifying", 1'000, false, [](LiveAssistCommands& t) { t.script.stop = true; }, false,
       classified},
      {"turned off while classifying", 1'000, false,
       [](LiveAssistCommands& t) {
         auto s = t.shared->settings();
         s.auto_answer_enabled = false;
         t.shared->store(s);
       },
       false, classified},
      {"a newer final segment while classifying", 1'000, false,
       [](LiveAssistCommands& t) {
         t.publish(Json::array({segment("q", "system", kNow - 3'000, kNow - 1'000, "Can you take this one?"),
                                segment("q2", "system", kNow - 900, kNow - 100, "Anyone else here?")}));
       },
       false, classified},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script.mu);
      script.steps.clear();
      script.stop = false;
      script.busy = c.busy;
      script.while_classifying = c.while_classifying ? std::function<void()>([this, &c] { c.while_classifying(*this); })
                                                     : nullptr;
    }
    // An earlier case turns the setting off from its hook, so it is switched back on before every
    // case.
    auto s = shared->settings();
    s.auto_answer_enabled = true;
    shared->store(s);
    // The spaces around the text are there for the check below, which expects the message without
    // them.
    publish(Json::array({segment("q", "system", kNow - c.age_ms - 2'000, kNow - c.age_ms, "  Can you take this one?  ")}));
    const std::size_t starts_before = starts();
    auto r = auto_send();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->dump(), c.answered ? R"({"answered":true,"text":"Say yes."})" : R"({"answered":false,"text":null})")
        << c.name;
    EXPECT_EQ(steps(), c.steps) << c.name;
    // Counted as a difference because the recorded events add up over the cases. An unanswered
    // question must not announce a start to the island.
    EXPECT_EQ(starts() - starts_before, c.answered ? 1u : 0u) << c.name;
    if (c.answered) {
      EXPECT_EQ(script.asked->message, "Can you take this one?");
      EXPECT_EQ(script.asked->display, "What should I say? \u00b7 Can you take this one?");
      // An automatic answer is built from speech alone; no screen is captured for it.
      EXPECT_FALSE(script.asked->capture);
    }
  }
}

// The setting is checked before the slot is taken, so with it off there is not even an acquire,
// and the result is an ordinary "not answered", not an error.
TEST_F(LiveAssistCommands, AutomaticAnswersOffAskNothing) {
  auto s = shared->settings();
  s.auto_answer_enabled = false;
  shared->store(s);
  publish(Json::array({segment("q", "system", kNow - 3'000, kNow - 1'000, "Can you take this one?")}));
  auto r = auto_send();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"answered":false,"text":null})");
  EXPECT_TRUE(steps().empty());
}

}  // namespace
}  // namespace qv::meetings
