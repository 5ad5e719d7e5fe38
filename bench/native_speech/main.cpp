// native_speech: what the speech worker adds to a passage, and what a phoneme request costs.
//
// 1. 10 s of 16 kHz audio recognised by the stand-in runtime (it reads every sample once),
//    called directly and through the worker (queue, copy, reply); the mean of each over the
//    same number of passages in one run, and the worker's overhead as a share of the direct
//    call (goal: under 5 %).
// 2. A Portuguese sentence phonemised through `Phonemes` and by running espeak-ng directly
//    with the same arguments, p50 and p95 of each and their ratio (goal: within 1.2x).
//
//   native_speech [passages] [phoneme runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/sha256.h"
#include "app/speech/native_speech.h"
#include "app/speech/phonemes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Nearest-rank percentile: the 0.5 rounds the position to the closest index, so 40 samples give
// index 20 for p50 and 37 for p95 (37.05 + 0.5, cut down). The vector is taken by value, so
// sorting leaves the caller's order alone. It needs at least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

#ifdef QV_FAKE_RUNTIME_DIR
// The stand-in runtime laid out as an unpacked, trusted runtime, and a model file whose
// digest is pinned, so nothing is downloaded.
qv::speech::NativeSpeechSources stand_in_sources(const fs::path& root) {
  qv::speech::NativeSpeechSources s;
  s.runtime = qv::speech::native_runtime_build(false);
  // The same text goes into .archive-sha256 below; the two have to stay equal.
  s.runtime.sha256 = std::string(64, 'a');
  s.runtime_folder = root / "runtime-folder";
  s.model_folder = root / "speech-native";
  // The other libraries go into this file's own folder, while the digest marker sits at the top of
  // "runtime", whatever subfolder main_library names.
  const fs::path main = s.runtime_folder / "runtime" / s.runtime.main_library;
  fs::create_directories(main.parent_path());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"libggml-base.so", "ggml-base"}, {"libggml-cpu.so", "ggml-cpu"}, {"libggml.so", "ggml"},
      {"libnemo_speech_asr.so", "nemo_speech_asr"}};
  // Each pair is the installed name and the stem of the built file: libfake-ggml-base.so is copied
  // as libggml-base.so.
  for (const auto& [name, stem] : files)
    fs::copy_file(fs::path(QV_FAKE_RUNTIME_DIR) / ("libfake-" + stem + ".so"), main.parent_path() / name);
  fs::copy_file(fs::path(QV_FAKE_RUNTIME_DIR) / "libfake-nemo_speech_asr_c.so", main);
  std::ofstream(s.runtime_folder / "runtime" / ".archive-sha256") << s.runtime.sha256 << "\n";
  fs::create_directories(s.model_folder);
  const std::string model = "stand-in model";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // anyone opens it. No newline is added, because the digest below covers exactly these bytes.
  std::ofstream(s.model_folder / std::string(qv::speech::kNativeSpeechModelFile)) << model;
  s.model_sha256 = qv::platform::sha256_hex(model);
  return s;
}

void worker_overhead(int passages) {
  // The process id keeps simultaneous runs apart. Leftovers under a reused id are removed first,
  // as copy_file fails on a target that already exists.
  const fs::path root = fs::temp_directory_path() / ("qv-native-speech-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto sources = stand_in_sources(root);
  qv::speech::NativeSpeech speech(sources);
  if (auto gpu = speech.load(qv::speech::kNativeSpeechModelId, nullptr); !gpu) {
    std::printf("native speech: could not load the stand-in: %s\n", gpu.error().message.c_str());
    return;
  }
  auto paths = speech.ensure_model(qv::speech::kNativeSpeechModelId, nullptr);
  // A second engine, opened on the same library and model that the worker uses, lets the direct
  // calls bypass the worker entirely.
  auto engine = qv::speech::process_native_asr_runtime().open(paths->library, paths->model, -1, sources.runtime);
  if (!engine) {
    std::printf("native speech: could not open the stand-in: %s\n", engine.error().message.c_str());
    return;
  }
  // 10 s at 16,000 samples a second. The ramp repeats every 200 samples and runs from 0 to 199/400
  // = 0.4975, inside the -1 to 1 range of float audio.
  std::vector<float> audio(160'000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>((i % 200) / 400.0);

  auto direct = [&] {
    const auto t = Steady::now();
    for (int i = 0; i < passages; ++i) (void)qv::speech::recognize_native_asr(*engine, audio);
    return ms_since(t) / passages;
  };
  auto through_worker = [&] {
    const auto t = Steady::now();
    for (int i = 0; i < passages; ++i) (void)speech.transcribe(audio, nullptr);
    return ms_since(t) / passages;
  };
  direct();
  through_worker();  // warm-up
  // The lowest round mean is kept because other load on the machine only adds time. Direct and
  // worker rounds alternate, so a slow drift in speed touches both.
  double best_direct = 1e9, best_worker = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_direct = std::min(best_direct, direct());
    best_worker = std::min(best_worker, through_worker());
  }
  // Both engines are let go before the folder holding their library and model is deleted.
  engine->destroy(engine->handle);
  (void)speech.reset();
  fs::remove_all(root);
  std::printf("native speech, 10 s passage (best of 5 rounds of %d):\n", passages);
  std::printf("  direct recognizer call   %8.3f ms\n", best_direct);
  std::printf("  through the worker       %8.3f ms\n", best_worker);
  std::printf("  worker overhead          %8.3f ms, %.2f %% of the stand-in's direct call (goal: under 5 %%;\n"
              "                           the stand-in only reads the samples, a real recognizer takes far longer)\n",
              best_worker - best_direct, 100.0 * (best_worker - best_direct) / best_direct);
}

#else
// Same signature as the measuring version, so main calls it without a condition of its own.
void worker_overhead(int) { std::printf("native speech: the stand-in runtime is built with the tests only\n"); }
#endif

// espeak-ng run by hand: the same arguments, text on stdin, output read to its end.
bool run_espeak_directly(const qv::speech::EspeakInstall& install, const std::string& text) {
  // Index 0 is the read end and index 1 the write end: the child reads in[0] and writes out[1],
  // this process keeps the other two.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added, so the pipe ends are closed only after being duplicated
  // onto 0 and 1. A child that kept in[1] would hold its own stdin open and never see its end.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const std::string path = "--path=" + install.data.parent_path().string();
  std::vector<std::string> args = {install.program.string(), path, "-q", "-v", "pt-br", "--ipa", "--tie=^"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and outlive
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns an error number rather than setting errno; zero means the child was
  // started.
  if (started != 0) return false;
  (void)!::write(in[1], text.data(), text.size());
  ::close(in[1]);
  // The output is discarded but has to be drained to its end, which comes once the child exits,
  // since this process closed its own out[1]. The text is written whole before any reading, which
  // suits a short sentence that fits the pipe's buffer.
  char buffer[4096];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code is meaningful only after a normal exit, so a child ended by a signal counts as
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void phoneme_latency(int runs) {
  qv::speech::Phonemes phonemes;
  auto install = phonemes.ensure();
  if (!install) {
    std::printf("phonemes: %s\n", install.error().message.c_str());
    return;
  }
  const std::string sentence = "Olá, bom dia! Como vai você hoje?";
  (void)phonemes.phonemize(*install, sentence);
  // One unmeasured run each way, so first-use costs stay out of the samples.
  run_espeak_directly(*install, sentence);
  std::vector<double> ours, direct;
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    (void)phonemes.phonemize(*install, sentence);
    ours.push_back(ms_since(t));
    t = Steady::now();
    run_espeak_directly(*install, sentence);
    direct.push_back(ms_since(t));
  }
  std::printf("phonemes, one sentence (%d runs each, interleaved):\n", runs);
  std::printf("  espeak-ng directly   p50 %7.2f ms   p95 %7.2f ms\n", percentile(direct, 0.5), percentile(direct, 0.95));
  std::printf("  through Phonemes     p50 %7.2f ms   p95 %7.2f ms\n", percentile(ours, 0.5), percentile(ours, 0.95));
  // These are ratios of percentiles, not percentiles of per-run ratios: a p95 of 12 ms against 10
  // ms prints 1.20x.
  std::printf("  ratio                p50 %7.2fx     p95 %7.2fx   (goal: within 1.2x)\n",
              percentile(ours, 0.5) / percentile(direct, 0.5), percentile(ours, 0.95) / percentile(direct, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  // Both counts must be at least 1: passages divides the round means, and runs fills the vectors
  // percentile reads.
  const int passages = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 40;
  // The two measurements are independent: when loading or installing fails, that one prints the
  // reason and returns, and the exit status is still 0.
  worker_overhead(passages);
  phoneme_latency(runs);
  return 0;
}
