#include "app/speech/model_store.h"

#include <algorithm>
#include <system_error>

#include "app/core/paths.h"

namespace qv::speech {
namespace {

constexpr std::string_view kNativeModelId = "nvidia/parakeet-tdt-0.6b-v3";
constexpr std::string_view kNativeModelFile = "parakeet-tdt-0.6b-v3.q8_0.gguf";

// Voice activity, end of turn and speech synthesis are the front end's own, not listed.
bool listed(std::string_view repo) {
  for (std::string_view left_out : {"silero-vad", "smart-turn-v3", "Kokoro-82M-v1.0-ONNX", "Supertonic-TTS-2-ONNX"})
    if (repo == left_out) return false;
  return true;
}

bool counts_when_missing(std::string_view file) { return file.ends_with(".onnx") || file.ends_with(".onnx_data"); }

}  // namespace

const std::vector<SpeechCacheModel>& speech_cache_models() {
  static const std::vector<SpeechCacheModel> models = {
      {"onnx-community", "whisper-large-v3-turbo", "360ebcde2559d60bb474678be3c1de9ef347d01a",
       {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json", "preprocessor_config.json",
        "onnx/encoder_model_quantized.onnx", "onnx/decoder_model_merged_quantized.onnx", "processor_config.json",
        "chat_template.jinja"}},
      {"onnx-community", "Supertonic-TTS-2-ONNX", "68d4d9420d0e0e51d14656e1ec5c9b091490b49e",
       {"config.json", "tokenizer.json", "tokenizer_config.json", "onnx/text_encoder.onnx", "onnx/text_encoder.onnx_data",
        "onnx/latent_denoiser.onnx", "onnx/latent_denoiser.onnx_data", "onnx/voice_decoder.onnx",
        "onnx/voice_decoder.onnx_data"}},
      {"onnx-community", "Kokoro-82M-v1.0-ONNX", "1939ad2a8e416c0acfeecc08a694d14ef25f2231",
       {"config.json", "tokenizer.json", "tokenizer_config.json", "onnx/model.onnx", "voices/pf_dora.bin",
        "voices/pm_alex.bin", "voices/pm_santa.bin"}},
      {"OpenVoiceOS", "qwen3-asr-0.6b-onnx", "05ac7b041a8e2acbfe8ffc895664ced67a2a4c58",
       {"encoder.onnx", "decoder_int8.onnx", "embed_tokens_int8.onnx", "vocab.json"}},
      {"onnx-community", "silero-vad", "e71cae966052b992a7eca6b17738916ce0eca4ec", {"onnx/model.onnx"}},
      {"pipecat-ai", "smart-turn-v3", "f766f81d3cfdf7737ac64aad813d91bbfd56bf93", {"smart-turn-v3.2-cpu.onnx"}},
  };
  return models;
}

std::filesystem::path speech_store_root() { return local_app_dir() / "speech-models"; }

std::vector<SpeechModelOnDisk> list_speech_models_on_disk() {
  std::vector<SpeechModelOnDisk> out;
  const auto root = speech_store_root();
  for (const auto& row : speech_cache_models()) {
    if (!listed(row.repo)) continue;
    SpeechModelOnDisk entry;
    entry.model = std::string(row.owner) + "/" + std::string(row.repo);
    bool missing = false;
    const auto folder = root / std::string(row.repo) / std::string(row.revision);
    for (std::string_view file : row.files) {
      std::error_code ec;
      const auto path = folder / std::filesystem::path(std::string(file));
      const bool present = std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
      const std::uintmax_t size = present ? std::filesystem::file_size(path, ec) : 0;
      if (present && !ec) entry.bytes += size;
      else if (counts_when_missing(file)) missing = true;
    }
    entry.complete = !missing;
    out.push_back(std::move(entry));
  }
  std::error_code ec;
  const auto native = local_app_dir() / "speech-native" / std::string(kNativeModelFile);
  const auto size = std::filesystem::file_size(native, ec);
  if (!ec) out.push_back(SpeechModelOnDisk{std::string(kNativeModelId), size, true});
  return out;
}

OrderedJson speech_models_json(const std::vector<SpeechModelOnDisk>& models) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : models) {
    OrderedJson j = OrderedJson::object();
    j["model"] = m.model;
    j["bytes"] = m.bytes;
    j["complete"] = m.complete;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace qv::speech
