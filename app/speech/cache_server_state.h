#pragma once
// Internal to app/speech: what the speech-model server's threads share, and the file serving
// that the request handling hands GET and HEAD to.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/mutex.h"
#include "app/speech/cache_server.h"
#include "app/speech/model_store.h"

namespace qv::speech {

// Bounded first-in, first-out queue of accepted connections.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(std::size_t capacity) : capacity_(capacity) {}
  enum class Push { queued, full, closed };
  Push try_push(platform::BlockingTcpStream& stream);
  // The next connection; none once closed and empty.
  std::optional<platform::BlockingTcpStream> pop();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<platform::BlockingTcpStream> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct SpeechCacheServer::State {
  SpeechCacheOptions options;
  std::filesystem::path root;
  std::string token;
  std::string host;
  std::string base_url;
  SpeechDownloadClient client;
  std::shared_ptr<ArtifactLocks> locks;
  std::optional<platform::BlockingTcpListener> listener;
  ConnectionQueue queue{8};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

struct ArtifactRequest {
  std::string method;  // "GET" or "HEAD"
  std::string owner, repo, revision, file;
  std::optional<std::string> origin;
};

// Answers a GET or HEAD of an allowed file: from the store, or downloaded from the hub while
// it is sent. Nothing, or the request error that cut the answer short.
std::optional<RequestError> serve_speech_artifact(platform::BlockingTcpStream& connection, const ArtifactRequest& request,
                                                  SpeechCacheServer::State& server);

// Writes a head, then for texts the text, answering with "text/plain; charset=utf-8".
std::optional<RequestError> write_speech_cache_head(platform::BlockingTcpStream& connection, int status,
                                                    const std::optional<std::string>& origin, std::uint64_t length,
                                                    std::string_view content_type);
std::optional<RequestError> write_speech_cache_text(platform::BlockingTcpStream& connection, int status,
                                                    const std::optional<std::string>& origin, std::string_view text);

}  // namespace qv::speech
