/*
 * Turns the JSON text of a meeting summary into one checked, fixed-order form. The reader starts
 * from the empty summary, finds the four values by key or by position, and overwrites just those
 * that are present, so absent fields keep their empty defaults. The first value of a wrong type
 * fails the whole read.
 */
#include "app/meetings/meeting_insights.h"

#include <array>

#include <fmt/format.h>

#include "app/meetings/listening_snapshot.h"

namespace qv::meetings {
namespace {

constexpr std::array<std::string_view, 3> kLists = {"decisions", "actions", "highlights"};

// An item is an object with both fields or an array of exactly two, text first. Unlike the
// summary's own fields, neither has a default. Other keys of an object are dropped.
Result<OrderedJson> read_item(const Json& v) {
  const Json* text = nullptr;
  const Json* ids = nullptr;
  if (v.is_object()) {
    auto t = v.find("text");
    auto s = v.find("segmentIds");
    if (t == v.end()) return fail("missing field `text`");
    if (s == v.end()) return fail("missing field `segmentIds`");
    text = &*t;
    ids = &*s;
  } else if (v.is_array() && v.size() == 2) {
    text = &v[0];
    ids = &v[1];
  } else {
    return fail("invalid type, expected struct InsightItem");
  }
  if (!text->is_string()) return fail("invalid type, expected a string");
  if (!ids->is_array()) return fail("invalid type, expected a sequence");
  OrderedJson out = OrderedJson::object();
  out["text"] = text->get<std::string>();
  out["segmentIds"] = OrderedJson::array();
  for (const auto& id : *ids) {
    if (!id.is_string()) return fail("invalid type, expected a string");
    out["segmentIds"].push_back(id.get<std::string>());
  }
  return out;
}

Result<OrderedJson> read_list(const Json& v) {
  if (!v.is_array()) return fail("invalid type, expected a sequence");
  OrderedJson out = OrderedJson::array();
  for (const auto& item : v) {
    auto read = read_item(item);
    if (!read) return read;
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace

OrderedJson empty_meeting_insights() {
  OrderedJson out = OrderedJson::object();
  out["overview"] = "";
  for (auto list : kLists) out[std::string(list)] = OrderedJson::array();
  return out;
}

Result<OrderedJson> read_meeting_insights(std::string_view text) {
  // Checked on the text, because a parsed object holds one value per key and would hide the
  // repeat.
  if (auto repeated = repeated_key(text)) return fail(fmt::format("duplicate field `{}`", *repeated));
  const Json v = parse_json_or_discarded(text);
  if (v.is_discarded()) return fail("The summary is not valid JSON.");
  OrderedJson out = empty_meeting_insights();
  // Null means absent. A field written as JSON `null` is present, and fails the type checks below.
  std::array<const Json*, 4> values = {nullptr, nullptr, nullptr, nullptr};
  if (v.is_object()) {
    const std::array<std::string_view, 4> keys = {"overview", "decisions", "actions", "highlights"};
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (auto it = v.find(keys[i]); it != v.end()) values[i] = &*it;
  } else if (v.is_array() && v.size() <= 4) {
    for (std::size_t i = 0; i < v.size(); ++i) values[i] = &v[i];
  } else {
    return fail("invalid type, expected struct MeetingInsights");
  }
  if (values[0] != nullptr) {
    if (!values[0]->is_string()) return fail("invalid type, expected a string");
    out["overview"] = values[0]->get<std::string>();
  }
  // Slot 0 is the overview, so list i sits in slot i + 1: `actions` is kLists[1] and values[2].
  // The order of `kLists` must match that of `keys`.
  for (std::size_t i = 0; i < kLists.size(); ++i) {
    if (values[i + 1] == nullptr) continue;
    auto list = read_list(*values[i + 1]);
    if (!list) return list;
    out[std::string(kLists[i])] = std::move(*list);
  }
  return out;
}

}  // namespace qv::meetings
