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

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace qv::tools::web
