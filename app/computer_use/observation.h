#pragma once
// How computer use tells whether the screen changed: the FNV-1a hash of the picture it would
// send and the rule that holds back a repeated one, the tile fingerprint and the wait for the
// screen to settle after an action, the header of a capture report, and the changes between
// two element lists.
//
// Thread safety: `UnchangedRecord` is locked; the rest are plain functions, and the settle
// wait runs on the caller's thread through the clock and camera it is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/async/time_source.h"
#include "app/computer_use/capture_plan.h"
#include "app/computer_use/picture.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::computer_use {

// 64-bit FNV-1a over the bytes, one at a time.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// The last capture's hash and label: the same picture of the same subject is held back twice,
// then sent again.
class UnchangedRecord {
 public:
  // Yes when it repeats the previous capture and fewer than two repeats were held back; every
  // other answer records this capture as the one to compare with.
  bool capture_unchanged(std::uint64_t hash, const std::string& label);

 private:
  Mutex mu_;
  bool seen_ GUARDED_BY(mu_) = false;
  std::uint64_t hash_ GUARDED_BY(mu_) = 0;
  std::string label_ GUARDED_BY(mu_);
  std::uint32_t repeats_ GUARDED_BY(mu_) = 0;
};

// "Image {w}x{h} of {subject}: ..." or "No image this time; ...", and "Front window: {}."
// when the plan names one.
std::string capture_header(const CapturePlan& plan, const CaptureGeometry& geometry, bool with_image);

// One value per 32 x 32 tile, row by row, over every 4th pixel of every 4th row.
using Fingerprint = std::vector<std::uint64_t>;
Fingerprint screen_fingerprint(const Picture& picture);
// Tiles that differ; the largest value when the lengths differ (the window was resized).
std::uint64_t fingerprint_difference(const Fingerprint& a, const Fingerprint& b);

enum class ScreenChange { unchanged, changed, undetermined };

struct SettleOutcome {
  std::optional<Picture> picture;  // the last one taken
  ScreenChange change = ScreenChange::undetermined;
};

using TakePicture = std::function<Result<Picture>()>;

// Samples every 70 ms until two samples in a row are stable (after a change was seen, or
// after 400 ms), or `limit` has passed, or a picture fails.
SettleOutcome wait_until_settled(const TakePicture& take, std::chrono::milliseconds limit,
                                 const std::optional<Fingerprint>& before, const TimeSource& clock);

// "+ new", "~ changed" and "- gone" lines between two element lists, or none when there are
// more than max(40, 6 x new lines / 10) of them and the whole list is shown instead.
std::optional<std::vector<std::string>> element_diff(const std::vector<ElementLine>& previous,
                                                     const std::vector<ElementLine>& current);

}  // namespace qv::computer_use
