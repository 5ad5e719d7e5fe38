// The pieces of live assist and automatic answers: the excerpt of recent speech, the screens'
// labels and captures, the question test, the classification reply and the snapshot gates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/utf8.h"
#include "app/meetings/live_assist.h"

namespace qv::meetings {
namespace {

// Builds one transcript segment as the island sends it, with times in milliseconds. Segments are
// final unless a case passes false, so each preview is visible in the case that uses it.
OrderedJson seg(std::string id, std::string source, std::uint64_t start, std::uint64_t end, std::string text,
                bool final = true) {
  OrderedJson s = OrderedJson::object();
  s["id"] = id;
  s["source"] = source;
  s["startedAt"] = start;
  s["endedAt"] = end;
  s["text"] = text;
  s["final"] = final;
  return s;
}

// Takes the vector by value and moves its elements out, so a constant table row is copied first
// and stays intact for later checks.
OrderedJson list(std::vector<OrderedJson> items) {
  OrderedJson a = OrderedJson::array();
  for (auto& i : items) a.push_back(std::move(i));
  return a;
}

// A round number of milliseconds, so the second counts in the expected lines can be read off: kNow
// is second 1,000,000, and a start at kNow - 190,000 prints as 999810.
constexpr std::uint64_t kNow = 1'000'000'000;

// The window is closed at both ends: a passage counts if it ended no more than 180,000 ms ago and
// starts no more than 5,000 ms ahead. What is left is ordered by start, then by end, then by place
// in the input, so the output is stable when both times are equal.
TEST(RecentSpeech, KeepsThePassagesOfTheWindow) {
  struct Case {
    const char* name;
    // The order in this list matters: it decides between segments whose start and end are both
    // equal.
    std::vector<OrderedJson> segments;
    std::string text;
    // The two flags describe the passages that made it into the text, not all those given: a
    // microphone passage outside the window leaves the flag false.
    bool computer;
    bool microphone;
  };
  const std::vector<Case> cases = {
      {"ended exactly 180,000 ms ago", {seg("a", "mic", kNow - 190'000, kNow - 180'000, "old")},
       "[Microphone, final, 999810] old", false, true},
      {"ended 180,001 ms ago", {seg("a", "mic", kNow - 190'000, kNow - 180'001, "old")}, "", false, false},
      {"starts 5,000 ms ahead", {seg("a", "system", kNow + 5'000, kNow + 6'000, "soon", false)},
       "[Computer, preview, 1000005] soon", true, false},
      {"starts 5,001 ms ahead", {seg("a", "system", kNow + 5'001, kNow + 6'000, "later")}, "", false, false},
      {"white space only", {seg("a", "mic", kNow - 10, kNow, " \t\u3000 ")}, "", false, false},
      {"trimmed text, both sources",
       {seg("b", "mic", kNow - 1'000, kNow, "  second  "), seg("a", "system", kNow - 2'000, kNow, "first")},
       "[Computer, final, 999998] first\n[Microphone, final, 999999] second", true, true},
      {"equal starts ordered by end, equal both in the island's order",
       {seg("x", "mic", kNow - 2'000, kNow, "late end"), seg("y", "mic", kNow - 2'000, kNow - 1'000, "early end"),
        seg("z", "mic", kNow - 2'000, kNow, "same as late")},
       "[Microphone, final, 999998] early end\n[Microphone, final, 999998] late end\n"
       "[Microphone, final, 999998] same as late",
       false, true},
  };
  for (const auto& c : cases) {
    RecentSpeech r = recent_speech_excerpt(list(c.segments), kNow);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.has_computer, c.computer) << c.name;
    EXPECT_EQ(r.has_microphone, c.microphone) << c.name;
    // The expected count comes from the text itself: lines are joined by a newline with none at
    // the end, so two lines hold one newline. Empty text needs its own branch, since the sum would
    // give 1.
    EXPECT_EQ(r.passage_count, c.text.empty() ? 0u : static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n') + 1))
        << c.name;
  }
}

TEST(RecentSpeech, ThirteenPassagesGiveTheNewestTwelve) {
  std::vector<OrderedJson> segments;
  // Starts run from second 999980 for p0 to 999992 for p12, and all end at kNow, so only the start
  // decides which passage is the oldest and must go.
  for (int i = 0; i < 13; ++i)
    segments.push_back(seg("s" + std::to_string(i), "mic", kNow - 20'000 + i * 1'000, kNow, "p" + std::to_string(i)));
  RecentSpeech r = recent_speech_excerpt(list(segments), kNow);
  EXPECT_EQ(r.passage_count, 12u);
  // The closing bracket and the newline tie the search to a whole line. If p0 were kept it would
  // come first and so be followed by a newline.
  EXPECT_EQ(r.text.find("] p0\n"), std::string::npos);
  EXPECT_TRUE(r.text.starts_with("[Microphone, final, 999981] p1\n"));
  EXPECT_TRUE(r.text.ends_with("] p12"));
}

// Passages are taken from the newest back until 5,000 characters are used, then printed oldest
// first. The passage that crosses the limit is shortened, and anything older is left out.
TEST(RecentSpeech, TheBudgetCutsOnlyTheOldestPassageTaken) {
  // Two such passages already exceed 5,000 characters, so the second must be cut and the third
  // finds no room.
  const std::string long_text(3'000, 'w');
  RecentSpeech r = recent_speech_excerpt(list({seg("old", "system", kNow - 3'000, kNow, long_text),
                                               seg("mid", "mic", kNow - 2'000, kNow, long_text),
                                               seg("new", "mic", kNow - 1'000, kNow, long_text)}),
                                         kNow);
  ASSERT_EQ(r.passage_count, 2u);
  // The texts hold no newline, so the first one found separates the shortened older line from the
  // whole newest line.
  const auto cut = r.text.find('\n');
  const std::string newest = "[Microphone, final, 999999] " + long_text;
  EXPECT_EQ(r.text.substr(cut + 1), newest);
  // The newest line is a 28-character prefix plus 3,000, or 3,028, which leaves 1,972 for the
  // older one. The prefix counts towards the budget, but the newline between the lines does not:
  // the whole text is 5,001 characters long.
  EXPECT_EQ(utf8_length(r.text.substr(0, cut)), 5'000 - utf8_length(newest));
  // The cut spares the front of the line, so the reader still sees who spoke and when.
  EXPECT_TRUE(r.text.starts_with("[Microphone, final, 999998] www"));
  EXPECT_FALSE(r.has_computer);  // the oldest line was never reached
}

TEST(LiveAssistSources, NameTheKindsOfSpeechAndTheScreen) {
  // The text is a mere "x" in both values: the source line is made from the count and the two
  // flags, not by counting lines of text.
  RecentSpeech mic{"x", 3, false, true};
  RecentSpeech both{"x", 2, true, true};
  std::optional<ScreenCaptureImage> screen = ScreenCaptureImage{"Screen 1 \u00b7 Main screen \u00b7 4 \u00d7 4", ""};
  EXPECT_EQ(live_assist_sources(mic, std::nullopt), std::vector<std::string>{"3 recent passages (Microphone)"});
  // Speech comes before the screen, and the screen is named by the label its capture carries.
  EXPECT_EQ(live_assist_sources(both, screen),
            (std::vector<std::string>{"2 recent passages (Computer + Microphone)", screen->label}));
  // An excerpt with no passages adds no entry, so there is no line about 0 recent passages.
  EXPECT_EQ(live_assist_sources(RecentSpeech{}, screen), std::vector<std::string>{screen->label});
}

// Positions are signed, unlike sizes, because a screen can lie left of or above the origin of the
// desktop.
platform::DisplayInfo display(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w,
                              std::uint32_t h, bool primary = false) {
  platform::DisplayInfo d;
  d.name = std::move(name);
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.primary = primary;
  return d;
}

// The direction comes from the offset between the two screens' top left corners, and the larger
// distance wins. From a main screen at 1000, 1000, a screen at 0, 1500 is off by -1000 and 500, so
// it is left of main. A tie goes to the horizontal direction, and no offset at all counts as
// right.
TEST(LiveAssistScreens, LabelsSayWhereEachScreenIs) {
  const std::optional<MainPosition> main = MainPosition{1'000, 1'000};
  struct Case {
    platform::DisplayInfo screen;
    // Empty when no main screen is known. There is then nothing to measure from, and the label
    // falls back to a connected screen.
    std::optional<MainPosition> main;
    std::string label;
  };
  const std::vector<Case> cases = {
      {display("A", 1'000, 1'000, 1920, 1080, true), main, "Screen 1 \u00b7 Main screen \u00b7 1920 \u00d7 1080"},
      {display("B", 0, 1'500, 800, 600), main, "Screen 1 \u00b7 Left of main \u00b7 800 \u00d7 600"},  // lower left
      {display("B", 500, 1'500, 800, 600), main, "Screen 1 \u00b7 Left of main \u00b7 800 \u00d7 600"},  // |dx| = |dy|
      {display("B", 1'000, 1'000, 800, 600), main, "Screen 1 \u00b7 Right of main \u00b7 800 \u00d7 600"},
      {display("B", 1'100, 0, 800, 600), main, "Screen 1 \u00b7 Above main \u00b7 800 \u00d7 600"},
      {display("B", 900, 2'080, 800, 600), main, "Screen 1 \u00b7 Below main \u00b7 800 \u00d7 600"},
      {display("B", 0, 0, 0, 0), std::nullopt, "Screen 1 \u00b7 Connected screen \u00b7 0 \u00d7 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_label(0, c.screen, c.main), c.label);
  // The index counts from 0 and the label from 1, so index 2 reads Screen 3. The output's name
  // does not appear in the label.
  EXPECT_EQ(display_label(2, display("C", 0, 0, 1, 1), std::nullopt), "Screen 3 \u00b7 Connected screen \u00b7 1 \u00d7 1");
}

TEST(LiveAssistScreens, ListsEveryScreenWithAStableId) {
  platform::ScriptedDisplaySource source;
  // The main screen is second on purpose: the label of the first can only be right if the main
  // screen's position is found before labels are made.
  source.set_displays({display("DP-1", 1920, 0, 1280, 1024), display("HDMI-1", 0, 0, 1920, 1080, true)});
  auto listed = list_live_displays(source);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["label"], "Screen 1 \u00b7 Right of main \u00b7 1280 \u00d7 1024");
  EXPECT_EQ((*listed)[1]["label"], "Screen 2 \u00b7 Main screen \u00b7 1920 \u00d7 1080");
  // The JSON keeps its keys in the order they were added, so this fixes the id as the first key of
  // each entry.
  EXPECT_EQ((*listed)[0].begin().key(), "id");
  EXPECT_NE((*listed)[0]["id"], (*listed)[1]["id"]);
  // The id follows the output, not its place in the list.
  source.set_displays({display("HDMI-1", 0, 0, 1920, 1080, true)});
  // HDMI-1 has moved from second place to first, so its label number changes while its id must
  // not. A choice made earlier then still points at the same output.
  EXPECT_EQ((*list_live_displays(source))[0]["id"], (*listed)[1]["id"]);
  source.fail_displays("no server");
  auto failed = list_live_displays(source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not list screens: no server");
}

// Stands in for the real screen grabber: it ignores the position and returns an image of exactly
// the size asked for, so the tests can follow a size from the display list to the finished PNG.
class PaintedScreen : public platform::ScreenCapture {
 public:
  // While this is set each capture fails with its text; while it is empty captures succeed.
  std::optional<std::string> error;
  Result<platform::RgbaImage> capture(std::int32_t, std::int32_t, std::uint32_t width, std::uint32_t height) override {
    if (error) return fail(*error);
    platform::RgbaImage image;
    image.width = width;
    image.height = height;
    // Four bytes per pixel. Widening the first factor makes the whole product a size_t instead of
    // a 32-bit one.
    image.rgba.assign(std::size_t{width} * height * 4, 0x80);
    return image;
  }
};

// Reads the size from the PNG header rather than decoding the image. The 8-byte signature, the
// 4-byte chunk length and the 4-byte name IHDR come first, which puts the width at byte 16 and the
// height at byte 20. The string must hold at least 24 bytes.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // PNG numbers are big-endian. Each char goes through uint8_t first, because a signed char of
  // 0x80 or more would otherwise spread its sign into the higher bytes.
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

TEST(LiveAssistScreens, CapturesAreScaledToTheLongestEdge) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The longest edge is limited to 1280 and smaller screens are not enlarged. 3840 x 2160 shrinks
  // by three to 1280 x 720. For 2561 x 1 the short edge would be about 0.4998 and round to 0, so
  // it is held at 1.
  const std::vector<Case> cases = {{3840, 2160, 1280, 720}, {1280, 1024, 1280, 1024}, {2561, 1, 1280, 1}, {1, 2561, 1, 1280}};
  for (const auto& c : cases) {
    // The size rule is checked alone here and again below through the encoded image, so a mismatch
    // shows whether the rule or the scaling is at fault.
    EXPECT_EQ(capture_size(c.w, c.h), std::pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
    platform::ScriptedDisplaySource source;
    source.set_displays({display("DP-1", 0, 0, c.w, c.h, true)});
    PaintedScreen screen;
    // The id is taken from a listing, as a caller would get it, and copied into a string because
    // the listing is a temporary that ends with this statement.
    const std::string id = (*list_live_displays(source))[0]["id"];
    auto taken = capture_display_png(source, screen, id);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(taken->png.starts_with("\x89PNG"));
    EXPECT_EQ(png_size(taken->png), std::pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
    // The label gives the screen's own size, not that of the scaled image: a 1280 x 720 picture of
    // a 3840 x 2160 screen still says 3840 × 2160.
    EXPECT_EQ(taken->label, fmt::format("Screen 1 \u00b7 Main screen \u00b7 {} \u00d7 {}", c.w, c.h));
  }
}

TEST(LiveAssistScreens, CaptureFailuresSayWhy) {
  platform::ScriptedDisplaySource source;
  source.set_displays({display("DP-1", 0, 0, 640, 480, true)});
  PaintedScreen screen;
  // The grabber would succeed at this point, so the failure can only come from looking up an id
  // that no listed screen has.
  auto gone = capture_display_png(source, screen, "12345");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kScreenGone);
  screen.error = "BadMatch";
  // The id has to be fetched while listing still works; the last step below needs it after listing
  // has been made to fail.
  const std::string id = (*list_live_displays(source))[0]["id"];
  auto failed = capture_display_png(source, screen, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not capture Screen 1 \u00b7 Main screen \u00b7 640 \u00d7 480: BadMatch");
  source.fail_displays("no server");
  // The grabber is still set to fail with BadMatch, yet the listing error is reported: the screens
  // are listed again for each capture, before anything is grabbed.
  EXPECT_EQ(capture_display_png(source, screen, id).error().message, "Could not list screens: no server");
}

TEST(AutoAnswers, QuestionTest) {
  struct Case {
    std::string text;
    bool question;
  };
  // The cases show two ways to pass: two words with an ASCII question mark anywhere, or four words
  // without one. A single word fails even with a mark, a full-width mark does not count, and the
  // ideographic space separates words. Length is limited too: 794 + 6 = 800 characters pass and
  // 796 + 6 = 802 do not.
  const std::vector<Case> cases = {
      {"ready now?", true},
      {"ready now", false},
      {"can you hear me", true},
      {"ready?", false},
      {"?", false},
      {"a b?c", true},
      {"  what   time\u3000is it  ", true},
      {"\u4eca\u65e5\u306f\u4f55\u6642\u3067\u3059\u304b\uff1f", false},  // one word, full-width mark
      {"ready now\uff1f", false},
      {std::string(796, 'x') + " a b c", false},  // 802 characters
      {std::string(794, 'x') + " a b c", true},   // 800 characters
  };
  // Only the first 40 bytes are printed on failure, which keeps the 800-character cases readable.
  for (const auto& c : cases) EXPECT_EQ(looks_like_question(c.text), c.question) << c.text.substr(0, 40);
}

// Code fences are stripped, even when doubled, and the rest must parse as an object whose answer
// is the boolean true. The string "true", the number 1, an array, plain prose and an empty reply
// all mean no, so an unclear reply never starts an answer in these cases.
TEST(AutoAnswers, OnlyTheJsonValueTrueAnswers) {
  struct Case {
    std::string reply;
    bool answer;
  };
  const std::vector<Case> cases = {
      {R"({"answer":true})", true},
      {"  ```json\n{\"answer\": true}\n```  ", true},
      {"```json```json{\"answer\":true}``````", true},
      {"```\n{\"answer\":true}\n```", true},
      {R"({"answer":"true"})", false},
      {R"({"answer":1})", false},
      {R"({"answer":false})", false},
      {R"({"other":true})", false},
      {"[true]", false},
      {"I can't help with classifying this.", false},
      {"", false},
      // A reply nested too deeply is no reply at all, whatever it says first.
      {R"({"answer":true,"why":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", false},
  };
  // The cut matters most for the last case, whose reply is over 200,000 characters long.
  for (const auto& c : cases) EXPECT_EQ(classification_says_answer(c.reply), c.answer) << c.reply.substr(0, 40);
}

// Builds the state the island reports. The microphone is set to listening in every snapshot, so
// only the computer source's state varies between the cases.
OrderedJson snapshot(std::string meeting, std::string status, std::string system, std::vector<OrderedJson> segments) {
  OrderedJson s = OrderedJson::object();
  s["meetingId"] = meeting;
  s["status"] = status;
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  s["sources"] = OrderedJson{{"system", system}, {"mic", "listening"}};
  s["segments"] = list(std::move(segments));
  return s;
}

TEST(AutoAnswers, SnapshotGates) {
  // The candidate in most cases: final computer speech that ends at 2,000. The times of the other
  // segments are chosen around that end.
  const auto q = seg("q", "system", 1'000, 2'000, "what do you think?");
  struct Case {
    const char* name;
    OrderedJson snapshot;
    std::string meeting;
    std::string segment;
    bool allowed;
  };
  // The candidate must be the final computer segment that ends last, with ties going to the later
  // one in the list. A computer preview blocks it only if it started after the candidate ended:
  // 2,001 blocks and 1,999 does not. The microphone segment ending at 2,500 changes nothing, and a
  // preview is never a candidate itself.
  const std::vector<Case> cases = {
      {"listening, the candidate", snapshot("m1", "listening", "listening", {q}), "m1", "q", true},
      {"meeting differs in case", snapshot("m1", "listening", "listening", {q}), "M1", "q", false},
      {"capture not listening", snapshot("m1", "paused", "listening", {q}), "m1", "q", false},
      {"computer audio idle", snapshot("m1", "listening", "idle", {q}), "m1", "q", false},
      {"a later final computer segment",
       snapshot("m1", "listening", "listening", {q, seg("r", "system", 2'100, 2'500, "more")}), "m1", "q", false},
      {"a later microphone segment does not count",
       snapshot("m1", "listening", "listening", {q, seg("r", "mic", 2'100, 2'500, "mine")}), "m1", "q", true},
      {"equal ends: the later in order",
       snapshot("m1", "listening", "listening", {q, seg("r", "system", 1'500, 2'000, "tie")}), "m1", "r", true},
      {"equal ends: not the earlier",
       snapshot("m1", "listening", "listening", {q, seg("r", "system", 1'500, 2'000, "tie")}), "m1", "q", false},
      {"a preview started after the candidate ended",
       snapshot("m1", "listening", "listening", {q, seg("p", "system", 2'001, 2'400, "and", false)}), "m1", "q", false},
      {"a preview started before it ended",
       snapshot("m1", "listening", "listening", {q, seg("p", "system", 1'999, 2'400, "and", false)}), "m1", "q", true},
      {"no final computer segment", snapshot("m1", "listening", "listening", {seg("p", "system", 1, 2, "x", false)}),
       "m1", "p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_answer_snapshot_allows(c.snapshot, c.meeting, c.segment), c.allowed) << c.name;
}

}  // namespace
}  // namespace qv::meetings
