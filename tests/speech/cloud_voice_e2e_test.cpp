// The cloud voice through the real quonvelli: the key saved from Settings reaches a
// loopback ElevenLabs for a transcription, a spoken line, the voice list and a key test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/base64.h"
#include "app/core/files.h"
#include "tests/support/keyring.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::RawReply;

// The order of the calls matters: the first transcription has to run before a key is saved, and
// the checks at the end find the hub requests by their position.
TEST(CloudVoiceProgram, TheWindowsTranscribeSpeakListAndTestWithTheSavedKey) {
  QV_REQUIRE_TEST_KEYRING();
  // Stands in for the service by path. The key test's address is matched exactly, so the voice
  // list, with its different query, falls through to the last answer. The spaces around "olá
  // mundo" are there to be trimmed.
  test::RawHttpServer eleven([](const test::RawRequest& r) {
    if (r.target == "/v1/speech-to-text") return RawReply::text(200, R"({"text":" olá mundo "})");
    if (r.target.starts_with("/v1/text-to-speech/")) return RawReply::text(200, "PCMx1");
    if (r.target == "/v2/voices?page_size=1") return RawReply::text(r.header("xi-api-key") == "good-key" ? 200 : 401, "");
    return RawReply::text(200, R"({"voices":[{"voice_id":"Voice0001","name":"Ana","category":"cloned"}],"has_more":false})");
  });
  test::ProgramHome home;
  test::RunningProgram program(home, {"QUONVELLI_ELEVENLABS_URL=" + eleven.url("")});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(settings && island && transcript);

  const std::vector<float> samples = {0.5f, -0.5f};
  // The windows send sound as raw 32-bit floats, so two samples make 8 bytes. The 7-byte body
  // further down is not a multiple of four and is refused as invalid.
  const std::string body(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  EXPECT_EQ(island->call_raw("elevenlabs_transcribe", {{"x-language", "pt-BR"}}, body)["error"],
            "Add your ElevenLabs API key in Settings → Speech.");
  const Json saved = settings->call("secret_set", {{"key", "elevenlabs-api-key"}, {"value", "stored-key"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  const Json heard = island->call_raw("elevenlabs_transcribe", {{"x-language", "pt-BR"}}, body, 30s);
  EXPECT_EQ(heard["ok"], "olá mundo") << heard.dump();
  EXPECT_EQ(island->call_raw("elevenlabs_transcribe", {}, std::string(7, '\0'))["error"], "Invalid audio body.");
  // The key is saved and the body is good by now, so the refusal can only be about which window is
  // asking.
  EXPECT_EQ(transcript->call_raw("elevenlabs_transcribe", {}, body)["error"],
            "Only Quonvelli's own windows can use the cloud voice.");

  const Json spoken = island->call(
      "elevenlabs_speak", {{"request", {{"text", "Olá"}, {"voice", "Voice0001"}, {"model", "eleven_v3"}, {"locale", "pt-BR"}}}}, 30s);
  ASSERT_TRUE(spoken["ok"].is_string()) << spoken.dump();
  // The service sent the five bytes "PCMx1". Samples are two bytes wide, so the fifth is half a
  // sample and is cut off before encoding.
  EXPECT_EQ(base64_decode(spoken["ok"].get<std::string>()), "PCMx") << "an odd byte dropped";

  // The ordered call keeps the fields in the order they were sent, so the dump can be compared as
  // text. Fields the service left out arrive as empty strings and lists.
  const OrderedJson voices = settings->call_ordered("elevenlabs_voices", Json::object(), 30s);
  EXPECT_EQ(voices["ok"].dump(),
            R"([{"id":"Voice0001","name":"Ana","category":"cloned","description":"","languages":[],"locales":[]}])");
  // Tests the key passed in, trimmed, and not the saved one: the fake service accepts nothing but
  // "good-key", so "stored-key" would give 401. A refused key is still a successful call, with the
  // refusal inside its result.
  EXPECT_EQ(settings->call_ordered("elevenlabs_key_test", {{"key", " good-key "}}, 30s)["ok"].dump(),
            R"({"ok":true,"outcome":"accepted","status":200,"label":"ElevenLabs"})");
  EXPECT_EQ(settings->call_ordered("elevenlabs_key_test", {{"key", "bad-key"}}, 30s)["ok"].dump(),
            R"({"ok":false,"outcome":"refused","status":401,"label":"ElevenLabs"})");
  EXPECT_EQ(island->call("elevenlabs_key_test", {{"key", "good-key"}})["error"], "Only Settings can test a key.");

  const auto requests = eleven.requests();
  // One transcription, one spoken line, one voice list and two key tests. The calls refused for
  // want of a key, for a bad body or for the wrong window never reached the service.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("xi-api-key"), "stored-key");
  // In a multipart form a blank line separates the field's name from its value. The window's
  // "pt-BR" is sent as "pt", here and in the speech request.
  EXPECT_NE(requests[0].body.find("name=\"language_code\"\r\n\r\npt\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].target, "/v1/text-to-speech/Voice0001/stream?output_format=pcm_24000");
  EXPECT_EQ(requests[1].body, R"({"text":"Olá","model_id":"eleven_v3","language_code":"pt"})");
  EXPECT_EQ(program.stop(), 0);
}

// The desktop's switch as GSettings keeps it, in a keyfile of the run's own configuration
// folder; `schemas` false: the desktop has no privacy schema.
std::vector<std::string> microphone_switch_env(const test::ProgramHome& home, std::optional<bool> disabled,
                                               bool schemas = true) {
  const std::filesystem::path config = home.root.path() / "config";
  std::filesystem::create_directories(config / "glib-2.0" / "settings");
  // The file is created even with no value to write, so an empty `disabled` leaves the key unset
  // and the schema's default applies. It is closed on return, before the program that reads it
  // starts.
  std::ofstream keyfile(config / "glib-2.0" / "settings" / "keyfile");
  if (disabled) keyfile << "[org/gnome/desktop/privacy]\ndisable-microphone=" << (*disabled ? "true" : "false") << "\n";
  std::vector<std::string> env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config.string()};
  // Points the search for installed schemas at a folder that is never created, so the privacy
  // schema is not found even where the machine has it.
  if (!schemas) env.push_back("XDG_DATA_DIRS=" + (home.root.path() / "no-schemas").string());
  return env;
}

// The two answers are independent: the desktop's switch is off throughout, and "system" stays
// blocked while "app" moves from ask to blocked to allowed. What one window sets is read back from
// the other, which shows that they share one decision.
TEST(MicrophoneProgram, TheWindowsSetAndReadTheirMicrophonePermission) {
  test::ProgramHome home;
  test::RunningProgram program(home, microphone_switch_env(home, true));
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(island && transcript);
  EXPECT_EQ(island->call_ordered("microphone_access")["ok"].dump(), R"({"app":"ask","system":"blocked"})");
  EXPECT_TRUE(island->call("microphone_set_allowed", {{"allowed", false}})["ok"].is_null());
  EXPECT_EQ(transcript->call_ordered("microphone_access")["ok"].dump(), R"({"app":"blocked","system":"blocked"})");
  EXPECT_TRUE(transcript->call("microphone_set_allowed", {{"allowed", true}})["ok"].is_null());
  EXPECT_EQ(island->call("microphone_access")["ok"]["app"], "allowed");
  EXPECT_TRUE(island->call("microphone_set_allowed", Json::object()).contains("error")) << "allowed is required";
  EXPECT_EQ(program.stop(), 0);
}

// Stored decisions that cannot be read may hold one for the window: the answer is "unknown",
// the log says why, and a new decision replaces them.
TEST(MicrophoneProgram, UnreadableStoredDecisionsReadAsUnknown) {
  test::ProgramHome home;
  // Written before the program starts, so the first read already meets the broken file.
  ASSERT_TRUE(write_file_atomic(home.data() / "Quonvelli" / "microphone-permissions.json", "{not json"));
  test::RunningProgram program(home, microphone_switch_env(home, true));
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  EXPECT_EQ(island->call_ordered("microphone_access")["ok"].dump(), R"({"app":"unknown","system":"blocked"})");
  EXPECT_TRUE(island->call("microphone_set_allowed", {{"allowed", true}})["ok"].is_null());
  EXPECT_EQ(island->call("microphone_access")["ok"]["app"], "allowed");
  EXPECT_EQ(program.stop(), 0);
  // Read after the program has stopped, when nothing more can be added to the log.
  auto log = read_file(home.log());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("microphone permission unreadable: "), std::string::npos);
}

TEST(MicrophoneProgram, TheSystemAnswerIsTheDesktopsMicrophoneSwitch) {
  struct Case {
    // Empty means that the user never touched the switch, which differs from an explicit false
    // although both read as allowed.
    std::optional<bool> disabled;
    bool schemas;
    std::string system;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "allowed"},  // the switch as it ships: on
      {false, true, "allowed"},
      {true, true, "blocked"},
      {true, false, "unknown"},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps one row's keyfile from reaching the next.
    test::ProgramHome home;
    test::RunningProgram program(home, microphone_switch_env(home, c.disabled, c.schemas));
    ASSERT_TRUE(program.started());
    auto island = program.connect("island");
    ASSERT_TRUE(island);
    EXPECT_EQ(island->call("microphone_access")["ok"]["system"], c.system)
        << c.disabled.value_or(false) << " schemas " << c.schemas;
    EXPECT_EQ(program.stop(), 0);
  }
}

}  // namespace
}  // namespace qv
