#pragma once
// The frames that show MCP App interfaces in a chat: the page asks for a frame of a card, the
// core prepares the stored document with its content-security policy and a size-reporting
// script, keeps it in a small in-memory cache, and serves it under `quonmcpapp:` on a host
// of the card's own partition, so each companion-and-connection pair has an origin of its
// own. On this platform a frame's address "quonmcpapp://{partition}.localhost/{id}" is
// loaded as /scheme/quonmcpapp/{id} of the IPC server with that host as the Host header.
//
// Thread safety: the cache is behind its mutex; every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/ipc/scheme.h"
#include "app/mcp/apps.h"

namespace qv::mcp {

inline constexpr std::size_t kMaxAppFrames = 32;
inline constexpr std::chrono::seconds kAppFrameLife{600};

// The request a page sends for a card's frame.
struct FrameRequest {
  std::string connector;
  std::string document_sha256;
  Json csp;  // the card's four lists; null when absent
  std::string companion_id;
};

struct AppFrame {
  std::string id;
  std::string partition;
};

class AppFrameCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit AppFrameCache(Now now = [] { return std::chrono::steady_clock::now(); });

  // Reads the card's document from `store_folder`, prepares and keeps its frame; the
  // sentence "This interface is no longer available." for a bad request or document.
  Result<AppFrame> open(const FrameRequest& request, const std::filesystem::path& store_folder);
  // The `quonmcpapp:` answer for a path below the scheme and a host.
  ipc::SchemeResponse serve(std::string_view path, std::string_view host) const;

 private:
  struct Entry {
    std::string id, partition, document, csp;
    std::chrono::steady_clock::time_point created;
  };
  Now now_;
  mutable Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

// The one cache of the running program.
AppFrameCache& app_frame_cache();

// The partition of a companion and a connection: 24 hexadecimal digits.
std::string app_frame_partition(std::string_view companion_id, std::string_view connector);
// The stored document with the policy and the size script in its head, or wrapped in a page.
std::string prepare_frame_document(std::string_view stored, std::string_view csp_text);

// The `request` argument of the command as the page sends it: `connector`, `documentSha256`
// and `companionId` texts, an optional `csp`; other keys are ignored. Throws nlohmann's
// errors for a missing key or a wrong type, which the command's argument reader reports.
void from_json(const Json& value, FrameRequest& request);

}  // namespace qv::mcp
