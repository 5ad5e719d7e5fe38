#pragma once
// The task plans companions keep per conversation with `update_plan`. A plan lives in
// memory for the life of the process, in one of two maps: the live one while any item is
// open, the finished one once every item is done (or the list is empty).
//
// Thread safety: the store guards both maps with one lock, so a reader never finds a plan
// in both maps or in neither while a call moves it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/extension/tools.h"
#include <memory>

namespace qv::tools {

struct PlanItem {
  std::string content;
  std::string status;  // "pending", "in_progress" or "completed"
  bool operator==(const PlanItem&) const = default;
};

inline constexpr std::size_t kPlanMaxItems = 20;
inline constexpr std::size_t kPlanItemMaxChars = 200;

// "[{status}] {content}" per item, joined with newlines.
std::string plan_items_text(const std::vector<PlanItem>& items);

// The items of a call's `items` argument, or the refusal of the first check that fails.
Result<std::vector<PlanItem>> read_plan_items(const OrderedJson& arguments);

class PlanStore {
 public:
  // Replaces the conversation's plan; `items` passed `read_plan_items`.
  void put(const std::string& conversation_id, std::vector<PlanItem> items);
  // The live plan, when the conversation has one.
  std::optional<std::vector<PlanItem>> live(std::string_view conversation_id) const;
  // The live plan, else the finished one.
  std::optional<std::vector<PlanItem>> any(std::string_view conversation_id) const;

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, std::vector<PlanItem>, std::less<>> live_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<PlanItem>, std::less<>> finished_ GUARDED_BY(mutex_);
};

// {"ok": true, "plan": text} after storing, or the refusal text.
Result<OrderedJson> run_update_plan(PlanStore& plans, const std::string& conversation_id,
                                    const OrderedJson& arguments);

// The `update_plan` tool as a family, offered to every turn at the plan place; each call
// announces "plan-changed" for its conversation, whatever the plan tool answered.
std::unique_ptr<extension::ToolFamily> plan_tool_family(std::shared_ptr<PlanStore> plans);

}  // namespace qv::tools
