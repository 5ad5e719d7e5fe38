#include "app/decision/turn_advice.h"

#include "app/decision/features.h"

namespace qv::decision {
namespace {

class TurnAdvice final : public extension::TurnObserver {
 public:
  TurnAdvice(const DecisionEngine& engine, const companions::CompanionsStore* store, AdviceSkills skills)
      : engine_(engine), store_(store), skills_(std::move(skills)) {}

  std::string_view name() const override { return "decision advice"; }

  // Advice goes out to the decision model with the message, so never for a private turn,
  // nor for one the person did not start.
  Task<std::string> context_block(const extension::TurnStart& turn) const override {
    if (store_ == nullptr || turn.private_turn || turn.goal_internal || turn.background) co_return std::string();
    co_return co_await decision_advice_context(engine_, *store_, std::string(turn.text), std::string(turn.companion_id),
                                               skills_, turn.decisions);
  }

  Task<void> before_round(const extension::RoundStart& round, std::vector<std::string>& reminders) const override {
    if (round.index == 0 || round.index % 3 != 0 || round.index > 6) co_return;
    OrderedJson recent = OrderedJson::array();
    for (auto it = round.recent_tools.rbegin(); it != round.recent_tools.rend() && recent.size() < 8; ++it)
      recent.push_back(*it);
    OrderedJson state = OrderedJson::object();
    state["recentToolNames"] = std::move(recent);
    state["round"] = round.index;
    auto advice = co_await continuation_advice(engine_, std::move(state), round.decisions);
    if (advice == std::optional<std::string>("ask"))
      reminders.emplace_back(kAskAdvice);
    else if (advice == std::optional<std::string>("review"))
      reminders.emplace_back(kReviewAdvice);
  }

 private:
  const DecisionEngine& engine_;
  const companions::CompanionsStore* store_;
  AdviceSkills skills_;
};

}  // namespace

std::unique_ptr<extension::TurnObserver> turn_advice_observer(const DecisionEngine& engine,
                                                              const companions::CompanionsStore* store,
                                                              AdviceSkills skills) {
  return std::make_unique<TurnAdvice>(engine, store, std::move(skills));
}

}  // namespace qv::decision
