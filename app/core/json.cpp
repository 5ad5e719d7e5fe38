#include "app/core/json.h"
#include "app/core/json_faults.h"
#include "app/core/json_lists.h"
#include "app/core/json_repeats.h"
#include "app/core/utf8.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace qv {

namespace {
Error not_json(std::string_view what) { return fail(fmt::format("The {} is not valid JSON.", what)); }
Error too_deep(std::string_view what) {
  return fail(fmt::format("The {} nests deeper than {} levels.", what, kJsonMaxDepth));
}

// Passes every event on to `inner` and stops the parse at the first key that the object
// being read already holds.
template <class J, class Inner>
class UniqueKeysSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit UniqueKeysSax(Inner& inner) : inner_(inner) {}
  const std::optional<std::string>& repeated() const { return repeated_; }

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return inner_.number_float(v, text); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool key(string_t& v) {
    // A key is always read inside the innermost open object.
    if (!open_.back().insert(v).second) {
      repeated_ = v;
      return false;
    }
    return inner_.key(v);
  }
  bool start_object(std::size_t n) {
    open_.emplace_back();
    return inner_.start_object(n);
  }
  bool end_object() {
    open_.pop_back();
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return inner_.start_array(n); }
  bool end_array() { return inner_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return inner_.parse_error(at, token, e);
  }

 private:
  Inner& inner_;
  std::vector<std::set<std::string, std::less<>>> open_;
  std::optional<std::string> repeated_;
};

// Builds an ordered value from the parse's events as nlohmann's own builder does (a repeated
// key keeps its first place and takes the last value), but without looking each key up in
// the list of those before it, which made an object of n keys cost n² to read: a large open
// object keeps an index of its keys, so reading stays linear in the text.
class OrderedDom {
 public:
  using J = OrderedJson;
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  explicit OrderedDom(J& root) : root_(root) {}
  bool is_errored() const { return errored_; }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(J::binary(std::move(static_cast<std::vector<std::uint8_t>&>(v)))) != nullptr; }
  bool start_object(std::size_t) {
    open_.push_back({put(J::value_t::object), {}});
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({put(J::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    Open& top = open_.back();
    auto& members = top.value->get_ref<J::object_t&>();
    if (members.size() < kIndexFrom) {
      for (auto& member : members)
        if (member.first == k) {
          member_ = &member.second;
          return true;
        }
    } else {
      if (top.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace((members.begin() + i)->first, i);
      if (auto it = top.index.find(k); it != top.index.end()) {
        member_ = &(members.begin() + it->second)->second;
        return true;
      }
      top.index.emplace(k, members.size());
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 32;
  struct Open {
    J* value;
    std::unordered_map<std::string, std::size_t> index;  // for large objects only
  };

  template <class V>
  J* put(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J* top = open_.back().value;
    if (top->is_array()) {
      auto& items = top->get_ref<J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = J(std::forward<V>(v));
    return member_;
  }

  J& root_;
  std::vector<Open> open_;
  J* member_ = nullptr;
  bool errored_ = false;
};

template <class J>
struct Reading {
  std::string_view what;
  const typename J::parser_callback_t* watch = nullptr;
  RepeatedKeys repeats = RepeatedKeys::last_wins;
};

// Runs the DOM builder `dom` over `text` as `reading` asks; the repeated key, if that
// stopped it, goes to `repeated`.
template <class J, class Dom>
SaxOutcome build(std::string_view text, Dom& dom, const Reading<J>& reading, std::optional<std::string>& repeated) {
  SaxOutcome outcome;
  if (reading.repeats == RepeatedKeys::refused) {
    UniqueKeysSax<J, Dom> unique(dom);
    outcome = sax_parse_limited<J>(text, unique);
    repeated = unique.repeated();
  } else {
    outcome = sax_parse_limited<J>(text, dom);
  }
  if (outcome == SaxOutcome::parsed && dom.is_errored()) outcome = SaxOutcome::stopped;
  return outcome;
}

template <class J>
Result<J> parse_as(std::string_view text, const Reading<J>& reading) {
  J value;
  SaxOutcome outcome;
  std::optional<std::string> repeated;
  if (reading.watch && *reading.watch) {
    nlohmann::detail::json_sax_dom_callback_parser<J> dom(value, *reading.watch, false);
    outcome = build<J>(text, dom, reading, repeated);
    if (outcome == SaxOutcome::parsed && value.is_discarded()) value = nullptr;
  } else if constexpr (std::is_same_v<J, OrderedJson>) {
    OrderedDom dom(value);
    outcome = build<J>(text, dom, reading, repeated);
  } else {
    nlohmann::detail::json_sax_dom_parser<J> dom(value, false);
    outcome = build<J>(text, dom, reading, repeated);
  }
  switch (outcome) {
    case SaxOutcome::parsed: return value;
    case SaxOutcome::too_deep: return too_deep(reading.what);
    case SaxOutcome::stopped: break;
  }
  if (repeated) return fail(fmt::format("The {} repeats the key \"{}\".", reading.what, *repeated));
  return not_json(reading.what);
}
}  // namespace

Result<Json> parse_json(std::string_view text, std::string_view what) { return parse_as<Json>(text, {.what = what}); }
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what) {
  return parse_as<OrderedJson>(text, {.what = what});
}
Result<Json> parse_json(std::string_view text, std::string_view what, const Json::parser_callback_t& watch) {
  return parse_as<Json>(text, {.what = what, .watch = &watch});
}
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what,
                                       const OrderedJson::parser_callback_t& watch) {
  return parse_as<OrderedJson>(text, {.what = what, .watch = &watch});
}
Result<Json> parse_json(std::string_view text, std::string_view what, RepeatedKeys repeats) {
  return parse_as<Json>(text, {.what = what, .repeats = repeats});
}
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what, RepeatedKeys repeats) {
  return parse_as<OrderedJson>(text, {.what = what, .repeats = repeats});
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

// Reads without keeping anything, noting the library's parse error.
class FaultFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) override {
    fault = JsonFault{e.what(), byte, false};
    return false;
  }
  std::optional<JsonFault> fault;
};

}  // namespace

std::optional<JsonFault> json_fault(std::string_view text, std::string_view what) {
  FaultFinder finder;
  switch (sax_parse_limited<Json>(text, finder)) {
    case SaxOutcome::parsed: return std::nullopt;
    case SaxOutcome::too_deep: return JsonFault{too_deep(what).message, 0, true};
    case SaxOutcome::stopped: break;
  }
  return finder.fault ? finder.fault : JsonFault{not_json(what).message, 0, false};
}

namespace {

// Keeps the scalar members of the top-level object and only counts the levels of the rest,
// so it holds no more than the envelope whatever the nesting.
class TopLevelScalars : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return keep(nullptr); }
  bool boolean(bool v) override { return keep(v); }
  bool number_integer(number_integer_t v) override { return keep(v); }
  bool number_unsigned(number_unsigned_t v) override { return keep(v); }
  bool number_float(number_float_t v, const string_t&) override { return keep(v); }
  bool string(string_t& v) override { return keep(std::move(v)); }
  bool binary(binary_t&) override { return true; }
  bool key(string_t& v) override {
    if (depth_ == 1) key_ = std::move(v);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // A top level that is no object ends the reading.
    if (depth_ == 0) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool object() const { return object_; }
  Json take() { return std::move(members_); }

 private:
  bool keep(Json value) {
    if (depth_ == 0) return false;
    if (depth_ == 1) members_[key_] = std::move(value);
    return true;
  }
  std::size_t depth_ = 0;
  bool object_ = false;
  std::string key_;
  Json members_ = Json::object();
};

}  // namespace

std::optional<Json> top_level_scalars(std::string_view text) {
  // The library's own parser keeps its open levels in a list rather than on the stack, so
  // this reading needs no depth limit.
  TopLevelScalars sax;
  if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false) || !sax.object())
    return std::nullopt;
  return sax.take();
}

namespace {

// Where the writer puts its bytes: the text itself, or only their count.
struct TextSink {
  std::string& out;
  void put(char c) { out += c; }
  void put(const char* p, std::size_t n) { out.append(p, n); }
  void put(std::string_view s) { out.append(s); }
  std::size_t size() const { return out.size(); }
  void cut(std::size_t mark) { out.resize(mark); }
};

struct CountSink {
  std::size_t n = 0;
  void put(char) { ++n; }
  void put(const char*, std::size_t k) { n += k; }
  void put(std::string_view s) { n += s.size(); }
  std::size_t size() const { return n; }
  void cut(std::size_t mark) { n = mark; }
};

// Whether any of the eight bytes is below 0x20, 0x80 or above, '"' or '\\'.
bool word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

// False when the text is not valid UTF-8; the sink may then hold part of it.
template <class Sink>
bool append_string(Sink& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.put('"');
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
      const std::size_t len = utf8_sequence_length(s, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.put(s.data() + start, i - start);
    out.put('\\');
    switch (c) {
      case '"': out.put('"'); break;
      case '\\': out.put('\\'); break;
      case '\b': out.put('b'); break;
      case '\f': out.put('f'); break;
      case '\n': out.put('n'); break;
      case '\r': out.put('r'); break;
      case '\t': out.put('t'); break;
      default: {
        const char escape[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.put(escape, sizeof escape);
      }
    }
    start = ++i;
  }
  out.put(s.data() + start, n - start);
  out.put('"');
  return true;
}

template <class J, class Sink>
bool append_value(Sink& out, const J& value, bool strict) {
  switch (value.type()) {
    case J::value_t::null: out.put("null"); return true;
    case J::value_t::boolean: out.put(value.template get<bool>() ? "true" : "false"); return true;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: {
      char digits[24];
      const auto end = value.type() == J::value_t::number_integer
                           ? std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>()).ptr;
      out.put(digits, static_cast<std::size_t>(end - digits));
      return true;
    }
    case J::value_t::string: {
      const std::string& s = value.template get_ref<const std::string&>();
      const std::size_t mark = out.size();
      if (append_string(out, s)) return true;
      out.cut(mark);
      if (strict) return false;
      // The rare invalid text goes through nlohmann's own replacement, so it stays the same.
      out.put(J(s).dump(-1, ' ', false, J::error_handler_t::replace));
      return true;
    }
    case J::value_t::array: {
      out.put('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.put(',');
        first = false;
        if (!append_value(out, item, strict)) return false;
      }
      out.put(']');
      return true;
    }
    case J::value_t::object: {
      out.put('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.put(',');
        first = false;
        const std::size_t mark = out.size();
        if (!append_string(out, it.key())) {
          out.cut(mark);
          if (strict) return false;
          out.put(J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace));
        }
        out.put(':');
        if (!append_value(out, it.value(), strict)) return false;
      }
      out.put('}');
      return true;
    }
    default:
      // Floats, binary and discarded values hold no text to check: nlohmann writes them.
      out.put(value.dump(-1, ' ', false, J::error_handler_t::replace));
      return true;
  }
}

template <class J>
bool append_compact(std::string& out, const J& value, bool strict) {
  TextSink sink{out};
  const std::size_t mark = out.size();
  if (append_value(sink, value, strict)) return true;
  out.resize(mark);
  return false;
}

template <class J>
std::optional<std::size_t> compact_size(const J& value, bool strict) {
  CountSink sink;
  if (!append_value(sink, value, strict)) return std::nullopt;
  return sink.n;
}

}  // namespace

bool append_compact_json(std::string& out, const Json& value, bool strict) { return append_compact(out, value, strict); }
bool append_compact_json(std::string& out, const OrderedJson& value, bool strict) {
  return append_compact(out, value, strict);
}

std::optional<std::size_t> compact_json_size(const Json& value, bool strict) { return compact_size(value, strict); }
std::optional<std::size_t> compact_json_size(const OrderedJson& value, bool strict) {
  return compact_size(value, strict);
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

void clear_lists(OrderedJson& value) {
  // Each element's own destructor frees what it holds, flattened as the library does.
  auto clear = [](OrderedJson& list) {
    if (list.is_array()) list.get_ref<OrderedJson::array_t&>().clear();
  };
  clear(value);
  if (value.is_object())
    for (auto& member : value) clear(member);
}

}  // namespace qv
