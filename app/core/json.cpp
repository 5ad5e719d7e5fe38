#include "app/core/json.h"
#include "app/core/json_repeats.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace qv {

namespace {
Error not_json(std::string_view what) { return fail(fmt::format("The {} is not valid JSON.", what)); }
Error too_deep(std::string_view what) {
  return fail(fmt::format("The {} nests deeper than {} levels.", what, kJsonMaxDepth));
}

template <class J>
Result<J> parse_as(std::string_view text, std::string_view what, const typename J::parser_callback_t* watch) {
  J value;
  SaxOutcome outcome;
  if (watch && *watch) {
    nlohmann::detail::json_sax_dom_callback_parser<J> dom(value, *watch, false);
    outcome = sax_parse_limited<J>(text, dom);
    if (outcome == SaxOutcome::parsed && dom.is_errored()) outcome = SaxOutcome::stopped;
    if (outcome == SaxOutcome::parsed && value.is_discarded()) value = nullptr;
  } else {
    nlohmann::detail::json_sax_dom_parser<J> dom(value, false);
    outcome = sax_parse_limited<J>(text, dom);
    if (outcome == SaxOutcome::parsed && dom.is_errored()) outcome = SaxOutcome::stopped;
  }
  switch (outcome) {
    case SaxOutcome::parsed: return value;
    case SaxOutcome::too_deep: return too_deep(what);
    case SaxOutcome::stopped: break;
  }
  return not_json(what);
}
}  // namespace

Result<Json> parse_json(std::string_view text, std::string_view what) { return parse_as<Json>(text, what, nullptr); }
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what) {
  return parse_as<OrderedJson>(text, what, nullptr);
}
Result<Json> parse_json(std::string_view text, std::string_view what, const Json::parser_callback_t& watch) {
  return parse_as<Json>(text, what, &watch);
}

Result<JsonNotingRepeats> parse_json_noting_repeats(std::string_view text, std::string_view what) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  auto parsed = parse_json(text, what, watch);
  if (!parsed) return std::move(parsed).error();
  return JsonNotingRepeats{std::move(parsed).value(), std::move(repeated)};
}

Json parse_json_or_discarded(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(parsed).value() : Json(Json::value_t::discarded);
}
OrderedJson parse_ordered_json_or_discarded(std::string_view text) {
  auto parsed = parse_ordered_json(text);
  return parsed ? std::move(parsed).value() : OrderedJson(OrderedJson::value_t::discarded);
}

namespace {

// The bytes of one UTF-8 sequence starting at `s[i]` (a byte of 0x80 or more), or 0 when it
// is not a valid one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < s.size() && at(k) >= lo && at(k) <= hi; };
  const unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Whether any of the eight bytes is below 0x20, 0x80 or above, '"' or '\\'.
bool word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

// False when the text is not valid UTF-8; `out` may then hold part of it.
bool append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!word_needs_care(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = valid_sequence(s, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
  return true;
}

template <class J>
bool append_value(std::string& out, const J& value, bool strict) {
  switch (value.type()) {
    case J::value_t::null: out += "null"; return true;
    case J::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return true;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: {
      char digits[24];
      const auto end = value.type() == J::value_t::number_integer
                           ? std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return true;
    }
    case J::value_t::string: {
      const std::string& s = value.template get_ref<const std::string&>();
      const std::size_t mark = out.size();
      if (append_string(out, s)) return true;
      out.resize(mark);
      if (strict) return false;
      // The rare invalid text goes through nlohmann's own replacement, so it stays the same.
      out += J(s).dump(-1, ' ', false, J::error_handler_t::replace);
      return true;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, item, strict)) return false;
      }
      out += ']';
      return true;
    }
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const std::size_t mark = out.size();
        if (!append_string(out, it.key())) {
          out.resize(mark);
          if (strict) return false;
          out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
        }
        out += ':';
        if (!append_value(out, it.value(), strict)) return false;
      }
      out += '}';
      return true;
    }
    default:
      // Floats, binary and discarded values hold no text to check: nlohmann writes them.
      out += value.dump(-1, ' ', false, J::error_handler_t::replace);
      return true;
  }
}

template <class J>
bool append_compact(std::string& out, const J& value, bool strict) {
  const std::size_t mark = out.size();
  if (append_value(out, value, strict)) return true;
  out.resize(mark);
  return false;
}

}  // namespace

bool append_compact_json(std::string& out, const Json& value, bool strict) { return append_compact(out, value, strict); }
bool append_compact_json(std::string& out, const OrderedJson& value, bool strict) {
  return append_compact(out, value, strict);
}

std::string dump_json(const Json& value) {
  std::string out;
  append_compact(out, value, false);
  return out;
}
std::string dump_json(const OrderedJson& value) {
  std::string out;
  append_compact(out, value, false);
  return out;
}

}  // namespace qv
