// The speech commands over a temporary local folder, called through the command registry as
// a window would call them.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/speech/commands.h"
#include "app/speech/model_store.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

using namespace std::chrono_literals;

// Calls the speech commands as a named window would and checks the JSON or error text that comes
// back, or the files and events left behind. The fixture registers the commands and joins state,
// sink and runtime in a dispatch context; `call` then turns an asynchronous answer into a string
// to compare. Files written with `put` under the store root take the place of downloaded models.
// State, context and registry must outlive any command still running on the runtime.
class SpeechCommands : public ::testing::Test {
 protected:
  SpeechCommands() : runtime(1, 1) {
    register_commands(registry);
    context = ipc::DispatchContext{&state, &sink, &runtime};
  }
  // Stopped here, before any member goes: state, context and registry are declared after the
  // runtime, so they are destroyed ahead of it, and a command still running would lose them.
  ~SpeechCommands() override { runtime.stop(); }

  // The promise is shared with the responder, so an answer that arrives after the 10 second wait
  // still has a live promise to set. Success comes back as dumped JSON, failure as "error: " plus
  // the message.
  std::string call(const std::string& name, const std::string& window) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.command = name;
    inv.body = Json::object();
    inv.window = window;
    inv.respond = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch(registry, std::move(inv), context)) << name;
    if (future.wait_for(10s) != std::future_status::ready) return "no answer";
    auto answer = future.get();
    return answer.ok() ? answer->dump() : "error: " + answer.error().message;
  }

  // A failed assertion returns from this helper, not from the test that called it, though the test
  // is still marked as failed.
  void put(const std::filesystem::path& path, std::size_t bytes) {
    ASSERT_TRUE(write_file_atomic(path, std::string(bytes, 'x')));
  }

  std::filesystem::path whisper() const {
    return speech_store_root() / "whisper-large-v3-turbo" / "360ebcde2559d60bb474678be3c1de9ef347d01a";
  }

  test::TempAppDirs dirs;
  test::RecordingSink sink;
  AsyncRuntime runtime;
  ipc::StateRegistry state;
  ipc::DispatchContext context;
  ipc::CommandRegistry registry;
};

TEST_F(SpeechCommands, OnlySettingsAndTheWorkspaceListModels) {
  for (const std::string window : {"island", "transcript", "secure-login"})
    EXPECT_EQ(call("speech_models_on_disk", window), "error: Only Settings can manage speech models.") << window;
  // An empty store still lists both models, at zero bytes and incomplete; the native model is
  // absent until its file exists.
  const std::string nothing =
      R"([{"model":"onnx-community/whisper-large-v3-turbo","bytes":0,"complete":false},)"
      R"({"model":"OpenVoiceOS/qwen3-asr-0.6b-onnx","bytes":0,"complete":false}])";
  EXPECT_EQ(call("speech_models_on_disk", "settings"), nothing);
  EXPECT_EQ(call("speech_models_on_disk", "workspace"), nothing);
}

TEST_F(SpeechCommands, TheListingCountsBytesAndMissingModelFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> whisper_files;
    std::uint64_t bytes;
    bool complete;
  };
  const std::vector<std::string> configs = {"config.json",          "generation_config.json",   "tokenizer.json",
                                            "tokenizer_config.json", "preprocessor_config.json", "processor_config.json",
                                            "chat_template.jinja"};
  std::vector<std::pair<std::string, std::size_t>> all_configs;
  for (const auto& c : configs) all_configs.emplace_back(c, 10);
  auto with = [&](std::vector<std::pair<std::string, std::size_t>> extra, bool drop_one_config) {
    auto files = all_configs;
    if (drop_one_config) files.pop_back();
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  };
  // Seven configs of 10 bytes plus 1000 give 1070, yet the decoder is absent and the model is
  // incomplete. Six configs plus 1000 and 500 give 1560, and the model is complete without
  // chat_template.jinja: that config adds to the bytes but does not decide completeness.
  const std::vector<Case> cases = {
      {"configs without the decoder", with({{"onnx/encoder_model_quantized.onnx", 1000}}, false), 1070, false},
      {"both model files, one config missing",
       with({{"onnx/encoder_model_quantized.onnx", 1000}, {"onnx/decoder_model_merged_quantized.onnx", 500}}, true), 1560,
       true},
  };
  for (const auto& c : cases) {
    // Without this the seventh config of the first case would still be on disk in the second,
    // giving 1570 instead of 1560.
    std::filesystem::remove_all(speech_store_root());
    for (const auto& [file, size] : c.whisper_files) put(whisper() / file, size);
    auto models = list_speech_models_on_disk();
    ASSERT_EQ(models.size(), 2u) << c.name;
    EXPECT_EQ(models[0].model, "onnx-community/whisper-large-v3-turbo");
    EXPECT_EQ(models[0].bytes, c.bytes) << c.name;
    EXPECT_EQ(models[0].complete, c.complete) << c.name;
    EXPECT_EQ(models[1].bytes, 0u) << c.name;
  }
  // A part file is not the model's file, and the left-out models stay unlisted.
  put(speech_store_root() / "silero-vad" / "e71cae966052b992a7eca6b17738916ce0eca4ec" / "onnx" / "model.onnx", 5);
  put(whisper() / "onnx" / "decoder_model_merged_quantized.onnx.part", 5);
  EXPECT_EQ(list_speech_models_on_disk().size(), 2u);
  // The native model joins the list when its file is there.
  put(local_app_dir() / "speech-native" / "parakeet-tdt-0.6b-v3.q8_0.gguf", 42);
  const std::string listed = call("speech_models_on_disk", "settings");
  EXPECT_TRUE(listed.ends_with(R"({"model":"nvidia/parakeet-tdt-0.6b-v3","bytes":42,"complete":true}])")) << listed;
}

TEST_F(SpeechCommands, TheCacheServerStartsOnceForEveryWindow) {
  const std::string first = call("speech_cache_info", "island");
  // The port and the 64-digit part of the path are not known beforehand, so the pattern fixes
  // their shape; the identical answer to the second window then shows that both were given the
  // same server.
  const auto url = Json::parse(first).at("baseUrl").get<std::string>();
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}/"))) << url;
  EXPECT_EQ(call("speech_cache_info", "transcript"), first);
  EXPECT_TRUE(std::filesystem::is_directory(speech_store_root() / "silero-vad"));
}

TEST_F(SpeechCommands, OnlyTheIslandPreparesTheLocalVoice) {
  for (const std::string window : {"settings", "workspace", "transcript"})
    EXPECT_EQ(call("voice_download", window), "error: Only the island can prepare the local voice.") << window;
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace qv::speech
