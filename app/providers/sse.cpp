// Server-sent events: cutting a byte stream into events, and reading one event.

#include <cstring>

#include "app/core/code_points.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/internal.h"

namespace qv::providers {

std::string_view without_leading_space(std::string_view rest) {
  while (!rest.empty()) {
    const CodePoint c = code_point_at(rest, 0);
    if (!is_unicode_space(c.value)) break;
    rest.remove_prefix(c.size);
  }
  return rest;
}

bool SseBuffer::feed(std::string_view chunk, const std::function<bool(std::string_view)>& on_event) {
  if (bytes_.size() + chunk.size() + (pending_cr_ ? 1 : 0) > cap_) return false;
  if (pending_cr_) {
    pending_cr_ = false;
    if (!chunk.empty() && chunk.front() == '\n') {
      bytes_ += '\n';
      chunk.remove_prefix(1);
    } else {
      bytes_ += '\r';
    }
  }
  while (!chunk.empty()) {
    const void* cr = std::memchr(chunk.data(), '\r', chunk.size());
    if (!cr) {
      bytes_.append(chunk);
      break;
    }
    auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - chunk.data());
    bytes_.append(chunk.substr(0, at));
    if (at + 1 == chunk.size()) {
      pending_cr_ = true;
      break;
    }
    if (chunk[at + 1] == '\n') {
      bytes_ += '\n';
      chunk.remove_prefix(at + 2);
    } else {
      bytes_ += '\r';
      chunk.remove_prefix(at + 1);
    }
  }
  return cut(on_event);
}

bool SseBuffer::cut(const std::function<bool(std::string_view)>& on_event) {
  bool go_on = true;
  while (go_on) {
    auto end = bytes_.find("\n\n", scan_);
    if (end == std::string::npos) break;
    std::string_view event(bytes_.data() + consumed_, end + 2 - consumed_);
    consumed_ = scan_ = end + 2;
    go_on = on_event(event);
  }
  scan_ = std::max(bytes_.empty() ? 0 : bytes_.size() - 1, consumed_);
  if (consumed_ > 0) {
    bytes_.erase(0, consumed_);
    scan_ -= consumed_;
    consumed_ = 0;
  }
  return true;
}

void SseBuffer::finish(const std::function<bool(std::string_view)>& on_event) {
  if (pending_cr_) {
    bytes_ += '\r';
    pending_cr_ = false;
  }
  if (consumed_ < bytes_.size()) {
    std::string rest = bytes_.substr(consumed_);
    bytes_.clear();
    scan_ = consumed_ = 0;
    on_event(rest);
  }
}

SseEventResult parse_sse_event(std::string_view event, const Dialect& dialect, OrderedJson* whole) {
  std::string repaired;
  std::string_view text = event;
  if (!is_valid_utf8(event)) {
    repaired = lossy_utf8(event);
    text = repaired;
  }
  // One data line is read where it lies; only several are joined.
  std::string_view data;
  std::string joined;
  bool have_data = false, several = false, error_event = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto nl = text.find('\n', i);
    std::string_view line(text.data() + i, (nl == std::string_view::npos ? text.size() : nl) - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "data:") {
      std::string_view rest = sse_data_payload(line.substr(5));
      if (have_data && !several) {
        joined.assign(data);
        several = true;
      }
      if (several) {
        joined += '\n';
        joined.append(rest);
      } else {
        data = rest;
      }
      have_data = true;
    }
    if (line.find("event:") != std::string_view::npos && trim(line) == "event: error") error_event = true;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (several) data = joined;
  if (!have_data || data == "[DONE]") return SseNothing{};
  if (std::string quick; whole == nullptr && !error_event && dialect.quick_stream_text(data, quick)) {
    if (quick.empty()) return SseNothing{};
    return SseDelta{std::move(quick)};
  }
  OrderedJson value = parse_ordered_json_or_discarded(data);
  if (value.is_discarded()) return SseError{"The provider sent an invalid stream event."};
  if (error_event) {
    constexpr std::string_view kFailed = "The provider failed while streaming.";
    static const auto ptr = OrderedJson::json_pointer("/error/message");
    if (value.is_object() && value.contains(ptr) && value.at(ptr).is_string())
      return SseError{value.at(ptr).get<std::string>()};
    if (value.is_object())
      if (auto m = value.find("message"); m != value.end())
        return SseError{m->is_string() ? m->get<std::string>() : std::string(kFailed)};
    return SseError{std::string(kFailed)};
  }
  if (auto err = reply_error_text(value)) return SseError{*err};
  std::optional<std::string> piece = dialect.stream_text(value);
  if (whole != nullptr) *whole = std::move(value);
  if (piece) return SseDelta{std::move(*piece)};
  return SseNothing{};
}

}  // namespace qv::providers
