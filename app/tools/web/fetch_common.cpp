// The pieces every web request of this module shares.
#include <ctime>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/tools/web/fetch_internal.h"

namespace qv::tools::web {

Task<CappedReply> send_capped(http::HttpClient& client, http::HttpRequest request,
                              std::function<std::size_t(const http::HttpResponseHead&)> limit_for) {
  // The buffers live in the frame, which outlives the request.
  CappedReply out;
  bool head_seen = false, stopped = false;
  std::size_t limit = 0;
  std::string bytes;
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  request.on_head = [&](const http::HttpResponseHead& head) {
    head_seen = true;
    out.head = head;
    limit = limit_for(head);
    if (limit == 0) stopped = true;
    return limit != 0;
  };
  request.on_body = [&](std::string_view piece) {
    const std::size_t room = limit - bytes.size();
    bytes.append(piece.substr(0, std::min(room, piece.size())));
    if (bytes.size() >= limit) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto reply = co_await client.send(std::move(request));
  if (!reply && !stopped) {
    if (head_seen) out.read_error = fmt::format("Could not read web response: {}", reply.error().message);
    else out.send_error = reply.error().message;
  }
  out.body = lossy_utf8(bytes);
  co_return out;
}

http::HttpRequest build_web_request(const http::Url& url, const std::string& method, const OrderedJson& arguments) {
  http::HttpRequest request;
  request.method = method;
  request.url = url.text;
  request.headers = {
      {"Accept", "application/json, text/html, text/plain"},
      {"Accept-Language", "en-US,en;q=0.9,pt-BR;q=0.8"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
       "Safari/537.36"},
  };
  if (arguments.is_object() && arguments.contains("body")) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = dump_json(arguments["body"]);
  }
  request.total_timeout = std::chrono::seconds(20);
  request.idle_timeout = std::chrono::seconds(20);
  request.connect_timeout = std::chrono::seconds(20);
  request.follow_redirects = false;
  return request;
}

std::optional<std::string> visible_header(const http::HttpResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return value;
}


std::string local_date_of(std::uint64_t unix_ms) {
  const auto now = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace qv::tools::web
