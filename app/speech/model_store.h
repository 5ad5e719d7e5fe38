#pragma once
// The speech-model store in the local folder: its catalogue of pinned models, the rule of
// which files may be served, its preparation, the per-file locks, the guarded download
// client, and the inventory of what is on disk for the settings page that manages them.
//
// Thread safety: everything here blocks (disk, network) and runs on the blocking pool or on
// the speech-model server's own threads. `ArtifactLocks` may be shared by any threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/http/blocking.h"

namespace qv::speech {

struct SpeechCacheModel {
  std::string_view owner;
  std::string_view repo;  // also the model's folder in the store
  std::string_view revision;
  std::vector<std::string_view> files;
};

// The six models in catalogue order.
const std::vector<SpeechCacheModel>& speech_cache_models();

// local folder / "speech-models".
std::filesystem::path speech_store_root();

// The public model hub: downloads start at the main domain; redirects may reach either
// domain and their subdomains.
inline constexpr std::string_view kHubDomain = "huggingface.co";
inline constexpr std::string_view kHubShortDomain = "hf.co";

// Whether the catalogue serves `file` of this owner, repo and pinned revision: one of the
// row's files, or a Supertonic voice "voices/{A-Z}{0-9}.bin". Byte for byte.
bool is_allowed_speech_artifact(std::string_view owner, std::string_view repo, std::string_view revision,
                                std::string_view file);

// One lock per stored file, keyed "{repo}/{file}": a request holds it while it reads,
// downloads or streams that file, so a file is downloaded at most once at a time.
class ArtifactLocks {
 public:
  void add(const std::string& key);
  // Waits, without a time limit, until no other holder has this file.
  std::unique_lock<std::mutex> lock(std::string_view repo, std::string_view file);

 private:
  qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_ GUARDED_BY(mu_);
};

struct PreparedSpeechStore {
  std::filesystem::path root;
  std::shared_ptr<ArtifactLocks> locks;  // an entry for every catalogue file
};

// Creates `root`, deletes every folder under it that is no catalogue repo (case-sensitive;
// plain files stay), creates each model's "{repo}/{revision}/onnx" and deletes each listed
// file's leftover ".part". The first failure ends it, with its sentence.
Result<PreparedSpeechStore> prepare_speech_store(const std::filesystem::path& root);

// Refuses a model download's redirect: past seven followed, to anything but https, or to a
// host outside the hub's two domains. Nothing follows it.
std::optional<std::string> speech_download_redirect(std::size_t visited, const std::string& next);

// What the hub downloads go through: the system proxy (or `options`' record), 20 s to
// connect, 600 s in all, no User-Agent of its own. `options` carries tests' trust and routes.
struct SpeechDownloadClient {
  http::BlockingHttpClient client;
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{600'000};
};
SpeechDownloadClient speech_download_client(http::HttpClientOptions options = {});

struct SpeechModelOnDisk {
  std::string model;  // "{owner}/{repo}", or the native model's id
  std::uint64_t bytes = 0;
  bool complete = false;
};

// The speech-recognition models of the store, in catalogue order, then the native model when
// its file is there. Never fails: unreadable files count as missing.
std::vector<SpeechModelOnDisk> list_speech_models_on_disk();
OrderedJson speech_models_json(const std::vector<SpeechModelOnDisk>& models);

}  // namespace qv::speech
