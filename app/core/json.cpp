#include "app/core/json.h"
#include "app/core/json_repeats.h"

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

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace qv
