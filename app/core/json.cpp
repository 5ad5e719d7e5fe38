#include "app/core/json.h"

#include <fmt/format.h>

namespace qv {

namespace {
template <class J>
Result<J> parse_as(std::string_view text, std::string_view what) {
  auto value = J::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail(fmt::format("The {} is not valid JSON.", what));
  return value;
}
}  // namespace

Result<Json> parse_json(std::string_view text, std::string_view what) { return parse_as<Json>(text, what); }
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what) {
  return parse_as<OrderedJson>(text, what);
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace qv
