#include "app/cursor/connect.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/base64.h"
#include "app/core/json.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/cursor/protobuf.h"
#include "app/http/http.h"

namespace qv::cursor {

namespace {

constexpr std::string_view kDetailsType = "aiserver.v1.ErrorDetails";

std::optional<std::string> details_text(const OrderedJson& error) {
  auto details = error.find("details");
  if (details == error.end() || !details->is_array()) return std::nullopt;
  for (const auto& d : *details) {
    if (!d.is_object()) continue;
    auto type = d.find("type");
    auto value = d.find("value");
    if (type == d.end() || !type->is_string() || value == d.end() || !value->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (utf8_length(t) < 24 || !t.ends_with(kDetailsType)) continue;
    auto decoded = strict_base64_decode(value->get_ref<const std::string&>());
    if (!decoded) continue;
    const std::string inner(pb_bytes_field(*decoded, 2).value_or(std::string_view{}));
    std::vector<std::string> parts;
    for (std::uint32_t n : {1u, 2u})
      if (auto s = pb_string_field(inner, n); !s.empty()) parts.push_back(std::move(s));
    if (!parts.empty()) return fmt::format("Cursor: {}", fmt::join(parts, ": "));
    return fmt::format("Cursor error {}.", pb_varint_field(*decoded, 1));
  }
  return std::nullopt;
}

}  // namespace

Task<void> CursorService::wait(std::chrono::milliseconds d) const { co_await time->sleep(d); }

void CursorService::write_log(std::string_view line) const { log->line(line); }

void cursor_request_headers(std::vector<http::HttpHeader>& headers, std::string_view access_token,
                            std::string_view content_type) {
  headers.push_back({"content-type", std::string(content_type)});
  headers.push_back({"authorization", fmt::format("Bearer {}", access_token)});
  headers.push_back({"x-cursor-client-type", std::string(kClientType)});
  headers.push_back({"x-cursor-client-version", std::string(kClientVersion)});
  headers.push_back({"x-ghost-mode", "true"});
}

std::optional<std::string> cursor_error_text(std::string_view body) {
  const OrderedJson parsed = parse_ordered_json_or_discarded(body);
  if (parsed.is_discarded()) return std::nullopt;
  const OrderedJson* error = &parsed;
  if (parsed.is_object())
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_object()) error = &*it;
  if (!error->is_object()) return std::nullopt;
  if (auto text = details_text(*error)) return text;
  if (auto m = error->find("message"); m != error->end() && m->is_string())
    return fmt::format("Cursor: {}", m->get_ref<const std::string&>());
  return std::nullopt;
}

std::string cursor_status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::optional<std::string> strict_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  return base64_decode(text);
}

std::string random_uuid() { return random_uuid_v4(); }

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

std::string connect_envelope(std::string_view message, std::uint8_t flags) {
  std::string out;
  out.reserve(5 + message.size());
  out += static_cast<char>(flags);
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
  out.append(message);
  return out;
}

std::optional<std::string> connect_end_of_stream_error(std::string_view payload) {
  const OrderedJson parsed = parse_ordered_json_or_discarded(payload);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("error")) return std::nullopt;
  return cursor_error_text(payload).value_or("Cursor ended the run with an error.");
}

std::vector<ConnectStreamReader::Item> ConnectStreamReader::feed(std::string_view piece) {
  std::vector<Item> items;
  if (done_) return items;
  buffer_.append(piece);
  std::size_t at = 0;
  while (buffer_.size() - at >= 5) {
    const auto flags = static_cast<unsigned char>(buffer_[at]);
    std::uint32_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[at + i]);
    if (length > kMaxEnvelopeBytes) {
      done_ = true;
      items.push_back({Item::Kind::failure, {},
                       fmt::format("Cursor sent a message of {} bytes; more than {} bytes are refused.", length,
                                   kMaxEnvelopeBytes)});
      break;
    }
    if (buffer_.size() - at - 5 < length) break;
    std::string message = buffer_.substr(at + 5, length);
    at += 5 + length;
    if (flags & 0x02) {
      done_ = true;
      items.push_back({Item::Kind::end, {}, connect_end_of_stream_error(message)});
      break;
    }
    items.push_back({Item::Kind::message, std::move(message), std::nullopt});
  }
  if (done_) {
    buffer_.clear();
  } else {
    buffer_.erase(0, at);
  }
  return items;
}

Task<Result<std::string>> cursor_unary_call(const CursorService& service, std::string_view path,
                                            std::string access_token, std::string body,
                                            std::string_view status_template) {
  if (!service.http) co_return fail("Cursor cannot be reached from this build.");
  http::HttpRequest req;
  req.method = "POST";
  req.url = service.base + std::string(path);
  cursor_request_headers(req.headers, access_token, "application/proto");
  req.headers.push_back({"connect-protocol-version", "1"});
  req.body = std::move(body);
  req.total_timeout = kUnaryTotalTimeout;
  req.follow_redirects = false;
  const std::string templ(status_template);
  auto answer = co_await service.http->send(std::move(req));
  if (!answer) co_return fail(without_secret(answer.error().message, access_token));
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  std::string text = cursor_error_text(answer->body)
                         .value_or(fmt::format(fmt::runtime(templ), cursor_status_text(answer->status)));
  co_return fail(without_secret(std::move(text), access_token));
}

}  // namespace qv::cursor
