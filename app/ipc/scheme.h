#pragma once
// Custom URI schemes: content a page loads under /scheme/<name>/ of the IPC server, answered
// by the handler registered for the name.
//
// Thread safety: a handler may run on any thread; the registry is filled before the IPC
// starts and only read after.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/ipc/call.h"

namespace qv::ipc {

struct SchemeRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // below /scheme/<name>, starting with '/'
  std::string query;   // after '?', without it
  Headers headers;     // lower-case names
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  Headers headers;
  std::string body;
};

using SchemeHandler = std::function<Task<SchemeResponse>(SchemeRequest)>;

// A "text/plain; charset=utf-8" answer.
SchemeResponse text_response(int status, std::string body);


// Custom URI scheme handlers by name; register them all before the IPC starts.
class SchemeRegistry {
 public:
  // Refuses a second handler for a name, and names that are not [a-z0-9-]+.
  Result<void> add(std::string name, SchemeHandler handler);
  const SchemeHandler* find(std::string_view name) const;

 private:
  std::map<std::string, SchemeHandler, std::less<>> handlers_;
};

}  // namespace qv::ipc
