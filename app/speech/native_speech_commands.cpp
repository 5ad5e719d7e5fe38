/*
 * Runs the speech commands a window sends over IPC: each checks what it can at once, moves the
 * blocking work to the runtime through run_blocking, and turns the Result that comes back into
 * JSON or an error. The native speech and model commands look at the caller's window label first
 * and share one NativeSpeech; the phoneme commands take any window and share one Phonemes. Jobs
 * hold those shared objects by reference and own their ids, text and samples, because the work
 * happens outside the coroutine.
 */
#include "app/speech/native_speech_commands.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/paths.h"
#include "app/speech/model_store.h"
#include "app/speech/phonemes.h"

namespace qv::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStudioOnly = "Only the island or the Studio can use native speech.";
constexpr const char* kOnlySettings = "Only Settings can manage speech models.";

// The window labelled "workspace" is the one the messages call the Studio. It passes both label
// checks, "island" passes only this one and "settings" only the next.
bool native_speech_window(std::string_view label) { return label == "island" || label == "workspace"; }
bool settings_or_workspace(std::string_view label) { return label == "settings" || label == "workspace"; }

Task<Result<OrderedJson>> native_speech_prepare(const ipc::Caller& caller, NativeSpeech& native, std::string model_id) {
  if (!native_speech_window(caller.label())) co_return fail(kStudioOnly);
  // The island may switch models, the workspace may not. With A loaded, the workspace is refused B
  // but may ask for A again; with nothing loaded it may ask for either. The comparison has to come
  // before the job below, which moves model_id away.
  if (caller.label() != "island") {
    auto loaded = native.loaded_model();
    if (loaded && *loaded != model_id)
      co_return fail("Another speech model is in use on the island. Try again once it stops.");
  }
  // Borrowed by the job together with native, so the caller must stay alive until the job has
  // finished.
  ipc::EventSink* events = &caller.events();
  auto job = [&native, events, model_id = std::move(model_id)] { return native.load(model_id, events); };
  Result<bool> gpu = co_await caller.runtime().run_blocking(std::move(job));
  if (!gpu) co_return std::move(gpu).error();
  co_return OrderedJson(*gpu);
}

Task<Result<OrderedJson>> native_speech_download(const ipc::Caller& caller, NativeSpeech& native, std::string model_id) {
  // The widest window check here: island, settings and workspace may all start a download.
  if (caller.label() != "island" && !settings_or_workspace(caller.label()))
    co_return fail("Only the island or Settings can download native speech.");
  if (model_id != kNativeSpeechModelId) co_return fail("Choose an available native speech model.");
  ipc::EventSink* events = &caller.events();
  auto job = [&native, events, model_id = std::move(model_id)]() -> Result<void> {
    // Only success or failure matters to the window, so the paths are dropped.
    auto paths = native.ensure_model(model_id, events);
    if (!paths) return std::move(paths).error();
    return ok();
  };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

Task<Result<OrderedJson>> native_speech_transcribe(const ipc::Caller& caller, NativeSpeech& native,
                                                   const ipc::RawRequest& request) {
  if (!native_speech_window(caller.label())) co_return fail(kStudioOnly);
  // Decoding happens before the worker is asked for, so a malformed body costs no blocking thread.
  auto samples = native_speech_samples(request);
  if (!samples) co_return std::move(samples).error();
  ipc::EventSink* events = &caller.events();
  // The closure is mutable so that the samples can be moved out of it into transcribe. That
  // empties them, so the job can run only once.
  auto job = [&native, events, samples = std::move(*samples)]() mutable {
    return native.transcribe(std::move(samples), events);
  };
  Result<std::string> text = co_await caller.runtime().run_blocking(std::move(job));
  if (!text) co_return std::move(text).error();
  co_return OrderedJson(*text);
}

Task<Result<OrderedJson>> native_speech_reset(const ipc::Caller& caller, NativeSpeech& native) {
  if (!native_speech_window(caller.label())) co_return fail(kStudioOnly);
  auto job = [&native] { return native.reset(); };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

Task<Result<OrderedJson>> speech_model_delete(const ipc::Caller& caller, NativeSpeech& native, std::string model_id) {
  if (!settings_or_workspace(caller.label())) co_return fail(kOnlySettings);
  auto job = [&native, model_id = std::move(model_id)] {
    // Both folders are passed in, so remove_speech_model has no fixed location of its own.
    return remove_speech_model(model_id, native, speech_store_root(), local_app_dir() / "speech-native");
  };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

Task<Result<OrderedJson>> tts_phonemize(const ipc::Caller& caller, Phonemes& phonemes, std::string text) {
  // Cleaning comes first, so a blank or overlong text fails before any installation or process is
  // started.
  auto cleaned = phoneme_request_text(text);
  if (!cleaned) co_return std::move(cleaned).error();
  auto job = [&phonemes, cleaned = std::move(*cleaned)]() -> Result<std::vector<std::string>> {
    // Looked up on every request. Usually this is a few file checks, but the first request may
    // wait here for an installation.
    auto install = phonemes.ensure();
    if (!install) return std::move(install).error();
    return phonemes.phonemize(*install, cleaned);
  };
  Result<std::vector<std::string>> lines = co_await caller.runtime().run_blocking(std::move(job));
  if (!lines) co_return std::move(lines).error();
  OrderedJson out = OrderedJson::array();
  for (auto& line : *lines) out.push_back(std::move(line));
  co_return out;
}

Task<Result<OrderedJson>> tts_phonemes_prepare(const ipc::Caller& caller, Phonemes& phonemes) {
  auto job = [&phonemes]() -> Result<void> {
    auto install = phonemes.ensure();
    if (!install) return std::move(install).error();
    // Phonemizes one short word and discards the lines, so a program that is present but cannot
    // speak Portuguese fails here and not at the first real request.
    auto lines = phonemes.phonemize(*install, "Olá.");
    if (!lines) return std::move(lines).error();
    return ok();
  };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

}  // namespace

Result<std::vector<float>> native_speech_samples(const ipc::RawRequest& request) {
  constexpr const char* kInvalid = "Invalid native speech request.";
  const std::string_view bytes = request.bytes();
  // Four bytes make one sample: 8 bytes give two samples, 10 bytes are refused. An empty raw body
  // passes and gives no samples.
  if (!request.is_raw() || bytes.size() % 4 != 0 || bytes.size() / 4 > kNativeSpeechMaxSamples) return fail(kInvalid);
  std::vector<float> out(bytes.size() / 4);
  // Copied rather than cast, since the body need not be aligned for float. The empty case is
  // skipped because its pointers may be null.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());  // little-endian, as the host is
  // One bad sample refuses the whole body. NaN needs the isfinite test, as its comparison with 1.5
  // is false; -1.5 itself is accepted.
  for (float v : out)
    if (!std::isfinite(v) || std::fabs(v) > 1.5f) return fail(kInvalid);
  return out;
}

Result<void> remove_speech_model(std::string_view model_id, NativeSpeech& native, const fs::path& store_root,
                                 const fs::path& native_folder) {
  auto failed = [](const std::error_code& ec) {
    return fail(fmt::format("Could not remove the downloaded model: {}", ec.message()));
  };
  for (const auto& row : speech_cache_models()) {
    // Store models are matched by "owner/repo", but their folder carries the repo name alone.
    if (fmt::format("{}/{}", row.owner, row.repo) != model_id) continue;
    std::error_code ec;
    fs::remove_all(store_root / std::string(row.repo), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return failed(ec);
    return ok();
  }
  if (model_id != kNativeSpeechModelId) return fail("Choose an available native speech model.");
  // An empty loaded_model never equals an id, so this passes when nothing is loaded.
  if (native.loaded_model() == model_id) return fail("Stop the capture that is using this model before deleting it.");
  // Forgotten before the file goes, so a deleted file is not still remembered as verified. If the
  // deletion then fails, only that memory is lost.
  native.forget_verified(model_id);
  std::error_code ec;
  fs::remove(native_folder / std::string(kNativeSpeechModelFile), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return failed(ec);
  return ok();
}

// The listed names are the arguments that follow the caller and the shared object, in parameter
// order. Transcribe has no list because it takes the raw request body.
void register_native_speech_commands(ipc::CommandRegistry& r) {
  r.async<&native_speech_prepare>("native_speech_prepare", {"modelId"});
  r.async<&native_speech_download>("native_speech_download", {"modelId"});
  r.async<&native_speech_transcribe>("native_speech_transcribe");
  r.async<&native_speech_reset>("native_speech_reset", {});
  r.async<&speech_model_delete>("speech_model_delete", {"modelId"});
  r.async<&tts_phonemize>("tts_phonemize", {"text"});
  r.async<&tts_phonemes_prepare>("tts_phonemes_prepare", {});
}

}  // namespace qv::speech
