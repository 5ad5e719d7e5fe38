/*
 * Holds a fixed catalogue of speech models and derives from it which files may be served, which
 * folders and locks are set up, and what the inventory reports. A file lives at
 * root/repo/revision/file, so a new revision in the catalogue means a new folder.
 * `prepare_speech_store` runs over the whole catalogue and hands out the lock table; the inventory
 * only reads the disk and takes none of those locks. One further model, a single native file,
 * lives outside the store and is reported from its own folder.
 */
#include "app/speech/model_store.h"

#include <algorithm>

#include <fmt/format.h>
#include <system_error>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/http/url.h"

namespace qv::speech {
namespace {

constexpr std::string_view kNativeModelId = "nvidia/parakeet-tdt-0.6b-v3";
constexpr std::string_view kNativeModelFile = "parakeet-tdt-0.6b-v3.q8_0.gguf";

// Voice activity, end of turn and speech synthesis are the front end's own, not listed.
bool listed(std::string_view repo) {
  // Whole names, compared case-sensitively. A new catalogue row shows up in the inventory unless
  // its repo is added here.
  for (std::string_view left_out : {"silero-vad", "smart-turn-v3", "Kokoro-82M-v1.0-ONNX", "Supertonic-TTS-2-ONNX"})
    if (repo == left_out) return false;
  return true;
}

// Only the weight files decide completeness: with tokenizer.json gone but both .onnx files
// present, the whisper row still reads complete.
bool counts_when_missing(std::string_view file) { return file.ends_with(".onnx") || file.ends_with(".onnx_data"); }

}  // namespace

const std::vector<SpeechCacheModel>& speech_cache_models() {
  // Built once, on the first call, and never changed, so the returned reference and the views into
  // the literals stay valid for the whole run.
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

bool is_allowed_speech_artifact(std::string_view owner, std::string_view repo, std::string_view revision,
                                std::string_view file) {
  for (const auto& row : speech_cache_models()) {
    if (row.owner != owner || row.repo != repo || row.revision != revision) continue;
    if (std::find(row.files.begin(), row.files.end(), file) != row.files.end()) return true;
    // The voices are not in the row's list and are matched by shape: 7 characters of "voices/", a
    // letter, a digit and 4 of ".bin" make 13. "voices/F3.bin" passes. The size test comes first,
    // so the indexes 7 and 8 are in range, and the fixed length leaves no room for a further path
    // part.
    return row.repo == "Supertonic-TTS-2-ONNX" && file.size() == 13 && file.starts_with("voices/") &&
           file[7] >= 'A' && file[7] <= 'Z' && file[8] >= '0' && file[8] <= '9' && file.substr(9) == ".bin";
  }
  return false;
}

void ArtifactLocks::add(const std::string& key) {
  qv::MutexLock hold(mu_);
  // An existing key keeps its mutex; replacing it would let a second holder in beside the first.
  locks_.try_emplace(key, std::make_shared<std::mutex>());
}

std::unique_lock<std::mutex> ArtifactLocks::lock(std::string_view repo, std::string_view file) {
  std::shared_ptr<std::mutex> entry;
  {
    // Held for the lookup only. Waiting for a file's mutex under `mu_` would make a long hold on
    // one file block requests for all the others. Files that were never added, such as the
    // Supertonic voices, get their entry here.
    qv::MutexLock hold(mu_);
    std::string key = std::string(repo) + "/" + std::string(file);
    auto it = locks_.find(key);
    if (it == locks_.end()) it = locks_.emplace(std::move(key), std::make_shared<std::mutex>()).first;
    entry = it->second;
  }
  // The table keeps every entry for its whole life, so the mutex outlives the holder.
  return std::unique_lock<std::mutex>(*entry);
}

Result<PreparedSpeechStore> prepare_speech_store(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("Could not create private speech cache: {}", ec.message()));
  auto is_repo = [](const std::string& name) {
    for (const auto& row : speech_cache_models())
      if (row.repo == name) return true;
    return false;
  };
  if (fs::directory_iterator it(root, ec); !ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || type_ec) continue;
      // Only the repo name is compared, so a folder of an earlier revision inside a kept repo
      // stays.
      if (is_repo(it->path().filename().string())) continue;
      // A failed removal is logged and the preparation goes on, unlike the errors below, which end
      // it.
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
      if (rm_ec) append_app_log("Could not remove a retired speech model; it will be retried on next startup.");
    }
  }
  PreparedSpeechStore out{root, std::make_shared<ArtifactLocks>()};
  for (const auto& row : speech_cache_models()) {
    const fs::path folder = root / std::string(row.repo) / std::string(row.revision);
    fs::create_directories(folder / "onnx", ec);
    if (ec) return fail(fmt::format("Could not create speech model directory: {}", ec.message()));
    for (std::string_view file : row.files) {
      fs::path part = folder / std::string(file);
      // Appended to the full name, since replacing the extension would give "text_encoder.onnx"
      // and "text_encoder.onnx_data" the same ".part" file.
      part += ".part";
      // `remove` returns false with a clear `ec` when there is nothing to delete, so only a real
      // error gets past this test.
      if (!fs::remove(part, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return fail(fmt::format("Could not clean incomplete speech download: {}", ec.message()));
      out.locks->add(std::string(row.repo) + "/" + std::string(file));
    }
  }
  return out;
}

std::optional<std::string> speech_download_redirect(std::size_t visited, const std::string& next) {
  // A text refuses the redirect and nullopt lets it through. 7 still passes, 8 is refused.
  if (visited > 7) return "Too many model download redirects";
  constexpr std::string_view kOutside = "Model download redirected outside the approved HTTPS hosts";
  auto url = http::parse_web_url(next);
  if (!url || url->scheme != "https") return std::string(kOutside);
  const std::string& host = url->host;
  // A subdomain needs a dot right before the domain: in "cdn.huggingface.co" the character at 18 -
  // 14 - 1 = 3 is one, while "myhf.co" has 'y' at index 1 and is refused.
  for (std::string_view domain : {kHubDomain, kHubShortDomain})
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.'))
      return std::nullopt;
  return std::string(kOutside);
}

SpeechDownloadClient speech_download_client(http::HttpClientOptions options) {
  options.user_agent.clear();
  return SpeechDownloadClient{http::BlockingHttpClient(std::move(options))};
}

std::vector<SpeechModelOnDisk> list_speech_models_on_disk() {
  std::vector<SpeechModelOnDisk> out;
  const auto root = speech_store_root();
  for (const auto& row : speech_cache_models()) {
    if (!listed(row.repo)) continue;
    // A listed model with nothing on disk still gets its entry, with 0 bytes and not complete.
    SpeechModelOnDisk entry;
    entry.model = std::string(row.owner) + "/" + std::string(row.repo);
    bool missing = false;
    const auto folder = root / std::string(row.repo) / std::string(row.revision);
    for (std::string_view file : row.files) {
      std::error_code ec;
      const auto path = folder / std::filesystem::path(std::string(file));
      const bool present = std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
      // On failure `file_size` returns the largest value, so `ec` is tested before anything is
      // added to the sum.
      const std::uintmax_t size = present ? std::filesystem::file_size(path, ec) : 0;
      if (present && !ec) entry.bytes += size;
      else if (counts_when_missing(file)) missing = true;
    }
    entry.complete = !missing;
    out.push_back(std::move(entry));
  }
  std::error_code ec;
  const auto native = local_app_dir() / "speech-native" / std::string(kNativeModelFile);
  // One call answers both whether the file is there and how large it is; on an error the native
  // model is left out altogether.
  const auto size = std::filesystem::file_size(native, ec);
  if (!ec) out.push_back(SpeechModelOnDisk{std::string(kNativeModelId), size, true});
  return out;
}

OrderedJson speech_models_json(const std::vector<SpeechModelOnDisk>& models) {
  // Starts as an array so that an empty inventory is written as [] and not null.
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
