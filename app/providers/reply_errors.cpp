// Readers applied to every provider answer before it is trusted.

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/providers/chat.h"

namespace qv::providers {

namespace {
// Reads what a provider says went wrong, when to retry and which fields its reply had. These
// readers return values instead of failing on unexpected shapes; this sentence is used when an
// error is reported without readable text.
constexpr std::string_view kModelFailed = "The model failed while generating a response. Try again or choose another model.";
}

// Nullopt means no error is reported; otherwise the text is never blank. A top-level error wins
// over one in the first choice, and a null error counts as none.
std::optional<std::string> reply_error_text(const OrderedJson& reply) {
  if (!reply.is_object()) return std::nullopt;
  const OrderedJson* source = nullptr;
  bool has_source = false;
  if (auto it = reply.find("error"); it != reply.end() && !it->is_null()) {
    source = &*it;
    has_source = true;
  } else if (auto ch = reply.find("choices"); ch != reply.end() && ch->is_array() && !ch->empty() && (*ch)[0].is_object()) {
    const auto& first = (*ch)[0];
    auto err = first.find("error");
    if (err != first.end() && !err->is_null()) {
      source = &*err;
      has_source = true;
    } else if (auto fr = first.find("finish_reason"); fr != first.end() && fr->is_string() && *fr == "error") {
      // Here `err` is absent or null, so no text can be read from it and the answer is
      // kModelFailed.
      source = err != first.end() ? &*err : nullptr;
      has_source = true;
    }
  }
  if (!has_source) return std::nullopt;
  std::optional<std::string> text;
  if (source) {
    if (source->is_object()) {
      if (auto m = source->find("message"); m != source->end() && m->is_string()) text = m->get<std::string>();
    } else if (source->is_string()) {
      text = source->get<std::string>();
    }
  }
  if (!text || trim(*text).empty()) return std::string(kModelFailed);
  return text;
}

std::string retry_after_suffix(const std::optional<std::string>& header) {
  if (!header) return {};
  // One control or non-ASCII byte rejects the whole header.
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return {};
  std::string_view v(*header);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return {};
  double number = 0;
  // Fixed notation stops at an exponent, so "1e3" fails the end check below, as does a date. "1.5"
  // gives " (retry after 1.5s)".
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), number, std::chars_format::fixed);
  // from_chars also accepts "inf" and "nan", which the finite test turns away.
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(number) || number < 0) return {};
  return fmt::format(" (retry after {}s)", number);
}

// Lists names without values: {"id":1,"model":"x"} gives "id, model". An empty object gives an
// empty string, not nullopt.
std::optional<std::string> reply_field_names(const OrderedJson* reply) {
  if (!reply || !reply->is_object()) return std::nullopt;
  std::string out;
  for (auto it = reply->begin(); it != reply->end(); ++it) {
    if (!out.empty()) out += ", ";
    out += it.key();
  }
  return out;
}

}  // namespace qv::providers
