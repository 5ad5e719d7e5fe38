#pragma once
// The meeting's sound, recorded into two hidden tracks in the local folder's `meeting-audio`:
// the microphone (pushed by the island) and the system audio (from the speech area's
// capture). One recording at a time, tied to a meeting id, admitting audio only from the
// capture sessions its begin named. Tracks are raw signed 16-bit little-endian mono samples at
// 16,000 per second; an exit leaves them on disk and the same meeting continues them.
//
// Thread safety: every function may be called from any thread; the recorder's lock serialises
// everything that touches the slot and the track files. They wait on the disk, so callers run
// them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::meetings {

inline constexpr std::size_t kMaxMicrophoneBatch = 200'000;
inline constexpr std::uint64_t kStaleTrackMs = 86'400'000;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_': safe inside a file name.
bool is_audio_id(std::string_view id);

// `meeting-audio` in the local folder.
std::filesystem::path meeting_audio_dir();
// ".{id}.{source}.pcm", "{id}.wav" and "{id}.json" in it.
std::filesystem::path meeting_track_path(std::string_view id, std::string_view source);
std::filesystem::path meeting_wave_path(std::string_view id);
std::filesystem::path meeting_audio_description_path(std::string_view id);

// A float sample as a track stores it: clamped to -1..1, times 32767, rounded half away from
// zero.
std::int16_t track_sample(float sample);

class MeetingRecorder {
 public:
  explicit MeetingRecorder(Clock clock = {}) : clock_(std::move(clock)) {}
  ~MeetingRecorder();
  MeetingRecorder(const MeetingRecorder&) = delete;
  MeetingRecorder& operator=(const MeetingRecorder&) = delete;

  // Opens or continues the recording of `meeting_id` and admits `session_id`. A recording of
  // another meeting is discarded first; opening sweeps track files unwritten for 24 hours.
  Result<void> begin(std::string_view meeting_id, std::string_view session_id) EXCLUDES(mu_);

  // Appends to the system track when `source` is "system", else to the microphone track; audio
  // of a session that is not admitted, or with no recording, is dropped. A failed write is
  // logged and the samples are lost.
  void append(std::string_view source, std::string_view session_id, std::span<const float> samples) EXCLUDES(mu_);

  // Ends the recording of exactly `meeting_id` and deletes its tracks; anything else stays.
  void discard(std::string_view meeting_id) EXCLUDES(mu_);

  struct Snapshot {
    std::string meeting_id;
    std::vector<std::string> sessions;
    std::uint64_t system_samples = 0;
    std::uint64_t mic_samples = 0;
  };
  // Takes the recording of exactly `meeting_id` out of the slot and closes its tracks; false
  // when the slot holds none of that meeting.
  bool take(std::string_view meeting_id) EXCLUDES(mu_);

  // What the slot holds now.
  std::optional<Snapshot> current() const EXCLUDES(mu_);

 private:
  struct Track {
    int fd = -1;
    std::uint64_t samples = 0;
  };
  struct Recording {
    std::string meeting_id;
    std::vector<std::string> sessions;
    Track system;
    Track mic;
  };
  static void close_tracks(Recording& r);
  void sweep_stale_tracks() const;

  Clock clock_;
  mutable Mutex mu_;
  std::optional<Recording> slot_ GUARDED_BY(mu_);
};

struct StoredAudio {
  std::uint64_t duration_ms = 0;
  std::vector<std::uint16_t> peaks;
};

// Mixes the meeting's two tracks into "{id}.wav" (16 kHz mono 16-bit PCM, samples summed with
// saturation) and describes it in "{id}.json", then deletes the tracks. The WAVE file is
// written beside its place and renamed over it only when whole, so a failed mix never costs an
// earlier recording. None when neither track holds a sample (the tracks are deleted);
// "Meeting audio could not be saved: {}" or "Meeting audio could not be described: {}".
Result<std::optional<StoredAudio>> finalize_meeting_tracks(std::string_view meeting_id);

// The description of a final recording beside its WAVE file, or none when the id is not an
// audio id, the description is missing or unreadable, or the WAVE file is gone:
// {durationMs, peaks, path}.
std::optional<OrderedJson> read_meeting_audio_info(std::string_view meeting_id);

}  // namespace qv::meetings
