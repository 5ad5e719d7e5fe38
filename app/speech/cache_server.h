#pragma once
// The speech-model server: a small HTTP/1.1 server on 127.0.0.1 at a port the system picks,
// from which the front end's speech workers read their model files. Every address carries a
// capability token; Host and Origin are checked; only GET, HEAD and OPTIONS of a catalogue
// file are answered. A file not yet stored is downloaded from the model hub while it is
// sent, its last piece held back until the stored file is in place.
//
// It runs on plain OS threads: one listener and four workers joined by a queue of eight
// accepted connections. The program's one server starts on the first `speech_cache_url` and
// runs to the end of the process.
//
// Thread safety: `speech_cache_url` may be called from any thread (it blocks; run it on the
// blocking pool). A `SpeechCacheServer` is used by its own threads only; destroying one stops
// and joins them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/http/http.h"
#include "app/platform/blocking_tcp.h"

namespace qv::speech {

// The origins whose requests are served: the development server's two and the shell's pages.
inline constexpr std::string_view kAllowedSpeechCacheOrigins[] = {
    "http://localhost:1420", "http://127.0.0.1:1420", "tauri://localhost", "http://tauri.localhost",
    "https://tauri.localhost"};

struct SpeechCacheOptions {
  std::filesystem::path root;                  // the store's root
  http::HttpClientOptions download;            // the hub client's proxy, trust and routes
  std::chrono::milliseconds io_timeout{15'000};  // socket reads and writes, and the whole head
  std::chrono::milliseconds transfer_limit{600'000};  // one file's streaming or download loop
};

class SpeechCacheServer {
 public:
  // Prepares the store, binds, builds the hub client and starts the threads.
  static Result<std::unique_ptr<SpeechCacheServer>> start(SpeechCacheOptions options);
  ~SpeechCacheServer();
  SpeechCacheServer(const SpeechCacheServer&) = delete;
  SpeechCacheServer& operator=(const SpeechCacheServer&) = delete;

  // "http://127.0.0.1:{port}/{token}/"
  const std::string& base_url() const;
  // "127.0.0.1:{port}"
  const std::string& host() const;

  struct State;

 private:
  explicit SpeechCacheServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The program's server's base URL, starting it on the first successful call. A failed start
// is tried again by the next call, with a new token and port.
Result<std::string> speech_cache_url();

// A response head: status line, length, type, no-store, and the CORS lines of `origin`.
std::string speech_cache_head(int status, const std::optional<std::string>& origin, std::uint64_t length,
                              std::string_view content_type);

// The request errors of one connection: a kind name and a message; only the kind is logged.
using RequestError = platform::SocketError;

}  // namespace qv::speech
