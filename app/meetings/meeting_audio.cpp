/*
 * Records a meeting's computer and microphone sound as two raw 16-bit tracks and later mixes them
 * into one WAV file with a JSON description. `begin` opens or continues the tracks, `append` adds
 * samples for the sessions it was told of, and `take` closes the files but leaves them on disk,
 * where `finalize_meeting_tracks` finds them by meeting id. The recorder holds at most one
 * meeting, in `slot_`, guarded by `mu_`. The free functions take no lock, so a meeting must be
 * taken before its tracks are mixed.
 */
#include "app/meetings/meeting_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/meetings/listening_snapshot.h"

namespace qv::meetings {
namespace {

// Reads `errno`, so call it straight after the failed call, before a close or remove can overwrite
// the reason.
std::string os_text() { return std::strerror(errno); }

// Carries on after a short write: if 4,096 of 8,192 bytes went out, the next call starts at byte
// 4,096. An interrupted call is repeated.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_text());
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// Accepts a whole number held in either signed or unsigned form, but not a fraction such as 2.0.
bool is_unsigned(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

}  // namespace

// Ids become parts of file names, so dots and slashes are refused; an id can then neither leave
// the folder nor blur the "id.source.pcm" pattern. The ranges are spelled out, which keeps the
// test independent of the locale.
bool is_audio_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::filesystem::path meeting_audio_dir() { return local_app_dir() / "meeting-audio"; }

// The leading dot and the ".pcm" ending are what `sweep_stale_tracks` looks for; change both
// places together.
std::filesystem::path meeting_track_path(std::string_view id, std::string_view source) {
  return meeting_audio_dir() / fmt::format(".{}.{}.pcm", id, source);
}
std::filesystem::path meeting_wave_path(std::string_view id) { return meeting_audio_dir() / fmt::format("{}.wav", id); }
std::filesystem::path meeting_audio_description_path(std::string_view id) {
  return meeting_audio_dir() / fmt::format("{}.json", id);
}

// Maps -1..1 onto -32767..32767: 0.5 gives 16383.5, rounded to 16384, and anything louder than
// full scale is held at the limit.
std::int16_t track_sample(float sample) {
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  // NaN compares false both ways and would pass the clamp.
  if (std::isnan(clamped)) return 0;
  const double scaled = std::round(clamped * 32767.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

MeetingRecorder::~MeetingRecorder() {
  MutexLock lock(mu_);
  if (slot_) close_tracks(*slot_);
}

// Setting the descriptor to -1 makes a second call harmless; closing the same number twice could
// hit a file opened in between.
void MeetingRecorder::close_tracks(Recording& r) {
  for (Track* t : {&r.system, &r.mic}) {
    if (t->fd >= 0) ::close(t->fd);
    t->fd = -1;
  }
}

// Deletes tracks left behind by recordings that were never finished, judged by their last write.
// `clock_` must count from the Unix epoch, because its value is compared with file times. Entries
// that cannot be examined or removed are passed over.
void MeetingRecorder::sweep_stale_tracks() const {
  const std::uint64_t now = clock_.now_ms();
  // Without this the unsigned subtraction would wrap and every track would look stale.
  if (now < kStaleTrackMs) return;
  const std::uint64_t cutoff = now - kStaleTrackMs;
  std::error_code ec;
  std::filesystem::directory_iterator it(meeting_audio_dir(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || !name.starts_with('.') || !name.ends_with(".pcm")) continue;
    struct stat st {};
    // Looks at the entry itself rather than at the target of a link. Times before the epoch are
    // skipped, since the cast below would turn them into huge values.
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    const std::uint64_t written =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (written >= cutoff) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// Starts a recording, or adds a capture session to the one under way. Calling it again with the
// same meeting and session changes nothing.
Result<void> MeetingRecorder::begin(std::string_view meeting_id, std::string_view session_id) {
  if (!is_audio_id(meeting_id) || !is_audio_id(session_id))
    return fail("A meeting ID and capture session ID are required to record audio.");
  if (auto made = create_private_dirs(meeting_audio_dir()); !made)
    return fail(fmt::format("Meeting audio folder is unavailable: {}", made.error().message));

  MutexLock lock(mu_);
  // Starting another meeting throws away the tracks of the one still held; call `take` first to
  // keep them.
  if (slot_ && slot_->meeting_id != meeting_id) {
    close_tracks(*slot_);
    std::error_code ignored;
    std::filesystem::remove(meeting_track_path(slot_->meeting_id, "system"), ignored);
    std::filesystem::remove(meeting_track_path(slot_->meeting_id, "mic"), ignored);
    slot_.reset();
  }
  if (!slot_) {
    // Done before the tracks are opened, so an old leftover of this same meeting is removed rather
    // than continued.
    sweep_stale_tracks();
    Recording r;
    r.meeting_id = std::string(meeting_id);
    for (auto [track, source] : {std::pair{&r.system, "system"}, std::pair{&r.mic, "mic"}}) {
      const auto path = meeting_track_path(meeting_id, source);
      // Append mode continues a recent track of the same meeting instead of overwriting it. A
      // symbolic link at that path is refused, and the file is readable by its owner alone.
      track->fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (track->fd < 0) {
        // Saved first, because closing the other track may change `errno`.
        const std::string why = os_text();
        close_tracks(r);
        return fail(fmt::format("Meeting audio could not be created: {}", why));
      }
      struct stat st {};
      // Counts what the file already holds, at 2 bytes a sample: 64,000 bytes start the count at
      // 32,000.
      track->samples = ::fstat(track->fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) / 2 : 0;
    }
    slot_ = std::move(r);
  }
  if (std::find(slot_->sessions.begin(), slot_->sessions.end(), session_id) == slot_->sessions.end())
    slot_->sessions.emplace_back(session_id);
  return ok();
}

// Samples from a session that `begin` has not registered are dropped silently, which keeps late
// audio of an earlier capture out of this recording. Any source other than "system" goes to the
// microphone track.
void MeetingRecorder::append(std::string_view source, std::string_view session_id, std::span<const float> samples) {
  if (samples.empty()) return;
  MutexLock lock(mu_);
  if (!slot_) return;
  if (std::find(slot_->sessions.begin(), slot_->sessions.end(), session_id) == slot_->sessions.end()) return;
  Track& track = source == "system" ? slot_->system : slot_->mic;
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Taken as unsigned so the shift yields plain bytes, low byte first: -2 becomes FE FF.
    const auto v = static_cast<std::uint16_t>(track_sample(samples[i]));
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  if (auto wrote = write_all(track.fd, bytes.data(), bytes.size()); !wrote) {
    // Logged rather than returned, and the sample count stays as it was, so it covers successful
    // appends only.
    append_app_log(fmt::format("meeting audio append failed: {}", wrote.error().message));
    return;
  }
  track.samples += samples.size();
}

// Ends the recording and deletes its tracks; a meeting id other than the current one is ignored.
void MeetingRecorder::discard(std::string_view meeting_id) {
  MutexLock lock(mu_);
  if (!slot_ || slot_->meeting_id != meeting_id) return;
  std::error_code ignored;
  std::filesystem::remove(meeting_track_path(meeting_id, "system"), ignored);
  std::filesystem::remove(meeting_track_path(meeting_id, "mic"), ignored);
  close_tracks(*slot_);
  slot_.reset();
}

// Ends the recording but keeps its files for `finalize_meeting_tracks`. Returns false when this
// meeting is not the one being recorded.
bool MeetingRecorder::take(std::string_view meeting_id) {
  MutexLock lock(mu_);
  if (!slot_ || slot_->meeting_id != meeting_id) return false;
  close_tracks(*slot_);
  slot_.reset();
  return true;
}

// Returns a copy made under the lock, so the caller can read it while `append` goes on.
std::optional<MeetingRecorder::Snapshot> MeetingRecorder::current() const {
  MutexLock lock(mu_);
  if (!slot_) return std::nullopt;
  return Snapshot{slot_->meeting_id, slot_->sessions, slot_->system.samples, slot_->mic.samples};
}

namespace {

constexpr std::size_t kReadSamples = 32'768;  // 64 KiB a read
constexpr std::size_t kWriteBuffer = 8'192;
constexpr std::size_t kPeakRun = 2'000;

// Writes the lowest byte first, as WAV headers need: 32,000 (0x7D00) becomes 00 7D 00 00.
void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}

// One track read block by block; a missing file is an empty track.
class TrackReader {
 public:
  Result<void> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno != ENOENT) return fail(os_text());
    return ok();
  }
  ~TrackReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next block of samples; empty at the end.
  Result<std::span<const std::int16_t>> next() {
    if (fd_ < 0) return std::span<const std::int16_t>();
    std::size_t have = carry_;
    // Reads until at least one whole sample is there, since an empty block means the end to the
    // caller. A lone byte at the end of the file is dropped.
    while (have < 2) {
      const ssize_t n = ::read(fd_, raw_.data() + have, raw_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_text());
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
      if (have >= raw_.size()) break;
    }
    const std::size_t count = have / 2;
    for (std::size_t i = 0; i < count; ++i)
      samples_[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw_[2 * i]) |
                                              (static_cast<std::uint8_t>(raw_[2 * i + 1]) << 8));
    // A read may stop in the middle of a sample. After 5 bytes, 2 samples are returned and the
    // fifth byte moves to the front, where the next read completes it.
    carry_ = have % 2;
    if (carry_) raw_[0] = raw_[have - 1];
    // The span points into this reader's own buffer and is overwritten by the next call.
    return std::span<const std::int16_t>(samples_.data(), count);
  }

 private:
  int fd_ = -1;
  std::size_t carry_ = 0;
  std::array<char, kReadSamples * 2> raw_{};
  std::array<std::int16_t, kReadSamples> samples_{};
};

// A track block being consumed sample by sample.
struct TrackCursor {
  TrackReader reader;
  std::span<const std::int16_t> block;
  std::size_t at = 0;
  bool ended = false;
  Result<std::optional<std::int16_t>> pop() {
    // Once ended, a track keeps giving "no sample", so the mixer can go on calling it while the
    // other track still runs.
    if (ended) return std::optional<std::int16_t>();
    if (at == block.size()) {
      auto next = reader.next();
      if (!next) return next.error();
      block = *next;
      at = 0;
      if (block.empty()) {
        ended = true;
        return std::optional<std::int16_t>();
      }
    }
    return std::optional<std::int16_t>(block[at++]);
  }
};

// Expresses loudness in thousandths of full scale: 16,384 gives 500 and 32,767 gives 1000.
std::uint16_t peak_of(std::int32_t largest) {
  const float scaled = static_cast<float>(largest) / 32767.0f * 1000.0f;
  return static_cast<std::uint16_t>(std::clamp(std::round(scaled), 0.0f, 65535.0f));
}

// Writes the sum of both tracks to `wave` through a small buffer and collects the peaks on the
// way. The header goes out with zero sizes, which are filled in once the number of samples is
// known.
Result<StoredAudio> mix_tracks(std::string_view id, const std::filesystem::path& wave) {
  // Each cursor carries 128 KiB of buffers, so they live on the heap rather than on the stack.
  auto system = std::make_unique<TrackCursor>();
  auto mic = std::make_unique<TrackCursor>();
  if (auto r = system->reader.open(meeting_track_path(id, "system")); !r) return r.error();
  if (auto r = mic->reader.open(meeting_track_path(id, "mic")); !r) return r.error();
  const int fd = ::open(wave.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_text());
  auto fail_closed = [fd](Error e) -> Result<StoredAudio> {
    ::close(fd);
    return e;
  };
  std::array<char, kWriteBuffer> buffer{};
  std::size_t used = 0;
  std::memcpy(buffer.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
  // The format part of the header: a 16-byte block, PCM, one channel, 16,000 samples and 32,000
  // bytes a second, 2 bytes a frame, 16 bits a sample.
  put_u32(buffer.data() + 16, 16);
  put_u16(buffer.data() + 20, 1);
  put_u16(buffer.data() + 22, 1);
  put_u32(buffer.data() + 24, 16'000);
  put_u32(buffer.data() + 28, 32'000);
  put_u16(buffer.data() + 32, 2);
  put_u16(buffer.data() + 34, 16);
  std::memcpy(buffer.data() + 36, "data\0\0\0\0", 8);
  used = 44;

  StoredAudio out;
  std::uint64_t n = 0;
  std::int32_t run_peak = 0;
  std::size_t in_run = 0;
  for (;;) {
    auto a = system->pop();
    if (!a) return fail_closed(a.error());
    auto b = mic->pop();
    if (!b) return fail_closed(b.error());
    // Stops only when both tracks have ended; the shorter one counts as silence until then. Tracks
    // of 48,000 and 32,000 samples give 48,000 mixed ones.
    if (!*a && !*b) break;
    // Added in 32 bits and then limited: 30,000 + 10,000 is stored as 32,767 instead of wrapping
    // to a negative value.
    const std::int32_t sum = std::int32_t{a->value_or(0)} + std::int32_t{b->value_or(0)};
    const auto mixed = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    if (used + 2 > buffer.size()) {
      if (auto w = write_all(fd, buffer.data(), used); !w) return fail_closed(w.error());
      used = 0;
    }
    put_u16(buffer.data() + used, static_cast<std::uint16_t>(mixed));
    used += 2;
    ++n;
    // The absolute value is taken in 32 bits because 32,768 does not fit in 16, then held to full
    // scale.
    run_peak = std::max(run_peak, std::min<std::int32_t>(std::abs(std::int32_t{mixed}), 32767));
    if (++in_run == kPeakRun) {
      out.peaks.push_back(peak_of(run_peak));
      run_peak = 0;
      in_run = 0;
    }
  }
  // The last, shorter run gets a peak of its own: 5,000 samples give 3 peaks, for 2,000, 2,000 and
  // 1,000.
  if (in_run > 0) out.peaks.push_back(peak_of(run_peak));
  if (auto w = write_all(fd, buffer.data(), used); !w) return fail_closed(w.error());
  char sizes[4];
  // The size at byte 4 covers everything after it, which is 36 header bytes plus the samples; the
  // one at byte 40 covers the samples alone. For 16,000 samples they are 32,036 and 32,000.
  put_u32(sizes, static_cast<std::uint32_t>(36 + 2 * n));
  if (::pwrite(fd, sizes, 4, 4) != 4) return fail_closed(fail(os_text()));
  put_u32(sizes, static_cast<std::uint32_t>(2 * n));
  if (::pwrite(fd, sizes, 4, 40) != 4) return fail_closed(fail(os_text()));
  // Flushed to disk before the caller renames the file over an earlier recording.
  if (::fsync(fd) != 0) return fail_closed(fail(os_text()));
  if (::close(fd) != 0) return fail(os_text());
  // 40,000 samples give 2,500 ms; a part of a millisecond is dropped.
  out.duration_ms = n * 1000 / 16'000;
  return out;
}

}  // namespace

// Returns no audio, without an error, when neither track holds a sample. When mixing or renaming
// fails, the tracks stay on disk, so the call can be repeated.
Result<std::optional<StoredAudio>> finalize_meeting_tracks(std::string_view meeting_id) {
  const auto system = meeting_track_path(meeting_id, "system");
  const auto mic = meeting_track_path(meeting_id, "mic");
  std::error_code ec;
  const auto system_size = std::filesystem::exists(system, ec) ? std::filesystem::file_size(system, ec) : 0;
  const auto mic_size = std::filesystem::exists(mic, ec) ? std::filesystem::file_size(mic, ec) : 0;
  // Fewer than 2 bytes cannot hold one sample, so such tracks are removed and no WAV is made.
  if (system_size < 2 && mic_size < 2) {
    std::filesystem::remove(system, ec);
    std::filesystem::remove(mic, ec);
    return std::optional<StoredAudio>();
  }
  const auto wave = meeting_wave_path(meeting_id);
  // Hidden, so neither the asset scheme nor a reader of the folder takes it for a recording.
  const auto temporary = meeting_audio_dir() / fmt::format(".{}.wav.partial", meeting_id);
  auto mixed = mix_tracks(meeting_id, temporary);
  if (!mixed) {
    std::filesystem::remove(temporary, ec);
    return fail(fmt::format("Meeting audio could not be saved: {}", mixed.error().message));
  }
  // Only a whole new recording replaces an earlier one of the same meeting.
  if (::rename(temporary.c_str(), wave.c_str()) != 0) {
    const std::string why = os_text();
    std::filesystem::remove(temporary, ec);
    return fail(fmt::format("Meeting audio could not be saved: {}", why));
  }
  // Removed only after the rename, because until then the tracks are the sole copy of this
  // recording.
  std::filesystem::remove(system, ec);
  std::filesystem::remove(mic, ec);
  OrderedJson description = OrderedJson::object();
  description["durationMs"] = mixed->duration_ms;
  description["peaks"] = mixed->peaks;
  if (auto wrote = write_file_atomic(meeting_audio_description_path(meeting_id), dump_json(description), 0600); !wrote)
    return fail(fmt::format("Meeting audio could not be described: {}", wrote.error().message));
  return std::optional<StoredAudio>(std::move(*mixed));
}

// Gives the stored duration and peaks plus the path of the WAV. An invalid id, an unreadable or
// malformed description or a missing WAV all give nothing, without a reason.
std::optional<OrderedJson> read_meeting_audio_info(std::string_view meeting_id) {
  if (!is_audio_id(meeting_id)) return std::nullopt;
  auto text = read_file(meeting_audio_description_path(meeting_id));
  if (!text || repeated_key(*text)) return std::nullopt;
  const Json stored = parse_json_or_discarded(*text);
  if (!stored.is_object()) return std::nullopt;
  auto duration = stored.find("durationMs");
  auto peaks = stored.find("peaks");
  if (duration == stored.end() || peaks == stored.end() || !is_unsigned(*duration) || !peaks->is_array())
    return std::nullopt;
  OrderedJson peak_list = OrderedJson::array();
  for (const auto& p : *peaks) {
    // One bad entry refuses the whole description; the limit matches the 16-bit peaks that
    // `peak_of` produces.
    if (!is_unsigned(p) || p.get<std::uint64_t>() > 65535) return std::nullopt;
    peak_list.push_back(p.get<std::uint64_t>());
  }
  const auto wave = meeting_wave_path(meeting_id);
  std::error_code ec;
  if (!std::filesystem::exists(wave, ec)) return std::nullopt;
  OrderedJson out = OrderedJson::object();
  out["durationMs"] = duration->get<std::uint64_t>();
  out["peaks"] = std::move(peak_list);
  out["path"] = wave.string();
  return out;
}

}  // namespace qv::meetings
