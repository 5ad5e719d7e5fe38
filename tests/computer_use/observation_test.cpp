// Whether the screen changed: the FNV-1a hash and the held-back repeat, the tile fingerprint,
// the settle wait on a fake clock and a scripted screen, the report header, and the element
// list changes with their cap.

#include <gtest/gtest.h>

#include <cstring>

#include "app/computer_use/observation.h"

namespace qv::computer_use {
namespace {

using namespace std::chrono_literals;

// Feeds small hand-built inputs to the code that decides whether a capture differs from the last
// one and compares exact results. `blank` and `paint` make pictures whose sampled pixels are
// known, `frame` turns them into screens with a chosen number of changed tiles, and `Screen` plays
// those back to `wait_until_settled` as both camera and clock. Time there moves by the requested
// waits alone, so elapsed milliseconds and sample counts can be checked for equality without real
// sleeping.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CaptureObservation, Fnv1a) {
  EXPECT_EQ(fnv1a64(bytes("")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64(bytes("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(bytes("foobar")), 0x85944171f73967e8ULL);
}

TEST(CaptureObservation, UnchangedScreenIsHeldBackTwice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::string>> captures;
    std::vector<bool> held_back;
  };
  // The first sight of a screen is reported, the next two repeats are held back, and the fourth
  // goes through and starts the cycle again. The record compares with the latest capture alone:
  // returning to "window:1" after "window:2" counts as new although the hash is still 1.
  const Case cases[] = {
      {"four identical captures", {{1, "screen"}, {1, "screen"}, {1, "screen"}, {1, "screen"}}, {false, true, true, false}},
      {"six identical captures", {{1, "s"}, {1, "s"}, {1, "s"}, {1, "s"}, {1, "s"}, {1, "s"}},
       {false, true, true, false, true, true}},
      {"another window in between", {{1, "window:1"}, {1, "window:2"}, {1, "window:1"}}, {false, false, false}},
      {"the picture changed", {{1, "screen"}, {2, "screen"}, {2, "screen"}}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One record per case, since its count of repeats carries over from call to call.
    UnchangedRecord record;
    std::vector<bool> got;
    for (const auto& [hash, label] : c.captures) got.push_back(record.capture_unchanged(hash, label));
    EXPECT_EQ(got, c.held_back);
  }
}

TEST(CaptureObservation, Header) {
  CapturePlan screen;
  screen.front_text = "\"Untitled - Notepad\" (notepad)";
  CapturePlan window;
  window.window = 5;
  CaptureGeometry g{.image_width = 1280, .image_height = 720};
  EXPECT_EQ(capture_header(screen, g, true),
            "Image 1280x720 of the screen: coordinates are pixels of this image; @x,y on a line is that element's "
            "center.\nFront window: \"Untitled - Notepad\" (notepad).");
  // The size is stated even without an image, because the @x,y values still refer to that pixel
  // grid.
  EXPECT_EQ(capture_header(window, g, false), "No image this time; @x,y are pixels of a 1280x720 image of this window.");
}

Picture blank(std::uint32_t w, std::uint32_t h) { return Picture{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)}; }

// Sets all four channels, alpha included. There is no bounds check, so x and y must lie inside the
// picture.
void paint(Picture& p, std::uint32_t x, std::uint32_t y, std::uint8_t value) {
  std::memset(p.rgba.data() + (std::size_t{y} * p.width + x) * 4, value, 4);
}

TEST(CaptureObservation, Fingerprint) {
  Picture p = blank(33, 1);
  const Fingerprint before = screen_fingerprint(p);
  ASSERT_EQ(before.size(), 2u);
  // Tile 0 holds the samples at x = 0, 4, ..., 28 and tile 1 the one at x = 32.
  std::uint64_t zero_tile = 0xcbf29ce484222325ULL, one_sample = 0xcbf29ce484222325ULL;
  // XOR with a zero sample leaves the hash as it is, so what remains is one multiplication by the
  // FNV prime per sample: eight for tile 0, one for tile 1. A whole pixel is one step, not four.
  for (int i = 0; i < 8; ++i) zero_tile *= 0x100000001b3ULL;
  one_sample *= 0x100000001b3ULL;
  EXPECT_EQ(before, (Fingerprint{zero_tile, one_sample}));

  paint(p, 1, 0, 9);  // not a sampled pixel
  EXPECT_EQ(fingerprint_difference(before, screen_fingerprint(p)), 0u);
  paint(p, 32, 0, 9);
  // `before` stays the reference while the paint accumulates, hence 1 here and 2 after the next
  // pixel.
  EXPECT_EQ(fingerprint_difference(before, screen_fingerprint(p)), 1u);
  paint(p, 4, 0, 9);
  EXPECT_EQ(fingerprint_difference(before, screen_fingerprint(p)), 2u);

  EXPECT_EQ(screen_fingerprint(blank(64, 64)).size(), 4u);
  // Partial tiles count: 65 pixels across need 3 tiles and 33 down need 2, giving 6.
  EXPECT_EQ(screen_fingerprint(blank(65, 33)).size(), 6u);
  EXPECT_TRUE(screen_fingerprint(blank(0, 0)).empty());
  // 4 tiles against 6 cannot be compared one to one, so the result is the largest value, above any
  // tolerance for flicker.
  EXPECT_EQ(fingerprint_difference(screen_fingerprint(blank(64, 64)), screen_fingerprint(blank(96, 64))),
            std::numeric_limits<std::uint64_t>::max());
}

// A screen that shows a scripted picture on each sample, on a clock that only the waits move.
struct Screen final : TimeSource {
  // Mutable because the `TimeSource` overrides that advance the clock are const.
  mutable std::chrono::steady_clock::time_point t{};
  mutable std::vector<std::chrono::milliseconds> waits;
  // Must hold at least one entry before the camera is used: with none, size() - 1 wraps around and
  // the index runs past the end.
  std::vector<Result<Picture>> frames;  // the last one repeats
  // Counts requests rather than distinct frames, so it keeps rising while the last frame repeats.
  std::size_t taken = 0;

  std::uint64_t unix_ms() const override { return 0; }
  std::chrono::steady_clock::time_point steady() const override { return t; }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    wait(d);
    co_return;
  }
  void wait(std::chrono::nanoseconds d) const override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    t += d;
  }
  const TimeSource& clock() const { return *this; }
  TakePicture camera() {
    // The callback holds a pointer to this object, which therefore has to outlive it and stay in
    // place.
    return [this]() -> Result<Picture> { return frames[std::min(taken++, frames.size() - 1)]; };
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()); }
};

Picture frame(int tiles_painted) {
  Picture p = blank(320, 320);  // 100 tiles, so 2 may differ while stable
  // Paints the top-left pixel of each tile, which is a sampled one. Tiles fill row by row, ten to
  // a row: i = 23 lands at x = 96, y = 64. Up to 100 fit.
  for (int i = 0; i < tiles_painted; ++i) paint(p, static_cast<std::uint32_t>(i % 10) * 32, static_cast<std::uint32_t>(i / 10) * 32, 200);
  return p;
}

TEST(SettleWait, Outcomes) {
  const Fingerprint calm = screen_fingerprint(frame(0));
  struct Case {
    const char* what;
    std::vector<Result<Picture>> frames;
    std::optional<Fingerprint> before;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds elapsed;
    std::size_t taken;
    ScreenChange change;
  };
  std::vector<Result<Picture>> moving;
  // Successive frames differ in 10 tiles, well over the 2 allowed. Forty frames outlast the 36
  // samples of the longest case, so the repeating last frame never makes the screen look still.
  for (int i = 0; i < 40; ++i) moving.emplace_back(frame(i % 2 == 0 ? 10 : 20));
  // Each sample follows a 70 ms wait, so times are multiples of 70. Six samples (420 ms) are the
  // first to pass 400 ms, and a 1200 ms limit ends at 18 samples (1260 ms), as 17 reach just 1190.
  const Case cases[] = {
      {"still, nothing to compare: two stable samples after 400 ms", {frame(0)}, std::nullopt, 2500ms, 420ms, 6,
       ScreenChange::undetermined},
      {"changed at once: two stable samples suffice", {frame(30)}, calm, 2500ms, 210ms, 3, ScreenChange::changed},
      {"still and as before", {frame(0)}, calm, 2500ms, 420ms, 6, ScreenChange::unchanged},
      {"two tiles of flicker still count as still", {frame(0), frame(2), frame(0), frame(2)}, calm, 2500ms, 420ms, 6,
       ScreenChange::unchanged},
      {"a screen that keeps moving gives up at the batch limit", moving, calm, 1200ms, 1260ms, 18,
       ScreenChange::changed},
      {"and at the last step's limit", moving, calm, 2500ms, 2520ms, 36, ScreenChange::changed},
      {"moving, then settling", {frame(10), frame(20), frame(30), frame(30), frame(30)}, calm, 2500ms, 350ms, 5,
       ScreenChange::changed},
      {"a failed sample ends the wait with the last good picture", {frame(30), Error("gone")}, calm, 2500ms, 140ms, 2,
       ScreenChange::changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screen s;
    s.frames = c.frames;
    const SettleOutcome out = wait_until_settled(s.camera(), c.limit, c.before, s.clock());
    EXPECT_EQ(s.elapsed(), c.elapsed);
    EXPECT_EQ(s.taken, c.taken);
    EXPECT_EQ(out.change, c.change);
    ASSERT_TRUE(out.picture);
    for (auto w : s.waits) EXPECT_EQ(w, 70ms);
  }
  // With no good picture at all the change is undetermined even though `calm` was given. The 70 ms
  // show that the wait comes before the first sample too.
  Screen none;
  none.frames = {Error("no display")};
  const SettleOutcome out = wait_until_settled(none.camera(), 2500ms, calm, none.clock());
  EXPECT_FALSE(out.picture);
  EXPECT_EQ(out.change, ScreenChange::undetermined);
  EXPECT_EQ(none.elapsed(), 70ms);
}

TEST(ElementDiff, LinesAndCap) {
  using Lines = std::vector<ElementLine>;
  const Lines before = {{1, "[e1] button \"Save\" @10,10"}, {2, "[e2] edit \"Name\" @20,40"}, {3, "  [e3] text \"Hi\"  "}};
  const Lines after = {{1, "[e1] button \"Save\" @10,10"},
                       {3, "[e3] text \"Hi\""},
                       {2, "[e2] edit \"Name\" value \"Ada\" @20,40"},
                       {4, "  - [e4] dialog \"Saved\""}};
  // Elements are matched by id and compared without indentation or list marker, so e3, which moved
  // up and lost its padding, yields no line.
  auto diff = element_diff(before, after);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, (std::vector<std::string>{"~ [e2] edit \"Name\" value \"Ada\" @20,40", "+ [e4] dialog \"Saved\""}));
  diff = element_diff(after, before);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, (std::vector<std::string>{"~ [e2] edit \"Name\" @20,40", "- [e4] dialog \"Saved\""}));
  // No changes give an empty list; an empty optional is kept for a diff over the cap.
  EXPECT_EQ(element_diff(before, before), std::vector<std::string>{});

  auto numbered = [](std::uint32_t from, std::uint32_t count) {
    Lines out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back({from + i, fmt::format("[e{}] item", from + i)});
    return out;
  };
  struct Case {
    const char* what;
    Lines previous, current;
    bool shown;
  };
  Lines mixed = numbered(1, 20);
  Lines more_new = numbered(1000, 100);
  mixed.insert(mixed.end(), more_new.begin(), more_new.end());
  // The cap is the larger of 40 and six tenths of the lines: 120 lines allow 72 changes, so 48
  // shared ids pass and 47 do not. For 41 lines six tenths is just 24, and 40 applies.
  const Case cases[] = {
      {"100 of 120 lines new is more than max(40, 72)", numbered(1, 20), mixed, false},
      {"40 changes with few lines is within the least cap", {}, numbered(1, 40), true},
      {"41 changes is over it", {}, numbered(1, 41), false},
      {"72 of 120 is within 6/10", numbered(1, 48), numbered(1, 120), true},
      {"73 of 120 is not", numbered(1, 47), numbered(1, 120), false},
      {"gone lines count too", numbered(1, 41), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(element_diff(c.previous, c.current).has_value(), c.shown);
  }
}

}  // namespace
}  // namespace qv::computer_use
