/*
 * Reads one HTTP/1.1 request from a byte source and builds the head of the answer. The reader
 * collects bytes until the blank line, parses the request line and headers, then takes the body by
 * chunks or by declared length, starting with whatever arrived along with the head. Failures come
 * back as a status number in the result rather than as exceptions from the source. The order
 * matters: the target must be known before the body limit can be asked for.
 */
#include "app/channels/ingress/http.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/utf8.h"

namespace qv::channels {

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Works on ASCII letters alone and ignores the locale, so other bytes of a UTF-8 sequence pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// The comparison is exact, so name must be given in lower case, the form in which the reader
// stores names. When a header is repeated, the first one counts. The pointer is valid as long as
// the list is not changed.
const std::string* first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

struct ReadError {};

// Reads more bytes into `pending`; the status to end with, or none when bytes came.
Task<std::optional<std::uint16_t>> read_more(ByteSource& source, std::string& pending) {
  std::optional<std::string> got;
  try {
    // Used for the body, hence false for the head deadline. An empty string here means the stream
    // ended in the middle of a body, which is a 400, unlike a close before the first byte.
    got = co_await source.read(INGRESS_READ_CHUNK, false);
  } catch (const std::exception&) {
    co_return std::uint16_t{400};
  }
  if (!got) co_return std::uint16_t{408};
  if (got->empty()) co_return std::uint16_t{400};
  pending += *got;
  co_return std::nullopt;
}

// pending starts with body bytes that were read with the head. For "5\r\nhello\r\n0\r\n" the size
// line gives 5, seven bytes are awaited, "hello" is kept, and the zero size then returns the body.
Task<std::variant<std::string, std::uint16_t>> read_chunked(ByteSource& source, std::string pending,
                                                             std::size_t limit) {
  std::string body;
  for (;;) {
    std::size_t eol;
    while ((eol = pending.find("\r\n")) == std::string::npos) {
      // Bounds a size line that never ends; without it pending would grow for as long as the peer
      // sends.
      if (pending.size() > INGRESS_MAX_HEAD_BYTES) co_return std::uint16_t{400};
      if (auto status = co_await read_more(source, pending)) co_return *status;
    }
    std::string_view line(pending.data(), eol);
    if (!is_valid_utf8(line)) co_return std::uint16_t{400};
    // Anything after a semicolon is a chunk extension and is ignored, so "1a;x=y" counts as 26
    // bytes.
    if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    auto size = detail::parse_chunk_size(trim(line));
    if (!size) co_return std::uint16_t{400};
    pending.erase(0, eol + 2);
    // The last chunk ends the read; trailer lines after it are left unread.
    if (*size == 0) co_return body;
    // The size is compared alone first: once it is known to be within the limit, the sum on the
    // right cannot wrap around for a huge claimed size.
    if (*size > limit || body.size() + *size > limit) co_return std::uint16_t{413};
    while (pending.size() < *size + 2)
      if (auto status = co_await read_more(source, pending)) co_return *status;
    body.append(pending, 0, *size);
    pending.erase(0, *size + 2);
  }
}

}  // namespace

namespace detail {

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // gives exactly the largest 64-bit value and is accepted, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint64_t>(c - 'A' + 10);
    else return std::nullopt;
    // A value using any of the top four bits would lose them in the shift, so the seventeenth
    // significant digit is refused while leading zeros are free.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace detail

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string response_head(const IngressResponse& response) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n",
      response.status, reason_phrase(response.status), response.content_type, response.body.size());
  // A line break inside a name or value would end the header early and let the rest be read as
  // further headers or as the body.
  auto unsafe = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  for (const auto& [name, value] : response.headers) {
    if (unsafe(name) || unsafe(value)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

Task<ReadOutcome> read_ingress_request(ByteSource& source, const BodyLimit& body_limit) {
  std::string buffer;
  buffer.reserve(4096);
  std::size_t head_end = std::string::npos;
  std::size_t searched = 0;
  for (;;) {
    // The search steps back three bytes because the blank line may be split between reads. If 100
    // bytes ended in "\r\n\r", the next search starts at 97 and finds the end there once "\n"
    // arrives.
    head_end = buffer.find(kEndOfHead, searched > 3 ? searched - 3 : 0);
    if (head_end != std::string::npos) break;
    searched = buffer.size();
    // Tested after the search, so a head whose end has already arrived is not refused by this
    // line, even if body bytes pushed the buffer past the limit.
    if (buffer.size() > INGRESS_MAX_HEAD_BYTES) co_return std::uint16_t{431};
    std::optional<std::string> got;
    try {
      got = co_await source.read(INGRESS_READ_CHUNK, true);
    } catch (const std::exception&) {
      co_return std::uint16_t{400};
    }
    if (!got) co_return std::uint16_t{408};
    if (got->empty()) {
      if (buffer.empty()) co_return PeerClosed{};
      co_return std::uint16_t{400};
    }
    buffer += *got;
  }
  // A view into buffer, so whatever is kept from it has to be copied before buffer is cleared
  // below.
  std::string_view head(buffer.data(), head_end);
  if (!is_valid_utf8(head)) co_return std::uint16_t{400};

  RawIngressRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  {
    auto sp = request_line.find(' ');
    if (sp == std::string_view::npos) co_return std::uint16_t{400};
    std::string_view rest = request_line.substr(sp + 1);
    // For "GET /hook HTTP/1.1" this yields "/hook". The version is not looked at and may be
    // absent, while two spaces after the method give an empty target and a 400.
    std::string_view target = rest.substr(0, rest.find(' '));
    if (target.empty()) co_return std::uint16_t{400};
    request.method = std::string(request_line.substr(0, sp));
    for (auto& c : request.method) c = ascii_upper(c);
    request.target = std::string(target);
  }
  while (line_end != std::string_view::npos) {
    const std::size_t from = line_end + 2;
    line_end = head.find("\r\n", from);
    std::string_view line = head.substr(from, line_end == std::string_view::npos ? std::string_view::npos
                                                                                  : line_end - from);
    auto colon = line.find(':');
    // Skipping is fine for the loop, as line_end has already moved to the next line.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }

  if (const auto* expect = first_header(request.headers, "expect"); expect && lower(*expect) == "100-continue")
    co_await source.write_continue();

  // The callback can lower the limit for a target but cannot raise it above the fixed maximum.
  const std::size_t limit =
      body_limit ? std::min(body_limit(request.target), INGRESS_MAX_BODY_BYTES) : INGRESS_MAX_BODY_BYTES;
  std::string pending = buffer.substr(head_end + kEndOfHead.size());
  buffer.clear();
  buffer.shrink_to_fit();
  const auto* te = first_header(request.headers, "transfer-encoding");
  // Chunked framing wins when a content length is present too. With neither header the body stays
  // empty.
  if (te && lower(*te).find("chunked") != std::string::npos) {
    auto body = co_await read_chunked(source, std::move(pending), limit);
    if (auto* status = std::get_if<std::uint16_t>(&body)) co_return *status;
    request.body = std::move(std::get<std::string>(body));
  } else if (const auto* cl = first_header(request.headers, "content-length")) {
    auto length = detail::parse_length(*cl);
    if (!length) co_return std::uint16_t{400};
    if (*length > limit) co_return std::uint16_t{413};
    // The length has passed the limit check by now, so the reservation is bounded by it and not by
    // the peer's claim.
    pending.reserve(*length);
    while (pending.size() < *length)
      if (auto status = co_await read_more(source, pending)) co_return *status;
    // A read may bring more than was declared; the surplus is cut off.
    pending.resize(*length);
    request.body = std::move(pending);
  }
  co_return request;
}

}  // namespace qv::channels
