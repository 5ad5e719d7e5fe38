/*
 * Judges whether the screen or its element list changed between two looks. A picture is reduced to
 * one hash per tile; the settle wait compares each sample with the one before until they stop
 * moving, then compares the last with the fingerprint from before the action, if given. Element
 * lists are matched by ref instead of by position. State is kept between calls only in the record
 * of the last capture, under its mutex.
 */
#include "app/computer_use/observation.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::computer_use {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint32_t kTile = 32;
constexpr std::uint32_t kSampleStep = 4;
constexpr auto kSampleInterval = 70ms;
constexpr auto kLeastSettle = 400ms;
constexpr int kStableSamples = 2;
constexpr std::uint32_t kMostRepeats = 2;

// How many tiles may differ and still count as no change. A 1920 x 1080 picture has 60 x 34 = 2040
// tiles, so 5 may differ; below 1200 tiles the floor of 2 applies.
std::uint64_t allowance(const Fingerprint& f) { return std::max<std::uint64_t>(2, f.size() / 400); }

// Strips the list's own "- " markers so they don't stand beside the one the diff adds: "  - -
// button" gives "button". Trimming comes first because the prefix test looks only at the very
// start.
std::string diff_text(std::string_view line) {
  std::string text = trim(line);
  std::string_view rest = text;
  while (rest.starts_with("- ")) rest.remove_prefix(2);
  return std::string(rest);
}

}  // namespace

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = kFnvBasis;
  for (std::uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}

// Four identical calls in a row on a fresh record answer no, yes, yes, no; the last one restarts
// the count. The label is compared too, so equal pixels of another subject are not held back.
bool UnchangedRecord::capture_unchanged(std::uint64_t hash, const std::string& label) {
  MutexLock lock(mu_);
  if (seen_ && hash_ == hash && label_ == label && repeats_ < kMostRepeats) {
    ++repeats_;
    return true;
  }
  seen_ = true;
  hash_ = hash;
  label_ = label;
  repeats_ = 0;
  return false;
}

std::string capture_header(const CapturePlan& plan, const CaptureGeometry& geometry, bool with_image) {
  const char* subject = plan.window ? "this window" : "the screen";
  std::string header =
      with_image ? fmt::format("Image {}x{} of {}: coordinates are pixels of this image; @x,y on a line is that "
                               "element's center.",
                               geometry.image_width, geometry.image_height, subject)
                 : fmt::format("No image this time; @x,y are pixels of a {}x{} image of {}.", geometry.image_width,
                               geometry.image_height, subject);
  if (plan.front_text) header += fmt::format("\nFront window: {}.", *plan.front_text);
  return header;
}

Fingerprint screen_fingerprint(const Picture& picture) {
  // Rounded up, so a partial tile at the right or bottom edge has its own value: a width of 100
  // gives 4 tiles.
  const std::uint32_t per_row = (picture.width + kTile - 1) / kTile;
  const std::uint32_t rows = (picture.height + kTile - 1) / kTile;
  Fingerprint tiles(static_cast<std::size_t>(per_row) * rows, kFnvBasis);
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
  if (picture.rgba.size() < stride * picture.height) return tiles;  // a short buffer reads as blank
  for (std::uint32_t y = 0; y < picture.height; y += kSampleStep) {
    for (std::uint32_t x = 0; x < picture.width; x += kSampleStep) {
      const std::uint8_t* p = picture.rgba.data() + y * stride + static_cast<std::size_t>(x) * 4;
      // The four channels enter the hash as one 32-bit value in a single step, so a tile value is
      // not what `fnv1a64` gives for the same bytes.
      const std::uint64_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                              std::uint32_t{p[3]} << 24;
      std::uint64_t& tile = tiles[static_cast<std::size_t>(y / kTile) * per_row + x / kTile];
      tile = (tile ^ v) * kFnvPrime;
    }
  }
  return tiles;
}

std::uint64_t fingerprint_difference(const Fingerprint& a, const Fingerprint& b) {
  if (a.size() != b.size()) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  return differ;
}

SettleOutcome wait_until_settled(const TakePicture& take, std::chrono::milliseconds limit,
                                 const std::optional<Fingerprint>& before, const TimeSource& clock) {
  SettleOutcome outcome;
  const auto start = clock.steady();
  clock.wait(kSampleInterval);
  auto first = take();
  // Without a first picture the outcome stays empty and undetermined; a later failure keeps the
  // last good picture and still compares it.
  if (!first) return outcome;
  Fingerprint current = screen_fingerprint(*first);
  outcome.picture = std::move(*first);
  const std::uint64_t allowed = allowance(current);
  bool seen_change = before && fingerprint_difference(*before, current) > allowed;
  int stable = 0;
  while (clock.steady() - start < limit) {
    clock.wait(kSampleInterval);
    auto next = take();
    if (!next) break;
    Fingerprint print = screen_fingerprint(*next);
    const bool moving = fingerprint_difference(current, print) > allowed;
    current = std::move(print);
    outcome.picture = std::move(*next);
    if (moving) {
      stable = 0;
      seen_change = true;
      continue;
    }
    // Quiet alone may mean the program has not reacted yet, hence the longer minimum when no
    // change was seen. If pictures took no time, a change seen in the first sample would end the
    // wait at 210 ms, and no change at 420 ms.
    if (++stable >= kStableSamples && (seen_change || clock.steady() - start >= kLeastSettle)) break;
  }
  // Only the final state counts here: a menu that opened and closed again during the wait reads as
  // unchanged, although it set `seen_change`.
  if (before)
    outcome.change = fingerprint_difference(*before, current) > allowed ? ScreenChange::changed : ScreenChange::unchanged;
  return outcome;
}

std::optional<std::vector<std::string>> element_diff(const std::vector<ElementLine>& previous,
                                                     const std::vector<ElementLine>& current) {
  // Points into `previous`, which outlives the map. `emplace` keeps the first line when a ref
  // occurs twice.
  std::map<std::uint32_t, const ElementLine*> before;
  for (const auto& line : previous) before.emplace(line.ref, &line);
  std::map<std::uint32_t, bool> now;
  for (const auto& line : current) now.emplace(line.ref, true);
  std::vector<std::string> lines;
  for (const auto& line : current) {
    auto it = before.find(line.ref);
    if (it == before.end()) lines.push_back("+ " + diff_text(line.text));
    else if (trim(it->second->text) != trim(line.text)) lines.push_back("~ " + diff_text(line.text));
  }
  for (const auto& line : previous)
    if (!now.contains(line.ref)) lines.push_back("- " + diff_text(line.text));
  // With 100 current lines up to 60 changes are returned; with 50 the floor of 40 applies. An
  // empty list means nothing changed, unlike no list at all.
  const std::size_t most = std::max<std::size_t>(40, 6 * current.size() / 10);
  if (lines.size() > most) return std::nullopt;
  return lines;
}

}  // namespace qv::computer_use
