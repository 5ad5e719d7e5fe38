// The speech-model server and the voice prefetch through the real quonvelli: a window learns
// the server's address over the IPC, curl reads a stored file from it, and the island
// prefetches a voice that is already on disk without any network.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/core/files.h"
#include "app/speech/voice_prefetch.h"
#include "tests/speech/pulse_peer.h"
#include "tests/support/private_network.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The names of a running program's threads, as the kernel keeps them.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) out.insert(name);
  }
  return out;
}

TEST(SpeechProgram, WindowsReachTheModelServerAndTheIslandPrefetchesTheVoice) {
  test::ProgramHome home;
  const fs::path store = home.local() / "Quonvelli" / "speech-models";
  const fs::path voice = store / "Supertonic-TTS-2-ONNX" / "68d4d9420d0e0e51d14656e1ec5c9b091490b49e";
  for (const auto& file : speech::voice_prefetch_files()) ASSERT_TRUE(write_file_atomic(voice / file, "stored " + file));
  const fs::path silero = store / "silero-vad" / "e71cae966052b992a7eca6b17738916ce0eca4ec" / "onnx" / "model.onnx";
  ASSERT_TRUE(write_file_atomic(silero, "silero weights"));
  ASSERT_TRUE(write_file_atomic(store / "retired-model" / "x.bin", "old"));

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json info = island->call("speech_cache_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  const std::string base = info["ok"]["baseUrl"].get<std::string>();
  EXPECT_FALSE(fs::exists(store / "retired-model")) << "the start sweeps retired models";
  {
    const auto names = thread_names(program.pid());
    std::string all;
    for (const auto& n : names) all += n + ",";
    for (std::string name : {"speech-cache-0", "speech-cache-1", "speech-cache-2", "speech-cache-3", "speech-cache-li"})
      EXPECT_EQ(names.count(name), 1u) << name << " among " << all;
  }

  const std::string silero_path = "onnx-community/silero-vad/resolve/e71cae966052b992a7eca6b17738916ce0eca4ec/onnx/model.onnx";
  EXPECT_EQ(run("curl -sS -H 'Origin: http://tauri.localhost' " + base + silero_path), "silero weights");
  const std::string head = run("curl -sS -D - -o /dev/null -H 'Origin: https://example.com' " + base + silero_path);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 Forbidden\r\n")) << head;

  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->call("speech_cache_info")["ok"]["baseUrl"], base) << "one server for the whole run";
  EXPECT_EQ(settings->call("voice_download")["error"], "Only the island can prepare the local voice.");

  // The diarizer's runtime has no pinned Linux archive: the island is told so, and nothing
  // is fetched.
  EXPECT_EQ(settings->call("diarization_prepare")["error"], "Only the island can send meeting audio to the local diarizer.");
  const Json prepared = island->call("diarization_prepare", Json::object(), 30s);
  const std::string build = fs::exists("/usr/lib/x86_64-linux-gnu/libvulkan.so.1") ? "vulkan" : "cpu";
  EXPECT_EQ(prepared["error"], "No SHA-256 digest is pinned for nemo-speech-0.2.0-linux-x86_64-" + build +
                                   ".zip, so it is not downloaded.");
  EXPECT_FALSE(fs::exists(home.local() / "Quonvelli" / "diarization" / "runtime"));

  // Diarization through raw audio bodies: refused before a start, and after a start whose
  // preparation fails the island gets the one error update.
  std::string chunk(1600 * 4, '\0');
  const std::map<std::string, std::string> headers = {{"x-session", "meet-1"}, {"x-source", "mic"}, {"x-captured-at", "1000"}};
  EXPECT_EQ(island->call_raw("diarization_push", headers, chunk)["error"], "The diarizer is not running.");
  EXPECT_EQ(island->call_raw("diarization_push", headers, std::string(6, '\0'))["error"], "Invalid audio body.");
  EXPECT_EQ(island->call("diarization_start", {{"sessionId", "meet-1"}})["ok"], nullptr);
  auto update = island->next_event_named("diarization-update", 30s);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["sessionId"], "meet-1");
  EXPECT_EQ((*update)["source"], "");
  EXPECT_EQ((*update)["error"], prepared["error"]);
  const std::string after = island->call_raw("diarization_push", headers, chunk)["error"].get<std::string>();
  EXPECT_TRUE(after == "The diarizer is not running." || after == "The diarizer stopped; transcription continues.") << after;

  const Json done = island->call("voice_download", Json::object(), 60s);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_TRUE(done["ok"].is_null());
  std::vector<std::string> progress;
  for (int i = 0; i < 20; ++i) {
    auto event = island->next_event_named("voice-download-progress", 10s);
    ASSERT_TRUE(event) << "event " << i;
    progress.push_back(event->get<std::string>());
  }
  EXPECT_EQ(progress.front(), "config.json (0/19)");
  EXPECT_EQ(progress[18], "voices/M5.bin (18/19)");
  EXPECT_EQ(progress.back(), "ready");
  EXPECT_EQ(program.stop(), 0);
}

// The prefetch's addresses carry the server's token: a proxy named in the environment, with
// nothing exempt, still never sees one of them.
TEST(SpeechProgram, TheVoicePrefetchNeverGoesThroughTheSystemProxy) {
  test::ProgramHome home;
  const fs::path voice =
      home.local() / "Quonvelli" / "speech-models" / "Supertonic-TTS-2-ONNX" / "68d4d9420d0e0e51d14656e1ec5c9b091490b49e";
  for (const auto& file : speech::voice_prefetch_files()) ASSERT_TRUE(write_file_atomic(voice / file, "stored " + file));
  test::RawHttpServer proxy([](const test::RawRequest&) { return test::RawReply::text(502, "proxied"); });
  const std::string at = proxy.url("");
  test::RunningProgram program(home, {"HTTP_PROXY=" + at, "http_proxy=" + at, "HTTPS_PROXY=" + at, "https_proxy=" + at,
                                      "ALL_PROXY=" + at, "NO_PROXY=", "no_proxy="});
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json done = island->call("voice_download", Json::object(), 60s);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  std::string last;
  for (int i = 0; i < 20 && last != "ready"; ++i) {
    auto event = island->next_event_named("voice-download-progress", 10s);
    ASSERT_TRUE(event) << "event " << i;
    last = event->get<std::string>();
  }
  EXPECT_EQ(last, "ready");
  for (const auto& r : proxy.requests()) ADD_FAILURE() << "through the proxy: " << r.method << " " << r.target;
  EXPECT_EQ(program.stop(), 0);
}

TEST(SpeechProgram, TheIslandHearsTheSystemPlaybackUntilTheOutputGoes) {
  if (auto why = test::PulsePeer::missing(); !why.empty()) GTEST_SKIP() << why;
  test::PulsePeer pulse;
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  const std::string module = pulse.add_sink("qv_out", "float32le", 48000);
  test::ProgramHome home;
  test::RunningProgram program(home, {"PULSE_SERVER=" + pulse.server()});
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json started = island->call("system_audio_start", {{"sessionId", "meet-1"}}, 20s);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_TRUE(started["ok"].is_null());
  EXPECT_EQ(island->call("system_audio_start", {{"sessionId", "meet-1"}})["ok"], nullptr) << "left running";
  EXPECT_EQ(thread_names(program.pid()).count("quonvelli-syste"), 1u) << "one named capture worker";
  pulse.play("qv_out", 1000, 10);

  // Chunks of 960 samples at 16 kHz; once the tone plays, its peak is at 1000 Hz.
  bool heard = false;
  int loud = 0;
  for (int i = 0; i < 300 && !heard; ++i) {
    auto chunk = island->next_event_named("system-audio-chunk", 10s);
    ASSERT_TRUE(chunk) << "chunk " << i;
    ASSERT_EQ((*chunk)["sessionId"], "meet-1");
    ASSERT_EQ((*chunk)["sampleRate"], 16000);
    ASSERT_EQ((*chunk)["samples"].size(), 960u);
    std::vector<float> s;
    for (const auto& v : (*chunk)["samples"]) s.push_back(v.get<float>());
    double energy = 0;
    for (float v : s) energy += double(v) * v;
    // The first loud chunks hold the tone's onset; a later one holds the tone alone.
    if (energy / s.size() < 0.01 || ++loud < 4) continue;
    int crossings = 0;
    for (std::size_t k = 1; k < s.size(); ++k) crossings += (s[k - 1] < 0) != (s[k] < 0);
    // 60 ms of 1000 Hz crosses zero 120 times.
    EXPECT_NEAR(crossings, 120, 3);
    heard = true;
  }
  EXPECT_TRUE(heard) << "the tone never arrived";

  // The output goes away: the island is told, and the stop answers the same text.
  pulse.ctl("unload-module " + module);
  std::optional<Json> error = island->next_event_named("system-audio-error", 20s);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["sessionId"], "meet-1");
  const std::string text = (*error)["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with("PulseAudio playback capture stopped; the output may have disconnected: ")) << text;
  EXPECT_EQ(island->call("system_audio_stop", {{"sessionId", "meet-1"}})["error"], text);
  EXPECT_EQ(island->call("system_audio_stop", {{"sessionId", "meet-1"}})["ok"], nullptr);
  EXPECT_EQ(program.stop(), 0);
}

// Outputs of 24-bit samples in 32-bit containers and of big-endian samples are heard at
// their strength, each session on the default output of its time.
TEST(SpeechProgram, TheIslandHearsPlaybackInEveryLayout) {
  if (auto why = test::PulsePeer::missing(); !why.empty()) GTEST_SKIP() << why;
  test::PulsePeer pulse;
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  test::ProgramHome home;
  test::RunningProgram program(home, {"PULSE_SERVER=" + pulse.server()});
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  for (const std::string format : {"s24-32le", "s24-32be", "s16be", "float32be"}) {
    SCOPED_TRACE(format);
    const std::string sink = "qv_" + format;
    const std::string module = pulse.add_sink(sink, format, 48000);
    const std::string session = "layout-" + format;
    const Json started = island->call("system_audio_start", {{"sessionId", session}}, 20s);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    pulse.play(sink, 1000, 10);
    int loud = 0;
    double strength = 0;
    for (int i = 0; i < 300 && loud < 6; ++i) {
      auto chunk = island->next_event_named("system-audio-chunk", 10s);
      ASSERT_TRUE(chunk) << "chunk " << i;
      if ((*chunk)["sessionId"] != session) continue;
      double energy = 0;
      for (const auto& v : (*chunk)["samples"]) energy += v.get<double>() * v.get<double>();
      energy /= (*chunk)["samples"].size();
      if (energy < 0.01 || ++loud < 4) continue;
      strength = std::sqrt(energy);
    }
    ASSERT_GE(loud, 6) << "the tone never arrived";
    // A sine at half strength.
    EXPECT_NEAR(strength, 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_EQ(island->call("system_audio_stop", {{"sessionId", session}})["ok"], nullptr);
    pulse.ctl("unload-module " + module);
  }
  EXPECT_EQ(program.stop(), 0);
}

// The strength of `hz` in 16 kHz samples.
double tone(const std::vector<float>& s, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(2 * M_PI * hz * i / 16000);
    im += s[i] * std::sin(2 * M_PI * hz * i / 16000);
  }
  return std::sqrt(re * re + im * im) / s.size();
}

TEST(SpeechProgram, A12kHzToneIsFilteredOutInsteadOfFoldingTo4kHz) {
  if (auto why = test::PulsePeer::missing(); !why.empty()) GTEST_SKIP() << why;
  test::PulsePeer pulse;
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  pulse.add_sink("qv_out", "s16le", 48000);
  test::ProgramHome home;
  test::RunningProgram program(home, {"PULSE_SERVER=" + pulse.server()});
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  ASSERT_EQ(island->call("system_audio_start", {{"sessionId", "s"}}, 20s)["ok"], nullptr);
  // 12 kHz on one channel and 1 kHz on the other: the mix holds both at equal strength.
  pulse.play_synth("qv_out", "10 sine 12000 sine 1000");
  int loud = 0;
  for (int i = 0; i < 300 && loud < 6; ++i) {
    auto chunk = island->next_event_named("system-audio-chunk", 10s);
    ASSERT_TRUE(chunk);
    std::vector<float> s;
    for (const auto& v : (*chunk)["samples"]) s.push_back(v.get<float>());
    if (tone(s, 1000) < 0.05 || ++loud < 4) continue;
    // Unfiltered, every third sample of 12 kHz is a 4 kHz tone as strong as the 1 kHz one.
    EXPECT_LT(tone(s, 4000), tone(s, 1000) / 30) << "chunk " << i;
  }
  EXPECT_GE(loud, 6) << "the tones never arrived";
  EXPECT_EQ(island->call("system_audio_stop", {{"sessionId", "s"}})["ok"], nullptr);
  EXPECT_EQ(program.stop(), 0);
}

// The threads of the program that `launcher` (the private network's host) started.
int program_threads(pid_t launcher) {
  std::ifstream children("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
  pid_t program = 0;
  if (!(children >> program)) return 0;
  std::ifstream status("/proc/" + std::to_string(program) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// A quit while many requests still wait for their service's name to resolve, which never
// happens: the stop ends them without waiting for the look-ups, so no task is left running
// for the exit to give up on, and the program exits normally.
TEST(SpeechProgram, AQuitEndsTheRequestsWhoseServiceNeverResolves) {
  if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TestCa ca;
  test::PrivateNetwork net(ca, {}, {}, true);
  test::ProgramHome home;
  std::vector<std::string> env = net.env();
  env.push_back("QUONVELLI_ELEVENLABS_URL=http://voice.silent.test");
  test::RunningProgram program(home, env, -1, net.launch());
  ASSERT_TRUE(program.started());
  auto settings = net.connect(program, "settings");
  ASSERT_TRUE(settings);
  const int before = program_threads(program.pid());
  ASSERT_GT(before, 0);
  // Each waiting look-up holds a thread of its own.
  constexpr int kCalls = 30;
  for (int i = 0; i < kCalls; ++i) settings->send("elevenlabs_key_test", {{"key", "sk-test-" + std::to_string(i)}});
  ASSERT_TRUE(test::eventually([&] { return program_threads(program.pid()) >= before + kCalls; }, 30s))
      << program_threads(program.pid()) << " threads, " << before << " before";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0) << "still running a minute after the stop";
  auto log = read_file(home.log());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(log->find("tasks still running"), std::string::npos) << *log;
}

// A quit while the capture runs and chunks keep coming: the capture ends before the window
// connections go, so the program exits normally, and the island's meeting draft is there
// for the next start. Several rounds, as the capture's last chunk and the exit race.
TEST(SpeechProgram, AQuitDuringTheCaptureExitsCleanlyAndKeepsTheMeetingDraft) {
  if (auto why = test::PulsePeer::missing(); !why.empty()) GTEST_SKIP() << why;
  test::PulsePeer pulse;
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  pulse.add_sink("qv_out", "float32le", 48000);
  pulse.play("qv_out", 1000, 120);
  test::ProgramHome home;
  const Json segment = {{"id", "s1"},          {"source", "system"},     {"startedAt", 10},
                        {"endedAt", 20},       {"text", "said s1"},      {"final", true},
                        {"translation", ""},   {"translatedSource", ""}, {"translatedLanguage", ""}};
  const Json snapshot = {{"revision", 3},         {"meetingId", "meet-quit"},
                         {"status", "listening"}, {"sources", {{"system", "listening"}, {"mic", "idle"}}},
                         {"segments", {segment}}, {"error", ""},
                         {"speechModel", "auto"}, {"translationLanguage", ""},
                         {"translating", false}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::RunningProgram program(home, {"PULSE_SERVER=" + pulse.server()});
    ASSERT_TRUE(program.started());
    auto island = program.connect("island");
    ASSERT_TRUE(island);
    if (round == 0) {
      ASSERT_EQ(island->call("save_meeting_draft", {{"snapshot", snapshot}}, 20s)["ok"], nullptr);
    } else {
      const Json draft = island->call("load_meeting_draft");
      ASSERT_TRUE(draft.contains("ok") && draft["ok"].is_object()) << draft.dump();
      EXPECT_EQ(draft["ok"]["meetingId"], "meet-quit");
    }
    ASSERT_EQ(island->call("system_audio_start", {{"sessionId", "meet-quit"}}, 20s)["ok"], nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(island->next_event_named("system-audio-chunk", 10s)) << "chunk " << i;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20s), 0);
  }
}

// Native speech, model removal and phonemes through the real program: the windows' rights,
// the transcription body's checks, the model that cannot be fetched without a pinned digest,
// deleting downloaded models, and the system's espeak-ng reading Portuguese.
TEST(SpeechProgram, NativeSpeechModelRemovalAndPhonemesAnswerTheWindows) {
  test::ProgramHome home;
  const fs::path local = home.local() / "Quonvelli";
  const fs::path native = local / "speech-native" / "parakeet-tdt-0.6b-v3.q8_0.gguf";
  ASSERT_TRUE(write_file_atomic(native, "model bytes"));
  const fs::path whisper = local / "speech-models" / "whisper-large-v3-turbo" /
                           "360ebcde2559d60bb474678be3c1de9ef347d01a" / "onnx" / "encoder_model_quantized.onnx";
  ASSERT_TRUE(write_file_atomic(whisper, "encoder"));

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && settings && workspace);

  const std::string studio_only = "Only the island or the Studio can use native speech.";
  EXPECT_EQ(settings->call("native_speech_prepare", {{"modelId", "nvidia/parakeet-tdt-0.6b-v3"}})["error"], studio_only);
  EXPECT_EQ(settings->call("native_speech_reset")["error"], studio_only);
  EXPECT_EQ(settings->call_raw("native_speech_transcribe", {}, std::string(8, '\0'))["error"], studio_only);
  EXPECT_EQ(settings->call("native_speech_download", {{"modelId", "other/model"}})["error"],
            "Choose an available native speech model.");
  EXPECT_EQ(island->call_raw("native_speech_transcribe", {}, std::string(7, '\0'))["error"], "Invalid native speech request.");
  EXPECT_EQ(island->call_raw("native_speech_transcribe", {}, std::string(8, '\0'))["error"], "Native speech is not ready.");
  EXPECT_EQ(island->call("native_speech_reset")["ok"], nullptr);
  // Without a pinned runtime nothing is fetched or run.
  const Json prepared = island->call("native_speech_prepare", {{"modelId", "nvidia/parakeet-tdt-0.6b-v3"}}, 30s);
  ASSERT_TRUE(prepared.contains("error")) << prepared.dump();
  EXPECT_TRUE(prepared["error"].get<std::string>().starts_with("No SHA-256 digest is pinned for nemo-speech-0.2.0-linux-x86_64-"))
      << prepared.dump();

  const Json listed = settings->call("speech_models_on_disk");
  ASSERT_EQ(listed["ok"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["ok"][2]["model"], "nvidia/parakeet-tdt-0.6b-v3");
  EXPECT_EQ(island->call("speech_model_delete", {{"modelId", "onnx-community/whisper-large-v3-turbo"}})["error"],
            "Only Settings can manage speech models.");
  EXPECT_EQ(workspace->call("speech_model_delete", {{"modelId", "onnx-community/whisper-large-v3-turbo"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(local / "speech-models" / "whisper-large-v3-turbo"));
  EXPECT_EQ(settings->call("speech_model_delete", {{"modelId", "nvidia/parakeet-tdt-0.6b-v3"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(native));
  EXPECT_EQ(settings->call("speech_model_delete", {{"modelId", "OpenVoiceOS/other-model"}})["error"],
            "Choose an available native speech model.");
  EXPECT_EQ(settings->call("speech_models_on_disk")["ok"].size(), 2u);

  EXPECT_EQ(settings->call("tts_phonemize", {{"text", " \n\t "}})["error"], "Nothing to read aloud.");
  EXPECT_EQ(island->call("tts_phonemes_prepare", Json::object(), 30s)["ok"], nullptr);
  const Json lines = island->call("tts_phonemize", {{"text", "Olá.\nBom dia"}}, 30s);
  ASSERT_TRUE(lines.contains("ok")) << lines.dump();
  EXPECT_EQ(lines["ok"].size(), 2u) << lines.dump();
  EXPECT_EQ(lines["ok"][0], "ol\xCB\x88" "a");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
