#pragma once
// One HTTP request of an adapter, on the calling coroutine's executor, with a client made for
// it; and the status text the adapters put in their failure sentences.
//
// Thread safety: nothing is shared; the client lives for the one request.

#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/http/http.h"

namespace qv::channels {

Task<http::HttpResult> http_call(http::HttpRequest request, http::HttpClientOptions options);
// No default argument: g++ 12 mishandles a default argument's temporary beside a co_await.
Task<http::HttpResult> http_call(http::HttpRequest request);

// "409 Conflict": the code and its standard reason phrase; for a code without one, the code and
// `when_unknown` (or the code alone when that is empty).
std::string http_status_line(int status, std::string_view when_unknown = {});

inline bool http_success(int status) { return status >= 200 && status <= 299; }

}  // namespace qv::channels
