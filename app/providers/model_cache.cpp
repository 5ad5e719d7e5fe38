// The provider model cache: provider-models.json and its in-memory copy.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <vector>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/platform/credentials.h"
#include "app/providers/models.h"
#include "app/providers/state.h"

namespace qv::providers {

namespace {

// Accepts whole numbers from zero up. For -1, 1.5 or "12" it returns false and leaves `out`
// untouched.
bool read_u64(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

// Only "id" is required. An optional field may be absent, but one with the wrong type rejects the
// model, and `parse_model_cache` then drops the whole cache.
std::optional<LiveModel> read_model(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  LiveModel m;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  m.id = id->get<std::string>();
  if (auto it = v.find("name"); it != v.end()) {
    if (!it->is_string()) return std::nullopt;
    m.name = it->get<std::string>();
  }
  if (auto it = v.find("context"); it != v.end()) {
    std::uint64_t c = 0;
    if (!read_u64(*it, c)) return std::nullopt;
    m.context = c;
  }
  if (auto it = v.find("free"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.free = it->get<bool>();
  }
  if (auto it = v.find("images"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.images = it->get<bool>();
  }
  return m;
}

}  // namespace

std::filesystem::path model_cache_path() { return app_data_dir() / "provider-models.json"; }

// Damage anywhere gives an empty map, so the lists are read anew instead of being used in part. A
// well-formed record for an unknown provider, or with too many models, is only skipped.
ModelCacheMap parse_model_cache(std::string_view text) {
  // Repeated keys inside a record are an error; the top level keeps the last of a repeat.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  // `seen` is a stack with one key set for each open object. Top-level keys arrive at depth 1 and
  // are not checked; keys of a record or a model arrive at depth 2 or more. Returning true keeps
  // every value in the parsed document.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    else if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    else if (event == Json::parse_event_t::key && depth > 1 && !seen.empty())
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  Json doc = parse_json(text, "model cache", watch).value_or(Json(Json::value_t::discarded));
  ModelCacheMap out;
  if (doc.is_discarded() || duplicate || !doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object()) return {};
    auto fp = e.find("fp"), at = e.find("at"), models = e.find("models");
    if (fp == e.end() || at == e.end() || models == e.end() || !fp->is_string() || !models->is_array()) return {};
    CacheEntry entry;
    entry.fp = fp->get<std::string>();
    if (!read_u64(*at, entry.at)) return {};
    for (const auto& m : *models) {
      auto model = read_model(m);
      if (!model) return {};
      entry.models.push_back(std::move(*model));
    }
    const std::string& id = it.key();
    // Checked after the record was read, so a malformed record still empties the result even if
    // its provider is unknown.
    if (id != "custom" && !builtin_provider(id)) continue;
    if (entry.models.size() > kMaxModelsPerProvider) continue;
    out[id] = std::move(entry);
  }
  return out;
}

// Writes the shape `parse_model_cache` reads, leaving out what the reader fills in by default: an
// empty name, an unknown context and a false `free`.
std::string serialize_model_cache(const ModelCacheMap& map) {
  OrderedJson doc = OrderedJson::object();
  for (const auto& [id, entry] : map) {
    OrderedJson e;
    e["fp"] = entry.fp;
    e["at"] = entry.at;
    OrderedJson models = OrderedJson::array();
    for (const auto& m : entry.models) {
      OrderedJson j;
      j["id"] = m.id;
      if (!m.name.empty()) j["name"] = m.name;
      if (m.context) j["context"] = *m.context;
      if (m.free) j["free"] = true;
      // Written for false as well, because "cannot take images" and "not known" are different
      // states.
      if (m.images) j["images"] = *m.images;
      models.push_back(std::move(j));
    }
    e["models"] = std::move(models);
    doc[id] = std::move(e);
  }
  return dump_json(doc);
}

// A missing, unreadable or oversized file counts as an empty cache.
ModelCacheMap load_model_cache() {
  auto text = read_file_limited(model_cache_path(), kModelCacheFileCap);
  if (!text) return {};
  return parse_model_cache(*text);
}

void save_model_cache(const ModelCacheMap& map) {
  // write_file_atomic writes a temporary file beside it and renames it over; the lists stay
  // in memory, and the next successful save repairs the file.
  if (auto saved = write_file_atomic(model_cache_path(), serialize_model_cache(map)); !saved)
    log_line("the provider model lists could not be saved: {}", saved.error().message);
}

ModelCache::ModelCache() : run_secret_(random_hex(32)) {}

// Reads the file on the first call only; later changes made to it from outside are not noticed.
// `loaded_` is set even when the load gave nothing, so a missing file is not tried again. No lock
// is taken here.
ModelCacheMap& ModelCache::loaded_map() {
  if (!loaded_) {
    map_ = load_model_cache();
    loaded_ = true;
  }
  return map_;
}

// Returns a copy, so the result stays valid when the map changes after the callback has ended.
std::optional<LiveModel> ModelCache::find(std::string_view provider, std::string_view model) {
  return with([&](ModelCacheMap& map) -> std::optional<LiveModel> {
    auto it = map.find(std::string(provider));
    if (it == map.end()) return std::nullopt;
    for (const auto& m : it->second.models)
      if (m.id == model) return m;
    return std::nullopt;
  });
}

// Ties a cached list to the base URL and key it was read with. The cache file gets a keyed digest
// and not the key itself, and a change of either value makes the stored list stop matching.
std::string ModelCache::fingerprint(platform::CredentialStore& store, std::string_view base_url,
                                    std::string_view key) const {
  std::string secret;
  if (auto read = store.read(kModelListSecretEntry); read.ok() && read.value() && !read.value()->empty()) {
    secret = std::move(*read.value());
  } else {
    secret = random_hex(32);
    // A secret that was not stored is dropped in favour of `run_secret_`, which stays the same for
    // this object's lifetime. Calls then still agree with each other, but not with fingerprints
    // made in another run.
    if (!store.write(kModelListSecretEntry, secret)) secret.clear();
  }
  if (secret.empty()) secret = run_secret_;  // nothing could be stored
  // The line feed keeps the two parts distinct: "a" with "bc" and "ab" with "c" would otherwise
  // give the same message.
  std::string message = std::string(base_url) + "\n" + std::string(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  // The first 8 bytes of the digest become 16 hex digits.
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace qv::providers
