#include "app/meetings/meeting_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::string os_text() { return std::strerror(errno); }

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

bool is_unsigned(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

}  // namespace

bool is_audio_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::filesystem::path meeting_audio_dir() { return local_app_dir() / "meeting-audio"; }

std::filesystem::path meeting_track_path(std::string_view id, std::string_view source) {
  return meeting_audio_dir() / fmt::format(".{}.{}.pcm", id, source);
}
std::filesystem::path meeting_wave_path(std::string_view id) { return meeting_audio_dir() / fmt::format("{}.wav", id); }
std::filesystem::path meeting_audio_description_path(std::string_view id) {
  return meeting_audio_dir() / fmt::format("{}.json", id);
}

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

void MeetingRecorder::close_tracks(Recording& r) {
  for (Track* t : {&r.system, &r.mic}) {
    if (t->fd >= 0) ::close(t->fd);
    t->fd = -1;
  }
}

void MeetingRecorder::sweep_stale_tracks() const {
  const std::uint64_t now = clock_.now_ms();
  if (now < kStaleTrackMs) return;
  const std::uint64_t cutoff = now - kStaleTrackMs;
  std::error_code ec;
  std::filesystem::directory_iterator it(meeting_audio_dir(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || !name.starts_with('.') || !name.ends_with(".pcm")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    const std::uint64_t written =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (written >= cutoff) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

Result<void> MeetingRecorder::begin(std::string_view meeting_id, std::string_view session_id) {
  if (!is_audio_id(meeting_id) || !is_audio_id(session_id))
    return fail("A meeting ID and capture session ID are required to record audio.");
  if (auto made = create_private_dirs(meeting_audio_dir()); !made)
    return fail(fmt::format("Meeting audio folder is unavailable: {}", made.error().message));

  MutexLock lock(mu_);
  if (slot_ && slot_->meeting_id != meeting_id) {
    close_tracks(*slot_);
    std::error_code ignored;
    std::filesystem::remove(meeting_track_path(slot_->meeting_id, "system"), ignored);
    std::filesystem::remove(meeting_track_path(slot_->meeting_id, "mic"), ignored);
    slot_.reset();
  }
  if (!slot_) {
    sweep_stale_tracks();
    Recording r;
    r.meeting_id = std::string(meeting_id);
    for (auto [track, source] : {std::pair{&r.system, "system"}, std::pair{&r.mic, "mic"}}) {
      const auto path = meeting_track_path(meeting_id, source);
      track->fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (track->fd < 0) {
        const std::string why = os_text();
        close_tracks(r);
        return fail(fmt::format("Meeting audio could not be created: {}", why));
      }
      struct stat st {};
      track->samples = ::fstat(track->fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) / 2 : 0;
    }
    slot_ = std::move(r);
  }
  if (std::find(slot_->sessions.begin(), slot_->sessions.end(), session_id) == slot_->sessions.end())
    slot_->sessions.emplace_back(session_id);
  return ok();
}

void MeetingRecorder::append(std::string_view source, std::string_view session_id, std::span<const float> samples) {
  if (samples.empty()) return;
  MutexLock lock(mu_);
  if (!slot_) return;
  if (std::find(slot_->sessions.begin(), slot_->sessions.end(), session_id) == slot_->sessions.end()) return;
  Track& track = source == "system" ? slot_->system : slot_->mic;
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(track_sample(samples[i]));
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  if (auto wrote = write_all(track.fd, bytes.data(), bytes.size()); !wrote) {
    append_app_log(fmt::format("meeting audio append failed: {}", wrote.error().message));
    return;
  }
  track.samples += samples.size();
}

void MeetingRecorder::discard(std::string_view meeting_id) {
  MutexLock lock(mu_);
  if (!slot_ || slot_->meeting_id != meeting_id) return;
  std::error_code ignored;
  std::filesystem::remove(meeting_track_path(meeting_id, "system"), ignored);
  std::filesystem::remove(meeting_track_path(meeting_id, "mic"), ignored);
  close_tracks(*slot_);
  slot_.reset();
}

std::optional<MeetingRecorder::Snapshot> MeetingRecorder::current() const {
  MutexLock lock(mu_);
  if (!slot_) return std::nullopt;
  return Snapshot{slot_->meeting_id, slot_->sessions, slot_->system.samples, slot_->mic.samples};
}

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
