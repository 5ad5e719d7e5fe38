// The listening record and its nested records, each a table of fields in written order.
#include "app/meetings/listening_snapshot.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace qv::meetings {
namespace {

// The shapes a field can have. read_value must handle each of them, and u64 and u32 differ only in
// their upper bound.
enum class Kind : std::uint8_t { text, u64, u32, number, flag, choice, record, list };
// What happens when a key is absent: the whole record fails, the value becomes null or is left
// out, or the field's default is used.
enum class Missing : std::uint8_t { refused, none, fallback };

struct Field;
using Fields = std::span<const Field>;

// The tables fill this by position, so a member added or moved in the middle shifts the meaning of
// their entries. With only a key and a kind, a field is required and does not accept null.
struct Field {
  std::string_view key;
  Kind kind;
  Missing missing = Missing::refused;
  // Without this flag a null counts as a present value of the wrong type, even where a default
  // exists: "note": null fails with "invalid type: null, expected a string".
  bool nullable = false;            // null reads as none
  // Being JSON, a string default carries its own quotes, as in "\"auto\"". It must parse, since
  // nothing checks the result.
  std::string_view fallback = "";   // JSON text of the default
  std::span<const std::string_view> choices = {};
  // The choices and nested members of a list's field describe its elements, because read_value
  // passes the same field on to them.
  Kind element = Kind::text;        // lists
  Fields nested = {};               // records, lists of records
  bool omit_none = false;           // left out when none instead of written as null
};

constexpr std::string_view kCapture[] = {"idle", "starting", "listening", "finishing"};
constexpr std::string_view kSource[] = {"idle", "starting", "listening", "stopping"};
constexpr std::string_view kStage[] = {"downloading", "loading", "ready"};
constexpr std::string_view kAudio[] = {"system", "mic"};

constexpr Field kSources[] = {
    {"system", Kind::choice, Missing::refused, false, "", kSource},
    {"mic", Kind::choice, Missing::refused, false, "", kSource},
};
// An absent or null percent leaves the key out of the output, unlike the other optional fields,
// which are written as null.
constexpr Field kProgress[] = {
    {"stage", Kind::choice, Missing::refused, false, "", kStage},
    {"message", Kind::text},
    {"percent", Kind::number, Missing::none, true, "", {}, Kind::text, {}, true},
};
// Only speakerIds and speakerName may be absent. Any other missing key fails this segment and with
// it the whole snapshot.
constexpr Field kSegment[] = {
    {"id", Kind::text},
    {"source", Kind::choice, Missing::refused, false, "", kAudio},
    {"startedAt", Kind::u64},
    {"endedAt", Kind::u64},
    {"text", Kind::text},
    {"speakerIds", Kind::list, Missing::fallback, false, "[]", {}, Kind::u32},
    {"speakerName", Kind::text, Missing::fallback, false, "\"\""},
    {"final", Kind::flag},
    {"translation", Kind::text},
    {"translatedSource", Kind::text},
    {"translatedLanguage", Kind::text},
};
// All eight texts are required, so an answer without an error must still carry the "error" key.
constexpr Field kAnswer[] = {
    {"id", Kind::text},           {"meetingId", Kind::text}, {"segmentId", Kind::text}, {"question", Kind::text},
    {"companionName", Kind::text}, {"text", Kind::text},      {"status", Kind::text},    {"error", Kind::text},
};
// The order here is the order of keys in the output. The tables it refers to must stand above it,
// and the spans point into them without copying.
constexpr Field kSnapshot[] = {
    {"revision", Kind::u64},
    {"meetingId", Kind::text, Missing::none, true},
    {"note", Kind::text, Missing::fallback, false, "\"\""},
    {"startedAt", Kind::u64, Missing::none, true},
    {"status", Kind::choice, Missing::refused, false, "", kCapture},
    {"sources", Kind::record, Missing::refused, false, "", {}, Kind::text, kSources},
    {"segments", Kind::list, Missing::refused, false, "", {}, Kind::record, kSegment},
    {"answers", Kind::list, Missing::fallback, false, "[]", {}, Kind::record, kAnswer},
    {"error", Kind::text},
    {"speechProgress", Kind::record, Missing::none, true, "", {}, Kind::text, kProgress},
    {"speechModel", Kind::text},
    {"speechModelPreference", Kind::text, Missing::fallback, false, "\"auto\""},
    {"speechLanguage", Kind::text, Missing::fallback, false, "\"\""},
    {"speakerDiarizationEnabled", Kind::flag, Missing::fallback, false, "false"},
    {"diarizationError", Kind::text, Missing::fallback, false, "\"\""},
    {"diarizationPreparing", Kind::flag, Missing::fallback, false, "false"},
    {"translationLanguage", Kind::text},
    {"translating", Kind::flag},
    {"mode", Kind::text, Missing::fallback, false, "\"takenote\""},
    {"backlogSeconds", Kind::number, Missing::fallback, false, "0.0"},
    {"autoAnswerEnabled", Kind::flag, Missing::fallback, false, "false"},
    {"recoveredDraft", Kind::flag, Missing::fallback, false, "false"},
    {"meetCapture", Kind::flag, Missing::fallback, false, "false"},
    {"paused", Kind::flag, Missing::fallback, false, "false"},
    {"elapsedMs", Kind::u64, Missing::fallback, false, "0"},
};

// Integers are tested after floats and cover signed and unsigned alike. Together with invalid, a 5
// where text belongs reads "invalid type: integer `5`, expected a string".
std::string kind_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "a sequence";
  return "a map";
}

Result<OrderedJson> invalid(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", kind_name(v), expected));
}

// Declared early because records and values read each other in turn. The tables bound that
// recursion, not the input: the deepest path runs from the snapshot through a segment to its
// speakerIds.
Result<OrderedJson> read_record(const Json& value, Fields fields);

// The kind comes apart from the field because a list reads its elements with f.element while f
// still supplies the choices or nested fields.
Result<OrderedJson> read_value(const Json& v, Kind kind, const Field& f) {
  switch (kind) {
    case Kind::text:
      if (!v.is_string()) return invalid(v, "a string");
      return OrderedJson(v.get<std::string>());
    case Kind::u64:
    case Kind::u32: {
      const std::string_view width = kind == Kind::u64 ? "u64" : "u32";
      // A float is refused even when it is whole, so 2.0 is no u64.
      if (!v.is_number_integer()) return invalid(v, width);
      // This must come before the unsigned read below, which would turn -1 into
      // 18446744073709551615.
      if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), width));
      const std::uint64_t u = v.get<std::uint64_t>();
      // 4294967295 is the largest u32 accepted; 4294967296 fails.
      if (kind == Kind::u32 && u > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected u32", u));
      return OrderedJson(u);
    }
    case Kind::number:
      // Integers pass too and are stored as doubles, so 5 becomes 5.0.
      if (!v.is_number()) return invalid(v, "f64");
      return OrderedJson(v.get<double>());
    case Kind::flag:
      if (!v.is_boolean()) return invalid(v, "a boolean");
      return OrderedJson(v.get<bool>());
    case Kind::choice: {
      if (!v.is_string()) return invalid(v, "a string");
      const auto& text = v.get_ref<const std::string&>();
      // The match is exact, case included: "Idle" is refused.
      for (auto choice : f.choices)
        if (choice == text) return OrderedJson(text);
      return fail(unknown_variant(text, f.choices));
    }
    case Kind::record:
      return read_record(v, f.nested);
    case Kind::list: {
      if (!v.is_array()) return invalid(v, "a sequence");
      OrderedJson out = OrderedJson::array();
      // The first bad element fails the whole list, and its error does not say which position it
      // had.
      for (const auto& element : v) {
        auto read = read_value(element, f.element, f);
        if (!read) return read;
        out.push_back(std::move(*read));
      }
      return out;
    }
  }
  return fail("unreadable value");
}

// Walks the table rather than the input, so the output follows table order and keys the table does
// not know are dropped without an error.
Result<OrderedJson> read_record(const Json& value, Fields fields) {
  if (!value.is_object()) return invalid(value, "a map");
  OrderedJson out = OrderedJson::object();
  for (const auto& f : fields) {
    auto it = value.find(f.key);
    // A null in a nullable field is treated as absent. In these tables such fields all use
    // Missing::none, so a null never ends as a missing-field error.
    if (it == value.end() || (f.nullable && it->is_null())) {
      if (f.missing == Missing::refused) return fail(fmt::format("missing field `{}`", f.key));
      if (f.missing == Missing::fallback) out[std::string(f.key)] = parse_ordered_json_or_discarded(f.fallback);
      else if (!f.omit_none) out[std::string(f.key)] = nullptr;
      continue;
    }
    auto read = read_value(*it, f.kind, f);
    if (!read) return read;
    out[std::string(f.key)] = std::move(*read);
  }
  return out;
}

}  // namespace

// Words the list of choices by its length: two read "`system` or `mic`", three or more read "one
// of `downloading`, `loading`, `ready`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> choices) {
  std::string expected;
  if (choices.size() == 1) {
    expected = fmt::format("`{}`", choices[0]);
  } else if (choices.size() == 2) {
    expected = fmt::format("`{}` or `{}`", choices[0], choices[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < choices.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", choices[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

namespace {

// Tracks the keys of every open object at or below the watched path and keeps the first one
// given twice. The DOM parser keeps only the last of a repeated key, so this runs first.
class RepeatedKeys {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Keeps a view of the path, not a copy, so the path must outlive this object.
  explicit RepeatedKeys(std::span<const std::string_view> path) : path_(path) {}
  // Stays empty until a watched object repeats a key; once set, key returns false and the parse
  // stops.
  std::optional<std::string> repeated;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool start_object(std::size_t) {
    Frame frame;
    frame.object = true;
    // The check looks at the enclosing frames, so it has to run before this object's own frame is
    // pushed.
    frame.watched = watched_child();
    frames_.push_back(std::move(frame));
    return true;
  }
  bool key(string_t& k) {
    auto& top = frames_.back();
    // The key is noted in unwatched objects too, because watched_child compares it with the path
    // when the value starts.
    top.key = k;
    if (top.watched && !top.keys.insert(k).second && !repeated) repeated = k;
    return !repeated;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Frame frame;
    // The frame keeps object false, so the path cannot lead through an array; an array at or below
    // the watched path still passes the watch on to the objects in it.
    frame.watched = watched_child();
    frames_.push_back(std::move(frame));
    return true;
  }
  bool end_array() { return close(); }
  // Stops at malformed text without recording anything; telling the user is left to the caller's
  // own parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // One open object or array. For an object, key is the latest one read; keys is filled only while
  // watched.
  struct Frame {
    bool object = false;
    bool watched = false;
    std::string key;
    std::set<std::string, std::less<>> keys;
  };
  // Whether the value that starts now lies at or below the watched path.
  bool watched_child() const {
    if (!frames_.empty() && frames_.back().watched) return true;
    // The path's target starts when exactly as many frames are open as the path has steps. For the
    // path {"a"}, that is one open object whose current key is "a". An empty path matches the
    // root, so the whole text is watched.
    if (frames_.size() != path_.size()) return false;
    for (std::size_t i = 0; i < path_.size(); ++i)
      if (!frames_[i].object || frames_[i].key != path_[i]) return false;
    return true;
  }
  bool value() { return true; }
  bool close() {
    frames_.pop_back();
    return true;
  }
  std::span<const std::string_view> path_;
  std::vector<Frame> frames_;
};

}  // namespace

// No result does not mean the text is valid JSON. The parser's own verdict is ignored because it
// reports failure both for broken text and for the stop at a repeated key.
std::optional<std::string> repeated_key(std::string_view text, std::span<const std::string_view> path) {
  RepeatedKeys keys(path);
  (void)sax_parse_limited<Json>(text, keys);
  return keys.repeated;
}

// A Json value no longer shows repeated keys, so a caller that still has the text should use the
// text form to have them refused.
Result<OrderedJson> read_listening_snapshot(const Json& value) { return read_record(value, kSnapshot); }

Result<OrderedJson> read_listening_snapshot_text(std::string_view text) {
  // Runs before the parse, so a text that repeats a key and breaks off later is reported as a
  // duplicate field, not as invalid JSON.
  if (auto repeated = repeated_key(text)) return fail(fmt::format("duplicate field `{}`", *repeated));
  Json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded()) return fail("The meeting record is not valid JSON.");
  return read_listening_snapshot(parsed);
}

// Checks nothing itself: the field order and defaults are those that read_listening_snapshot put
// into the value.
std::string listening_snapshot_json(const OrderedJson& snapshot) { return dump_json(snapshot); }

}  // namespace qv::meetings
