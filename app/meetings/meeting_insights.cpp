#include "app/meetings/meeting_insights.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/meetings/listening_snapshot.h"

namespace qv::meetings {
namespace {

constexpr std::array<std::string_view, 3> kLists = {"decisions", "actions", "highlights"};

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
  if (auto repeated = repeated_key(text)) return fail(fmt::format("duplicate field `{}`", *repeated));
  const Json v = parse_json_or_discarded(text);
  if (v.is_discarded()) return fail("The summary is not valid JSON.");
  OrderedJson out = empty_meeting_insights();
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
  for (std::size_t i = 0; i < kLists.size(); ++i) {
    if (values[i + 1] == nullptr) continue;
    auto list = read_list(*values[i + 1]);
    if (!list) return list;
    out[std::string(kLists[i])] = std::move(*list);
  }
  return out;
}

std::string write_meeting_insights_json(const OrderedJson& insights) { return dump_json(insights); }

Result<void> validate_meeting_insights(const OrderedJson& insights, const OrderedJson& segments) {
  auto text_of = [](const OrderedJson& v, const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto list_of = [&](std::string_view key) -> const OrderedJson& {
    static const OrderedJson kNone = OrderedJson::array();
    auto it = insights.find(key);
    return it != insights.end() && it->is_array() ? *it : kNone;
  };
  const std::string overview = text_of(insights, "overview");
  bool lists_empty = true;
  for (auto list : kLists) lists_empty = lists_empty && list_of(list).empty();
  if (trim(overview).empty() && lists_empty) return fail("The model returned no meeting summary. Nothing was saved.");

  std::set<std::string, std::less<>> known;
  if (segments.is_array())
    for (const auto& s : segments) known.insert(text_of(s, "id"));
  for (auto list : kLists)
    for (const auto& item : list_of(list)) {
      const std::string text = text_of(item, "text");
      bool cited = false;
      bool all_known = true;
      if (auto ids = item.find("segmentIds"); ids != item.end() && ids->is_array())
        for (const auto& id : *ids) {
          cited = true;
          all_known = all_known && id.is_string() && known.contains(id.get<std::string>());
        }
      if (trim(text).empty() || utf8_length(text) > 800 || !cited || !all_known)
        return fail("The summary contained an item without valid transcript evidence. Nothing was saved.");
    }

  bool too_long = utf8_length(overview) > 4000;
  for (auto list : kLists) too_long = too_long || list_of(list).size() > 12;
  if (too_long) return fail("The summary exceeded its size limit. Nothing was saved.");
  return ok();
}

}  // namespace qv::meetings
