/*
 * Recognizes a set or cancel answer by its JSON shape and shrinks it to a small JSON object. The
 * keys and the sentence it reads are built in tool.cpp, so the two must change together.
 */
#include "app/checkbacks/step_summary.h"

#include "app/core/json.h"
#include "app/core/utf8.h"

namespace qv::checkbacks {
namespace {

constexpr std::size_t kSummaryChars = 120;

std::string first_line(std::string_view text) {
  return cut_chars(text.substr(0, text.find('\n')), kSummaryChars);
}

OrderedJson string_or_null(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : OrderedJson(nullptr);
}

}  // namespace

std::optional<std::string> check_back_step_summary(std::string_view result) {
  const OrderedJson parsed = parse_ordered_json_or_discarded(result);
  if (!parsed.is_object()) return std::nullopt;
  // A `set` without a string `about` falls through to the cancel test. A new time watch gives `at`
  // and a null `event`; a new event watch gives the reverse.
  if (auto set = parsed.find("set"); set != parsed.end() && set->is_object()) {
    auto about = set->find("about");
    if (about != set->end() && about->is_string()) {
      OrderedJson out = OrderedJson::object();
      out["set"] = true;
      out["at"] = string_or_null(*set, "nextCheck");
      auto wake = set->find("wake");
      out["event"] = wake != set->end() ? string_or_null(*wake, "event") : OrderedJson(nullptr);
      out["about"] = first_line(about->get<std::string>());
      return out.dump();
    }
  }
  auto text = parsed.find("text");
  if (parsed.contains("cancelled") && text != parsed.end() && text->is_string()) {
    const std::string said = text->get<std::string>();
    constexpr std::string_view kDash = " — ";
    // Cuts at the first dash only, so "Stopped watching — CI — main" gives "CI — main" and a dash
    // inside `about` survives.
    const auto cut = said.find(kDash);
    OrderedJson out = OrderedJson::object();
    out["cancelled"] = true;
    out["about"] = first_line(cut == std::string::npos ? std::string_view(said)
                                                       : std::string_view(said).substr(cut + kDash.size()));
    return out.dump();
  }
  return std::nullopt;
}

}  // namespace qv::checkbacks
