#pragma once
// What the web reader shares with web search and authenticated requests inside the web
// module: the capped body read and the request headers of a read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "app/tools/web/web.h"

namespace qv::tools::web {

// A response with its body read up to a limit (the rest ignored, decoded as UTF-8 with
// every invalid sequence replaced). `send_error` or `read_error` when it failed there.
struct CappedReply {
  http::HttpResponseHead head;
  std::string body;
  std::optional<std::string> send_error;
  std::optional<std::string> read_error;
};
// `limit_for` picks the byte limit from the head (0 reads nothing).
Task<CappedReply> send_capped(http::HttpClient& client, http::HttpRequest request,
                              std::function<std::size_t(const http::HttpResponseHead&)> limit_for);

// The request of a read: method, headers in their fixed order, the `body` argument as JSON.
http::HttpRequest build_web_request(const http::Url& url, const std::string& method, const OrderedJson& arguments);

// The header's value when it is all visible ASCII (tabs allowed), else none.
std::optional<std::string> visible_header(const http::HttpResponseHead& head, std::string_view name);

// "YYYY-MM-DD" of the local date at a Unix time in milliseconds.
std::string local_date_of(std::uint64_t unix_ms);

// ---- The reader's parts ----

std::string page_title(std::string_view page);
std::string page_main_text(std::string_view page, const http::Url& address);
bool is_readable_content_type(std::string_view type);
bool looks_like_bot_check(std::string_view text, std::string_view page);
std::string reader_status_message(int status);
std::string page_answer(const std::string& address, const std::string& title, const std::string& text,
                        const OrderedJson& arguments, std::optional<std::string_view> via,
                        std::optional<std::string_view> note);

}  // namespace qv::tools::web
