#pragma once
// What the providers area keeps while the program runs: the connection to usage.db, the
// in-memory copy of provider-models.json, the model-list reads that failed a moment ago and the refreshes
// running now, the engines that refused tool definitions, the tool lists in their request
// forms, and the lock of the interface translation files. The program keeps one `ProvidersState` as managed state and hands it
// to the request paths through `ProviderIo` and `ModelListIo`; tests make their own.
//
// Thread safety: each part has its own lock, held only for one lookup or update (never
// across a wait), and no call holds two of them.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/shared_json.h"
#include "app/providers/models.h"
#include "app/providers/usage.h"

namespace qv::platform {
class CredentialStore;
}

namespace qv::providers {

// provider-models.json as read on first use, and every later change to it.
class ModelCache {
 public:
  ModelCache();

  // `fn(ModelCacheMap&)` under the cache's lock; the first call reads the file.
  template <class F>
  auto with(F&& fn) EXCLUDES(mu_) {
    qv::MutexLock lock(mu_);
    return fn(loaded_map());
  }

  // The cached row of `model` under `provider`, or none.
  std::optional<LiveModel> find(std::string_view provider, std::string_view model) EXCLUDES(mu_);

  // The 16-hex fingerprint of the (base URL, key) a list was read with: an HMAC-SHA-256 under
  // a random secret kept in the credential store, so the file cannot confirm guessed keys.
  // When the store keeps nothing, a secret made for this run stands in.
  std::string fingerprint(platform::CredentialStore& store, std::string_view base_url, std::string_view key) const;

 private:
  ModelCacheMap& loaded_map() REQUIRES(mu_);

  const std::string run_secret_;
  qv::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  ModelCacheMap map_ GUARDED_BY(mu_);
};

// The model-list reads of this run: a failed read holds off the next one for a while, and a
// provider's list is refreshed by one background read at a time.
class ModelListReads {
 public:
  void mark_failed(std::string_view provider, std::string fingerprint, std::chrono::steady_clock::time_point at)
      EXCLUDES(failed_mu_);
  void clear_failed(std::string_view provider) EXCLUDES(failed_mu_);
  // True when the last read of `provider` with this fingerprint failed less than `backoff` ago.
  bool backing_off(std::string_view provider, std::string_view fingerprint, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds backoff) const EXCLUDES(failed_mu_);

  // True when no refresh of `provider` was running; it is running from now on.
  bool start_refresh(std::string_view provider) EXCLUDES(refresh_mu_);
  void end_refresh(std::string_view provider) EXCLUDES(refresh_mu_);
  bool refresh_running(std::string_view provider) const EXCLUDES(refresh_mu_);

 private:
  struct Failed {
    std::chrono::steady_clock::time_point at;
    std::string fingerprint;
  };
  mutable qv::Mutex failed_mu_;
  std::map<std::string, Failed, std::less<>> failed_ GUARDED_BY(failed_mu_);
  mutable qv::Mutex refresh_mu_;
  std::set<std::string, std::less<>> refreshing_ GUARDED_BY(refresh_mu_);
};

// Engines ("provider|model") that refused tool definitions in this run; their later rounds
// go without tools.
class ToollessEngines {
 public:
  void remember(const ResolvedEngine& engine) EXCLUDES(mu_);
  bool refuses(const ResolvedEngine& engine) const EXCLUDES(mu_);

 private:
  mutable qv::Mutex mu_;
  std::set<std::string, std::less<>> engines_ GUARDED_BY(mu_);
};

class Dialect;
struct RequestTools;

// The tool lists of the latest requests in their dialects' request forms. Every turn offers
// the same few lists: a list equal to a kept one gets the kept form instead of being converted
// and written again. A definition the kept list shares is equal without being read; only the
// others are compared value by value. Holds a handful, the latest used first.
class RequestToolForms {
 public:
  // `dialect.tool_definitions(tools)` with its compact text; the same kept form for every
  // list equal to `tools` in that dialect.
  std::shared_ptr<const RequestTools> form(const Dialect& dialect, const SharedJsonList& tools) EXCLUDES(mu_);

 private:
  struct Kept {
    const Dialect* dialect = nullptr;
    SharedJsonList tools;  // holds its definitions, so a shared one is never another's address
    std::shared_ptr<const RequestTools> form;
  };
  mutable qv::Mutex mu_;
  std::vector<Kept> kept_ GUARDED_BY(mu_);
};

struct ProvidersState {
  UsageStore usage;
  ModelCache models;
  ModelListReads list_reads;
  ToollessEngines toolless;
  RequestToolForms tool_forms;
  // Held across the read, merge and write of an interface-{code}.json file, so two
  // translations finishing together both keep their strings.
  std::mutex interface_cache_mu;
};

}  // namespace qv::providers
