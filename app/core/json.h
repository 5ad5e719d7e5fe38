#pragma once
// The JSON types of the program. `OrderedJson` wherever key order is part of a format
// (stored records, settings.json, wire bodies that peers compare); `Json` elsewhere.
//
// Every text that comes from outside (frames, files, stored columns, peers' replies) is
// read through the parse helpers below: they refuse nesting deeper than `kJsonMaxDepth`
// while parsing, so no later walk over a parsed value (copy, dump, conversion) can run out
// of stack however deep the text was.

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 512;

// Parses text; the error sentence names what was being read ("The {what} is not valid
// JSON.", "The {what} nests deeper than 512 levels.").
Result<Json> parse_json(std::string_view text, std::string_view what = "JSON text");
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what = "JSON text");
// With nlohmann's parser callback (for readers that watch keys while parsing), in time linear
// in the text. The callback sees every event, with the depth and value nlohmann gives it,
// inside what it dropped too; a top-level value the callback drops reads as null.
Result<Json> parse_json(std::string_view text, std::string_view what, const Json::parser_callback_t& watch);

// For readers written against nlohmann's `parse(text, nullptr, false)`: the value, or a
// discarded value when the text is not JSON or nests too deeply.
Json parse_json_or_discarded(std::string_view text);
OrderedJson parse_ordered_json_or_discarded(std::string_view text);

// The shared body of SAX handlers that watch a parse and pass every event on to `inner`:
// `Self` decides, before each event, whether the parse goes on. Its hooks (each optional):
// `on_value()` before a scalar, `on_key(key)`, `on_open(object)` and `on_close(object)`.
template <class J, class Inner, class Self>
class SaxRelay {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit SaxRelay(Inner& inner) : inner_(inner) {}

  bool null() { return self().on_value() && inner_.null(); }
  bool boolean(bool v) { return self().on_value() && inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return self().on_value() && inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return self().on_value() && inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) {
    return self().on_value() && inner_.number_float(v, text);
  }
  bool string(string_t& v) { return self().on_value() && inner_.string(v); }
  bool binary(binary_t& v) { return self().on_value() && inner_.binary(v); }
  bool key(string_t& v) { return self().on_key(v) && inner_.key(v); }
  bool start_object(std::size_t n) { return self().on_open(true) && inner_.start_object(n); }
  bool end_object() { return self().on_close(true) && inner_.end_object(); }
  bool start_array(std::size_t n) { return self().on_open(false) && inner_.start_array(n); }
  bool end_array() { return self().on_close(false) && inner_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return inner_.parse_error(at, token, e);
  }

 protected:
  bool on_value() { return true; }
  bool on_key(const string_t&) { return true; }
  bool on_open(bool) { return true; }
  bool on_close(bool) { return true; }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  Inner& inner_;
};

// Wraps a SAX handler of json type `J` so that an array or object past `kJsonMaxDepth`
// stops the parse; `too_deep()` then tells why it stopped.
template <class J, class Inner>
class DepthLimitedSax : public SaxRelay<J, Inner, DepthLimitedSax<J, Inner>> {
 public:
  using SaxRelay<J, Inner, DepthLimitedSax>::SaxRelay;
  bool too_deep() const { return too_deep_; }

 private:
  friend SaxRelay<J, Inner, DepthLimitedSax>;
  bool on_open(bool) {
    if (depth_ >= kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_close(bool) {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

enum class SaxOutcome { parsed, stopped, too_deep };

// Runs `inner` over the whole of `text` (strict, no comments) under the depth limit.
// `stopped` covers both text that is not JSON and a handler that returned false.
template <class J, class Inner>
SaxOutcome sax_parse_limited(std::string_view text, Inner& inner) {
  DepthLimitedSax<J, Inner> sax(inner);
  bool done = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
  if (sax.too_deep()) return SaxOutcome::too_deep;
  return done ? SaxOutcome::parsed : SaxOutcome::stopped;
}

// The JSON of an optional field: its value, or null when it has none.
template <class T>
OrderedJson json_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A number, or null when there is none or it is not finite (NaN and the infinities have no
// JSON form).
inline OrderedJson finite_or_null(std::optional<double> value) {
  return value && std::isfinite(*value) ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Compact dump that never throws on invalid UTF-8 (replaces it).
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// Appends the compact dump of `value` to `out`, byte for byte what nlohmann's
// `dump(-1, ' ', false, handler)` writes, with ASCII runs copied whole. With `strict`, a
// string that is not valid UTF-8 makes it return false, `out` as it was; otherwise such a
// string is written with U+FFFD in place of its invalid bytes, as `dump_json` does.
bool append_compact_json(std::string& out, const Json& value, bool strict);
bool append_compact_json(std::string& out, const OrderedJson& value, bool strict);

// The size of what `append_compact_json` would append, without writing it; with `strict`,
// none for a string that is not valid UTF-8.
std::optional<std::size_t> compact_json_size(const Json& value, bool strict);
std::optional<std::size_t> compact_json_size(const OrderedJson& value, bool strict);

}  // namespace qv
