#include "app/tools/plans.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::tools {

std::string plan_items_text(const std::vector<PlanItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}] {}", item.status, item.content);
  }
  return out;
}

Result<std::vector<PlanItem>> read_plan_items(const OrderedJson& arguments) {
  const OrderedJson* items = nullptr;
  if (arguments.is_object())
    if (auto it = arguments.find("items"); it != arguments.end() && it->is_array()) items = &*it;
  if (items == nullptr) return fail("Provide the complete list as items: [{content, status}].");
  if (items->size() > kPlanMaxItems) return fail(fmt::format("A plan holds at most {} steps.", kPlanMaxItems));
  std::vector<PlanItem> out;
  for (const auto& raw : *items) {
    PlanItem item;
    if (raw.is_object()) {
      if (auto c = raw.find("content"); c != raw.end() && c->is_string()) item.content = trim(c->get<std::string>());
      if (auto s = raw.find("status"); s != raw.end() && s->is_string()) item.status = s->get<std::string>();
    }
    if (item.content.empty()) return fail("Every plan item needs non-empty content.");
    if (utf8_length(item.content) > kPlanItemMaxChars)
      return fail(fmt::format("Plan items are capped at {} characters.", kPlanItemMaxChars));
    if (item.status != "pending" && item.status != "in_progress" && item.status != "completed")
      return fail("Status must be pending, in_progress or completed.");
    out.push_back(std::move(item));
  }
  if (std::count_if(out.begin(), out.end(), [](const PlanItem& i) { return i.status == "in_progress"; }) > 1)
    return fail("Keep exactly one plan item in_progress at a time.");
  return out;
}

void PlanStore::put(const std::string& conversation_id, std::vector<PlanItem> items) {
  const bool done =
      std::all_of(items.begin(), items.end(), [](const PlanItem& i) { return i.status == "completed"; });
  // Both maps change under the one lock, so no reader sees the plan twice or not at all.
  qv::MutexLock lock(mutex_);
  if (done) {
    live_.erase(conversation_id);
    finished_[conversation_id] = std::move(items);
  } else {
    finished_.erase(conversation_id);
    live_[conversation_id] = std::move(items);
  }
}

std::optional<std::vector<PlanItem>> PlanStore::live(std::string_view conversation_id) const {
  qv::MutexLock lock(mutex_);
  if (auto it = live_.find(conversation_id); it != live_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::vector<PlanItem>> PlanStore::any(std::string_view conversation_id) const {
  qv::MutexLock lock(mutex_);
  if (auto it = live_.find(conversation_id); it != live_.end()) return it->second;
  if (auto it = finished_.find(conversation_id); it != finished_.end()) return it->second;
  return std::nullopt;
}

Result<OrderedJson> run_update_plan(PlanStore& plans, const std::string& conversation_id,
                                    const OrderedJson& arguments) {
  auto items = read_plan_items(arguments);
  if (!items) return std::move(items).error();
  std::string text = plan_items_text(*items);
  plans.put(conversation_id, std::move(*items));
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["plan"] = std::move(text);
  return out;
}

}  // namespace qv::tools
