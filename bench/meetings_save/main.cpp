// meetings_save: what saving a long meeting costs.
//
// A meeting of `minutes` (default 60) with two full tracks (57,600,000 samples each for an
// hour) and 2,000 final segments is saved with save_meeting_snapshot. The store part is timed
// on the same snapshot without a recording; the audio part (the save minus the store part) is
// printed as a ratio to `sox -m` mixing the same two tracks into a 16-bit WAVE file in the same
// run (goal: within 1.5x). The growth of the peak resident size during the save is printed
// too: the mix streams through an 8 KiB write buffer and one block per track, so it stays far
// below the size of a track.
//
//   meetings_save [minutes]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_save.h"
#include "tests/support/temp_dir.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace qv;
using namespace qv::meetings;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_track(const std::filesystem::path& path, std::size_t samples, double hz) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::int16_t> block(16'000);
  for (std::size_t done = 0; done < samples;) {
    const std::size_t n = std::min(block.size(), samples - done);
    for (std::size_t i = 0; i < n; ++i)
      block[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * double(done + i) / 16000));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 2));
    done += n;
  }
}

OrderedJson snapshot(std::string id, std::size_t segments) {
  Json list = Json::array();
  for (std::size_t i = 0; i < segments; ++i)
    list.push_back({{"id", "s" + std::to_string(i)}, {"source", i % 2 ? "mic" : "system"}, {"startedAt", 1000 + i * 1800},
                    {"endedAt", 2700 + i * 1800}, {"text", "A sentence of the meeting, number " + std::to_string(i) + "."},
                    {"final", true}, {"translation", ""}, {"translatedSource", ""}, {"translatedLanguage", ""},
                    {"speakerIds", {i % 3}}, {"speakerName", ""}});
  Json s = {{"revision", 1},       {"meetingId", id},  {"startedAt", 1000},         {"status", "idle"},
            {"sources", {{"system", "idle"}, {"mic", "idle"}}}, {"segments", list}, {"error", ""},
            {"speechModel", "base"}, {"translationLanguage", ""}, {"translating", false}};
  return *read_listening_snapshot(s);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const auto samples = static_cast<std::size_t>(minutes * 60 * 16'000);
  test::TempAppDirs dirs;
  std::filesystem::create_directories(meeting_audio_dir());
  const auto system_track = meeting_track_path("bench", "system");
  const auto mic_track = meeting_track_path("bench", "mic");
  write_track(system_track, samples, 440);
  write_track(mic_track, samples, 660);

  const auto sox_out = dirs.root().path() / "sox.wav";
  const std::string raw = "-t raw -r 16000 -e signed -b 16 -c 1 ";
  const std::string sox = "sox -m " + raw + "'" + system_track.string() + "' " + raw + "'" + mic_track.string() +
                          "' -b 16 '" + sox_out.string() + "' 2>/dev/null";
  auto t0 = Steady::now();
  if (std::system(sox.c_str()) != 0) {
    std::fprintf(stderr, "sox -m failed\n");
    return 1;
  }
  const double sox_s = seconds_since(t0);
  std::filesystem::remove(sox_out);

  const auto live = snapshot("bench", 2000);
  t0 = Steady::now();
  auto store_only = save_meeting_snapshot(snapshot("bench-store", 2000), "Store only", "", nullptr);
  const double store_s = seconds_since(t0);
  if (!store_only) {
    std::fprintf(stderr, "%s\n", store_only.error().message.c_str());
    return 1;
  }

  MeetingRecorder recorder;
  if (auto begun = recorder.begin("bench", "cap"); !begun) {
    std::fprintf(stderr, "%s\n", begun.error().message.c_str());
    return 1;
  }
  const long rss_before = peak_rss_kib();
  t0 = Steady::now();
  auto saved = save_meeting_snapshot(live, "Bench", "", &recorder);
  const double save_s = seconds_since(t0);
  const long rss_after = peak_rss_kib();
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  const double audio_s = std::max(0.0, save_s - store_s);
  std::printf("meeting: %.1f min, %zu samples per track, 2000 segments, %lld ms stored\n", minutes, samples,
              static_cast<long long>(saved->duration_ms));
  std::printf("save_meeting: %.3f s (store %.3f s, audio %.3f s)\n", save_s, store_s, audio_s);
  std::printf("sox -m: %.3f s; audio / sox = %.2fx (goal: within 1.5x)\n", sox_s, audio_s / sox_s);
  std::printf("peak resident growth during the save: %ld KiB (a track is %zu KiB)\n", rss_after - rss_before,
              samples * 2 / 1024);
  return 0;
}
