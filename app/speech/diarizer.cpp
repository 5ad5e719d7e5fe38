/*
 * Wraps the native speaker model: it fetches the runtime library and model file, loads the
 * library, looks up its entry points and opens a diarizer. Callers first ensure the assets, then
 * open, and then read segments from streams they opened through the returned function table. Raw
 * segments are filtered and moved from stream seconds to wall-clock milliseconds. Prepared paths
 * are cached for the process, and a DiarizerRuntime keeps its loaded libraries, so repeated starts
 * skip that work.
 */
#include "app/speech/diarizer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::speech {

namespace {

// Guards cached_assets() and is held only briefly, unlike the prepare lock, which spans the
// downloads.
std::mutex& assets_lock() {
  static std::mutex mu;
  return mu;
}
std::optional<DiarizationAssets>& cached_assets() {
  static std::optional<DiarizationAssets> assets;
  return assets;
}

// Adds stream seconds to a start time, dropping fractions of a millisecond and stopping at the
// maximum instead of wrapping. From 1000, 1.2345 s gives 2234. Seconds must be finite and not
// negative, which read_diarization_segments checks first.
std::uint64_t wall_ms(std::uint64_t start_ms, double seconds) {
  const double ms = seconds * 1000.0;
  // The constant is 2 to the power 64. Converting a double that large to a 64-bit integer is
  // undefined, so it is caught before the cast.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  const auto add = static_cast<std::uint64_t>(ms);
  if (add > std::numeric_limits<std::uint64_t>::max() - start_ms) return std::numeric_limits<std::uint64_t>::max();
  return start_ms + add;
}

// The function type is deduced from the field being filled, so the field's declaration must match
// the native signature; the cast checks nothing.
template <class Fn>
bool resolve(const platform::SharedLibrary& lib, const char* name, Fn& slot) {
  auto fn = resolve_entry_point(lib, name);
  if (!fn) return false;
  slot = reinterpret_cast<Fn>(*fn);
  return true;
}

}  // namespace

DiarizationSources default_diarization_sources() {
  DiarizationSources s;
  s.runtime = native_runtime_build(vulkan_available());
  s.model_url = "https://huggingface.co/nvidia/Nemotron-3-Diarization/resolve/main/Nemotron-3-Diarization.q8_0.gguf";
  // Not pinned: the model is not downloaded until its digest is built in.
  s.model_sha256 = "";
  return s;
}

OrderedJson diarization_segment_json(const DiarizationSegment& s) {
  OrderedJson j = OrderedJson::object();
  j["source"] = s.source;
  j["speakerId"] = s.speaker_id;
  j["startTime"] = s.start_time;
  j["endTime"] = s.end_time;
  return j;
}

// Shared by the prepare command and the workers, so the libraries are loaded once for all of them.
DiarizerRuntime& process_diarizer_runtime() {
  static DiarizerRuntime runtime;
  return runtime;
}

// The prepare lock is held from start to end, so a second caller waits and then finds the cached
// result instead of downloading alongside the first.
Result<DiarizationAssets> ensure_diarization_assets(const std::filesystem::path& folder, const DiarizationSources& sources) {
  std::lock_guard prepare(runtime_prepare_lock());
  {
    std::lock_guard hold(assets_lock());
    auto& cached = cached_assets();
    std::error_code ec;
    // Files may be deleted while the process runs, so the cached paths count only while both still
    // exist. A hit is returned without looking at `folder` or `sources`.
    if (cached && std::filesystem::exists(cached->library, ec) && std::filesystem::exists(cached->model, ec)) return *cached;
  }
  auto library = ensure_native_runtime(folder, sources.runtime, sources.options);
  if (!library) return std::move(library).error();
  const auto model = folder / kDiarizationModelFile;
  if (auto r = download_verified(sources.model_url, model, sources.model_sha256, kDiarizationModelLimit, sources.options); !r)
    return std::move(r).error();
  DiarizationAssets assets{*library, model};
  std::lock_guard hold(assets_lock());
  // Reached only when both the library and the model are ready, so a failed attempt leaves nothing
  // new in the cache and the next call tries again.
  cached_assets() = assets;
  return assets;
}

// Without a native message, status 3 reads "Diarizer failed (3)."
std::string diarizer_error_text(const char* (*last_error)(), int status) {
  const char* text = last_error ? last_error() : nullptr;
  if (text) return lossy_utf8(text);
  return fmt::format("Diarizer failed ({}).", status);
}

// On success the caller owns the handle and must pass it to api.destroy, after closing its
// streams.
Result<Diarizer> DiarizerRuntime::open(const DiarizationAssets& assets, const NativeRuntimeBuild& build) {
  const LoadedRuntime* runtime = nullptr;
  {
    std::lock_guard hold(mu_);
    // The outcome is kept whether it succeeded or failed: after a failure, later calls return the
    // same error without loading again, and after a success the paths given later are not used.
    if (!loaded_) loaded_ = load_runtime_libraries(assets.library, build, "The native runtime has no library directory.");
    if (!*loaded_) return fail(loaded_->error().message);
    runtime = &loaded_->value();
  }
  const auto& lib = runtime->main();
  Diarizer d;
  // Every entry point must be found, so a returned Diarizer has no unset function.
  if (!resolve(lib, "nemo_speech_diar_create", d.api.create) || !resolve(lib, "nemo_speech_diar_destroy", d.api.destroy) ||
      !resolve(lib, "nemo_speech_diar_stream_open", d.api.stream_open) ||
      !resolve(lib, "nemo_speech_diar_stream_push_f32", d.api.stream_push_f32) ||
      !resolve(lib, "nemo_speech_diar_stream_finish", d.api.stream_finish) ||
      !resolve(lib, "nemo_speech_diar_stream_close", d.api.stream_close) ||
      !resolve(lib, "nemo_speech_diar_segments", d.api.segments) ||
      !resolve(lib, "nemo_speech_diar_frame_count", d.api.frame_count) ||
      !resolve(lib, "nemo_speech_asr_last_error", d.api.last_error))
    return fail("dlsym failed");
  const std::string model = assets.model.string();
  // The path is handed over as a C string, which would end at an embedded nul and name a different
  // file.
  if (auto at = model.find('\0'); at != std::string::npos)
    return fail(fmt::format("nul byte found in provided data at position: {}", at));
  // Must stay alive until create returns, because the options hold a pointer to its characters.
  const std::string path = lossy_utf8(model);
  static const char kMode[] = "v3-streaming";
  // Builds the native options by byte offset. Starting from zeros matters, since bytes 20 to 23
  // are never written. Copying with memcpy avoids alignment problems in the byte buffer.
  unsigned char options[56] = {0};
  auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(options + at, &v, 8); };
  auto put32 = [&](std::size_t at, std::int32_t v) { std::memcpy(options + at, &v, 4); };
  // The block begins with its own length, so this value and the array size must change together.
  put64(0, 56);
  put64(8, reinterpret_cast<std::uintptr_t>(path.c_str()));
  put32(16, -1);
  put64(24, reinterpret_cast<std::uintptr_t>(kMode));
  put32(32, 13);
  put32(36, 1);
  put32(40, -1);
  put32(44, 80);
  put32(48, 264);
  put32(52, 40);
  void* handle = nullptr;
  if (int status = d.api.create(options, &handle); status != 0) return fail(diarizer_error_text(d.api.last_error, status));
  d.handle = handle;
  return d;
}

// Calls the native function twice, first for the count and then to fill a buffer of that size. An
// error in either call fails the whole reading; a single malformed segment is only skipped.
Result<std::vector<DiarizationSegment>> read_diarization_segments(const DiarizerApi& api, void* stream,
                                                                  const std::string& source, std::uint64_t start_ms) {
  std::uint64_t count = 0;
  if (int s = api.segments(stream, 0, nullptr, 0, &count); s != 0) return fail(diarizer_error_text(api.last_error, s));
  std::vector<DiarizationSegment> out;
  if (count == 0) return out;
  std::vector<RawDiarizationSegment> raw(count, RawDiarizationSegment{0, 0, 0, 0});
  std::uint64_t filled = 0;
  if (int s = api.segments(stream, 0, raw.data(), raw.size(), &filled); s != 0)
    return fail(diarizer_error_text(api.last_error, s));
  // Takes the smaller of the two counts so that the loop stays inside the buffer whatever the
  // second call reports.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(filled, raw.size()); ++i) {
    const auto& r = raw[i];
    // Infinite, negative or empty time spans would break the conversion or the ordering of start
    // and end, so they are skipped.
    if (!std::isfinite(r.start) || r.start < 0 || !std::isfinite(r.end) || r.end <= r.start || r.speaker < 1 ||
        r.speaker > 8)
      continue;
    // Native speakers run from 1 to 8 and become 0 to 7. With start_ms 10000, speaker 3 from 1.5 s
    // to 2.25 s becomes speaker 2 from 11500 to 12250.
    out.push_back(DiarizationSegment{source, r.speaker - 1, wall_ms(start_ms, r.start), wall_ms(start_ms, r.end)});
  }
  return out;
}

Result<void> check_diarizer(const std::filesystem::path& folder, const DiarizationSources& sources, DiarizerRuntime& runtime) {
  auto assets = ensure_diarization_assets(folder, sources);
  if (!assets) return std::move(assets).error();
  auto diarizer = runtime.open(*assets, sources.runtime);
  if (!diarizer) return std::move(diarizer).error();
  // Only the trial diarizer is released. The libraries stay loaded in `runtime` and the asset
  // paths stay cached for the next start.
  diarizer->api.destroy(diarizer->handle);
  return ok();
}

}  // namespace qv::speech
