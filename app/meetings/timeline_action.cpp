/*
 * Checks a JSON action against a table of variants and rebuilds it from the table, so what comes
 * out holds only known keys with checked types. The `type` string picks the variant, whose field
 * list then drives both the checks and the copying. The first rule broken ends the reading with
 * its message.
 */
#include "app/meetings/timeline_action.h"

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "app/meetings/listening_snapshot.h"

namespace qv::meetings {
namespace {

// `text` accepts any string, even an empty one, `flag` only a JSON boolean, and `source` only the
// strings "system" and "mic".
enum class FieldKind { text, flag, source };

struct ActionField {
  std::string_view key;
  FieldKind kind;
};

// `fields` is a view into one of the constant arrays below; its order is the order of checking and
// of the written keys.
struct Variant {
  std::string_view type;
  std::span<const ActionField> fields;
};

constexpr ActionField kNote[] = {{"meetingId", FieldKind::text}, {"note", FieldKind::text}};
constexpr ActionField kSource[] = {{"source", FieldKind::source}};
constexpr ActionField kLanguage[] = {{"language", FieldKind::text}};
constexpr ActionField kModel[] = {{"modelId", FieldKind::text}};
constexpr ActionField kEnabled[] = {{"enabled", FieldKind::flag}};
constexpr ActionField kMode[] = {{"mode", FieldKind::text}};
constexpr ActionField kAssist[] = {{"meetingId", FieldKind::text}, {"instruction", FieldKind::text}};

// A new action needs a row here and nothing else in the reader, unless it brings a new kind of
// field. An empty list means that `type` stands alone.
constexpr Variant kVariants[] = {
    {"set-note", kNote},
    {"start", {}},
    {"stop", {}},
    {"clear", {}},
    {"pause", {}},
    {"resume", {}},
    {"start-source", kSource},
    {"stop-source", kSource},
    {"set-language", kLanguage},
    {"set-model", kModel},
    {"set-speech-language", kLanguage},
    {"set-diarization", kEnabled},
    {"set-mode", kMode},
    {"set-auto-answer", kEnabled},
    {"meeting-assist", kAssist},
    {"draft-saved", {}},
    {"translate", kLanguage},
};

// Derived from the table at compile time, so the names listed in the unknown-variant message
// always match the accepted ones.
constexpr std::array<std::string_view, std::size(kVariants)> tags() {
  std::array<std::string_view, std::size(kVariants)> out{};
  for (std::size_t i = 0; i < std::size(kVariants); ++i) out[i] = kVariants[i].type;
  return out;
}
constexpr auto kTags = tags();
// Serves only the error message; the reader compares with the two names itself, so a new source
// has to be added in both places.
constexpr std::string_view kSources[] = {"system", "mic"};

// Names the offending value in an error message: 5 gives "integer `5`", and the string a gives
// "string "a"" with its JSON quotes.
std::string type_words(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

Result<OrderedJson> read_timeline_action(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected internally tagged enum TimelineAction", type_words(value)));
  auto tag = value.find("type");
  if (tag == value.end()) return fail("missing field `type`");
  if (!tag->is_string()) return fail(fmt::format("invalid type: {}, expected variant identifier", type_words(*tag)));
  const auto& type = tag->get_ref<const std::string&>();
  const Variant* variant = nullptr;
  for (const auto& v : kVariants)
    if (v.type == type) variant = &v;
  if (variant == nullptr) return fail(unknown_variant(type, kTags));

  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  // Fields are checked in table order, so a bare "set-note" is refused for `meetingId` although
  // `note` is missing too.
  for (const auto& field : variant->fields) {
    auto it = value.find(field.key);
    if (it == value.end()) return fail(fmt::format("missing field `{}`", field.key));
    switch (field.kind) {
      case FieldKind::flag:
        if (!it->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", type_words(*it)));
        break;
      case FieldKind::text:
        if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string", type_words(*it)));
        break;
      case FieldKind::source: {
        if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string", type_words(*it)));
        const auto& text = it->get_ref<const std::string&>();
        if (text != "system" && text != "mic") return fail(unknown_variant(text, kSources));
        break;
      }
    }
    // Copying by table drops extra keys: {"type":"pause","x":1} is written back as
    // {"type":"pause"}.
    out[std::string(field.key)] = *it;
  }
  return out;
}

}  // namespace qv::meetings
