#include "app/core/json.h"
#include "app/core/json_faults.h"
#include "app/core/json_lists.h"
#include "app/core/json_requests.h"
#include "app/core/json_repeats.h"
#include "app/core/utf8.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>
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
class UniqueKeysSax : public SaxRelay<J, Inner, UniqueKeysSax<J, Inner>> {
 public:
  using SaxRelay<J, Inner, UniqueKeysSax>::SaxRelay;
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  friend SaxRelay<J, Inner, UniqueKeysSax>;
  bool on_key(const typename J::string_t& v) {
    // A key is always read inside the innermost open object.
    if (!open_.back().insert(v).second) {
      repeated_ = v;
      return false;
    }
    return true;
  }
  bool on_open(bool object) {
    if (object) open_.emplace_back();
    return true;
  }
  bool on_close(bool object) {
    if (object) open_.pop_back();
    return true;
  }

  std::vector<std::set<std::string, std::less<>>> open_;
  std::optional<std::string> repeated_;
};

// Builds a value from the parse's events as nlohmann's own builders do (a repeated key keeps
// its first place and takes the last value), in time linear in the text. The library's
// ordered builder looks each key up in the list of those before it, and its callback builder
// scans the parent at every container's end for what was dropped: either made a text of n
// members cost n² to read. A large open ordered object keeps an index of its keys: a tree of
// their places, ordered by the keys themselves, since a hash of a caller's keys is the
// caller's to choose (many keys of one hash would make each lookup walk them all).
//
// With a watch, every event goes to it, with the depth and value nlohmann's callback builder
// gives, inside what it dropped too; its false drops what the event begins or names: the
// container at its start or end, the member at its key, the value itself.
template <class J>
class WatchedDom {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using Event = typename J::parse_event_t;
  using Members = typename J::object_t;
  static constexpr bool kOrdered = std::is_same_v<J, OrderedJson>;

  explicit WatchedDom(J& root, const typename J::parser_callback_t* watch = nullptr) : root_(root), watch_(watch) {}
  bool is_errored() const { return errored_; }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(J::binary(std::move(static_cast<std::vector<std::uint8_t>&>(v)))); }
  bool start_object(std::size_t) { return open(J::value_t::object, Event::object_start); }
  bool end_object() { return close(Event::object_end); }
  bool start_array(std::size_t) { return open(J::value_t::array, Event::array_start); }
  bool end_array() { return close(Event::array_end); }
  bool key(string_t& k) {
    if (watch_) {
      J named(k);
      drop_member_ = !(*watch_)(depth(), Event::key, named);
    } else {
      drop_member_ = false;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 32;

  // Orders places in an ordered object's members by their keys; finds a key among them.
  struct ByKey {
    using is_transparent = void;
    const Members* members;
    std::string_view at(std::size_t i) const { return (members->begin() + static_cast<std::ptrdiff_t>(i))->first; }
    bool operator()(std::size_t a, std::size_t b) const { return at(a) < at(b); }
    bool operator()(std::size_t a, std::string_view k) const { return at(a) < k; }
    bool operator()(std::string_view k, std::size_t a) const { return k < at(a); }
  };
  using Index = std::set<std::size_t, ByKey>;
  // Where a value was put: its place in a list or an ordered object, or its key in an
  // object of the other kind.
  struct Place {
    std::size_t at = 0;
    std::string key;
  };
  struct Open {
    J* value;     // null when dropped, or inside a dropped container
    J* parent;    // where it was put; null at the top
    Place place;  // its place there
    std::optional<Index> index;  // for large ordered objects only
  };

  int depth() const { return static_cast<int>(open_.size()); }
  bool keep(Event event, J& parsed) { return !watch_ || (*watch_)(depth(), event, parsed); }

  template <class V>
  bool value(V&& v) {
    J made(std::forward<V>(v));
    if (keep(Event::value, made)) put(std::move(made));
    return true;
  }

  bool open(typename J::value_t type, Event event) {
    J unset(J::value_t::discarded);
    const bool kept = keep(event, unset);
    Place place;
    J* value = kept ? put(J(type), watch_ ? &place : nullptr) : nullptr;
    open_.push_back({value, open_.empty() ? nullptr : open_.back().value, std::move(place), std::nullopt});
    return true;
  }

  bool close(Event event) {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (watch_) {
      J unset(J::value_t::discarded);
      if (!(*watch_)(depth(), event, done.value ? *done.value : unset) && done.value) take_back(done);
    }
    return true;
  }

  // Puts the next value where it goes and tells its place there; null when it is dropped.
  template <class V>
  J* put(V&& v, Place* place = nullptr) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    Open& top = open_.back();
    if (!top.value) return nullptr;
    if (top.value->is_array()) {
      auto& items = top.value->template get_ref<typename J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      if (place) place->at = items.size() - 1;
      return &items.back();
    }
    if (drop_member_) return nullptr;
    auto& members = top.value->template get_ref<Members&>();
    if constexpr (kOrdered) {
      const std::size_t at = place_of(top, members);
      J& slot = (members.begin() + static_cast<std::ptrdiff_t>(at))->second;
      slot = J(std::forward<V>(v));
      if (place) place->at = at;
      return &slot;
    } else {
      J& slot = members[key_];
      slot = J(std::forward<V>(v));
      if (place) place->key = key_;
      return &slot;
    }
  }

  // The place of `key_` among an ordered object's members, added at the end when new.
  std::size_t place_of(Open& top, Members& members) {
    if (!top.index && members.size() >= kIndexFrom) index_all(top, members);
    if (top.index) {
      if (auto it = top.index->find(std::string_view(key_)); it != top.index->end()) return *it;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i)
        if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == key_) return i;
    }
    members.emplace_back(std::move(key_), nullptr);
    if (top.index) top.index->insert(members.size() - 1);
    return members.size() - 1;
  }

  static void index_all(Open& top, Members& members) {
    top.index.emplace(ByKey{&members});
    for (std::size_t i = 0; i < members.size(); ++i) top.index->insert(i);
  }

  // Removes a container the watch dropped at its end from where it was put.
  void take_back(const Open& done) {
    if (!done.parent) {
      root_ = J(J::value_t::discarded);
      return;
    }
    if (done.parent->is_array()) {
      // Nothing comes after it until it ends: it is the list's last item.
      auto& items = done.parent->template get_ref<typename J::array_t&>();
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(done.place.at));
      return;
    }
    auto& members = done.parent->template get_ref<Members&>();
    if constexpr (kOrdered) {
      Open& parent = open_.back();
      if (done.place.at + 1 == members.size()) {
        if (parent.index) parent.index->erase(done.place.at);
        members.pop_back();
        return;
      }
      // A repeated key's member keeps its first place, so later places move: the parent's
      // index, if it has one, is built again.
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(done.place.at));
      if (parent.index) {
        parent.index.reset();
        if (members.size() >= kIndexFrom) index_all(parent, members);
      }
    } else {
      members.erase(done.place.key);
    }
  }

  J& root_;
  const typename J::parser_callback_t* watch_;
  std::vector<Open> open_;
  std::string key_;
  bool drop_member_ = false;
  bool errored_ = false;
};

template <class J>
struct Reading {
  std::string_view what;
  const typename J::parser_callback_t* watch = nullptr;
  RepeatedKeys repeats = RepeatedKeys::last_wins;
  bool request = false;
};

template <class J, class Sax>
RequestOutcome run(std::string_view text, Sax& sax, bool request) {
  if (request) return sax_parse_request<J>(text, sax);
  switch (sax_parse_limited<J>(text, sax)) {
    case SaxOutcome::parsed: return RequestOutcome::parsed;
    case SaxOutcome::too_deep: return RequestOutcome::too_deep;
    case SaxOutcome::stopped: break;
  }
  return RequestOutcome::stopped;
}

// Runs the DOM builder `dom` over `text` as `reading` asks; the repeated key, if that
// stopped it, goes to `repeated`.
template <class J, class Dom>
RequestOutcome build(std::string_view text, Dom& dom, const Reading<J>& reading,
                     std::optional<std::string>& repeated) {
  RequestOutcome outcome;
  if (reading.repeats == RepeatedKeys::refused) {
    UniqueKeysSax<J, Dom> unique(dom);
    outcome = run<J>(text, unique, reading.request);
    repeated = unique.repeated();
  } else {
    outcome = run<J>(text, dom, reading.request);
  }
  if (outcome == RequestOutcome::parsed && dom.is_errored()) outcome = RequestOutcome::stopped;
  return outcome;
}

// Reads `text` into `value`; a top-level value that a watch dropped reads as null.
template <class J>
RequestOutcome read_as(std::string_view text, const Reading<J>& reading, J& value,
                       std::optional<std::string>& repeated) {
  const bool watched = reading.watch && *reading.watch;
  RequestOutcome outcome;
  if constexpr (std::is_same_v<J, Json>) {
    if (!watched) {
      // The library's plain builder finds a key in a tree of them: linear in the text.
      nlohmann::detail::json_sax_dom_parser<J> dom(value, false);
      outcome = build<J>(text, dom, reading, repeated);
      if (outcome == RequestOutcome::parsed && value.is_discarded()) value = nullptr;
      return outcome;
    }
  }
  WatchedDom<J> dom(value, watched ? reading.watch : nullptr);
  outcome = build<J>(text, dom, reading, repeated);
  if (outcome == RequestOutcome::parsed && value.is_discarded()) value = nullptr;
  return outcome;
}

template <class J>
Result<J> parse_as(std::string_view text, const Reading<J>& reading) {
  J value;
  std::optional<std::string> repeated;
  switch (read_as<J>(text, reading, value, repeated)) {
    case RequestOutcome::parsed: return value;
    case RequestOutcome::too_deep: return too_deep(reading.what);
    case RequestOutcome::ended: return fail(fmt::format("The {} was not read: Quonvelli is stopping.", reading.what));
    case RequestOutcome::stopped: break;
  }
  if (repeated) return fail(fmt::format("The {} repeats the key \"{}\".", reading.what, *repeated));
  return not_json(reading.what);
}
}  // namespace

void stop_reading_requests() { request_readings_stopped().store(true); }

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
Result<Json> parse_request_json(std::string_view text, std::string_view what) {
  return parse_as<Json>(text, {.what = what, .request = true});
}
Result<Json> parse_request_json(std::string_view text, std::string_view what, const Json::parser_callback_t& watch) {
  return parse_as<Json>(text, {.what = what, .watch = &watch, .request = true});
}

OrderedRequest read_ordered_request(std::string_view text) {
  OrderedRequest out;
  std::optional<std::string> repeated;
  out.outcome = read_as<OrderedJson>(text, {.request = true}, out.value, repeated);
  // A reading that stopped leaves the part it built; nothing may walk it.
  if (out.outcome != RequestOutcome::parsed) out.value = nullptr;
  return out;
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
