#pragma once
// The speech-model store in the local folder: its catalogue of pinned models and the
// inventory of what of them is on disk, for the settings page that manages them.
//
// Thread safety: stateless; the inventory only reads the disk, so it runs on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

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
