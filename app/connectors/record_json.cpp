#include "app/connectors/record_json.h"

#include <set>
#include <string>
#include <vector>

#include "app/core/json_repeats.h"

namespace qv::connectors {

Result<OrderedJson> parse_record_json(std::string_view text, std::initializer_list<std::string_view> nested) {
  struct Open {
    bool checked = false;
    bool is_object = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Open> open;
  bool repeated = false;
  OrderedJson::parser_callback_t watch = [&](int, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    using E = OrderedJson::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Open frame;
        frame.is_object = event == E::object_start;
        if (frame.is_object) {
          if (open.empty()) {
            frame.checked = true;
          } else if (open.size() == 1 && open.back().is_object) {
            for (std::string_view name : nested)
              if (open.back().last_key == name) frame.checked = true;
          }
        }
        open.push_back(std::move(frame));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && open.back().is_object) {
          auto key = parsed.get<std::string>();
          if (open.back().checked && !open.back().keys.insert(key).second) repeated = true;
          open.back().last_key = std::move(key);
        }
        break;
      default: break;
    }
    return true;
  };
  auto value = parse_ordered_json(text, "record", watch);
  if (!value) return value;
  if (repeated) return fail("The record repeats a member.");
  return value;
}

bool read_text(const OrderedJson& object, const char* key, std::string& out, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace qv::connectors
