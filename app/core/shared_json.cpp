/*
 * Puts JSON values behind reference-counted pointers and turns arrays into lists of them and back,
 * moving on the way in and copying on the way out.
 */
#include "app/core/shared_json.h"

namespace qv {

namespace {

// Made on first use and then kept, so later null values only take a reference.
const std::shared_ptr<const OrderedJson>& shared_null() {
  static const std::shared_ptr<const OrderedJson> kept = std::make_shared<const OrderedJson>();
  return kept;
}

}  // namespace

SharedJson::SharedJson() : value_(shared_null()) {}

SharedJson::SharedJson(OrderedJson value) : value_(std::make_shared<const OrderedJson>(std::move(value))) {}

SharedJsonList SharedJsonList::of_array(OrderedJson array) {
  SharedJsonList out;
  if (!array.is_array()) return out;
  out.items_.reserve(array.size());
  // Moves each element out, which is allowed because `array` was taken by value.
  for (auto& item : array) out.items_.emplace_back(std::move(item));
  return out;
}

bool SharedJsonList::same(const SharedJsonList& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].same(other.items_[i])) return false;
  return true;
}

OrderedJson SharedJsonList::to_json() const {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items_) out.push_back(*item);
  return out;
}

}  // namespace qv
