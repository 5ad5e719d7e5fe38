#include "app/decision/turn_advice.h"

#include "app/async/stop_signal.h"
#include "app/decision/features.h"

namespace qv::decision {
namespace {

class TurnAdvice final : public extension::TurnObserver {
 public:
  TurnAdvice(const DecisionEngine& engine, const companions::CompanionsStore* store, AdviceSkills skills)
      : engine_(engine), store_(store), skills_(std::move(skills)) {}

  std::string_view name() const override { return "decision advice"; }

  extension::CompanionPlace place() const override { return extension::CompanionPlace::advice; }

  // Advice goes out to the decision model with the message, so never for a private turn,
  // nor for one the person did not start, nor for a message that came with an attachment.
  // The chat path's turns have it last in the companion's part; other turns after their tools.
  Task<std::string> context_block(const extension::TurnStart& turn) const override {
    if (store_ == nullptr || turn.private_turn || turn.goal_internal || turn.background || turn.attachment ||
        turn.channel || turn.companion_part)
      co_return std::string();
    co_return co_await advice(turn);
  }

  // A channel turn has it with its memory. A conversation turn has it unless it is about the
  // meetings or the person stopped it while its part was gathered.
  Task<Result<extension::ContextBlock>> companion_block(const extension::TurnStart& turn) const override {
    if (store_ == nullptr || turn.private_turn) co_return extension::ContextBlock{};
    if (turn.channel ? !turn.channel_memory
                     : turn.goal_internal || turn.attachment || turn.meetings_request ||
                           (turn.stop != nullptr && turn.stop->requested()))
      co_return extension::ContextBlock{};
    // Awaited on its own line: g++ 12 copies a result awaited inside a braced initializer bitwise.
    std::string block = co_await advice(turn);
    co_return extension::ContextBlock{std::move(block), std::nullopt};
  }

  Task<void> before_round(const extension::RoundStart& round, std::vector<std::string>& reminders) const override {
    if (round.index == 0 || round.index % 3 != 0 || round.index > 6) co_return;
    OrderedJson recent = OrderedJson::array();
    for (auto it = round.recent_tools.rbegin(); it != round.recent_tools.rend() && recent.size() < 8; ++it)
      recent.push_back(*it);
    OrderedJson state = OrderedJson::object();
    state["round"] = round.index;
    state["recentToolNames"] = std::move(recent);
    auto advice = co_await continuation_advice(engine_, std::move(state), round.decisions);
    if (advice == std::optional<std::string>("ask"))
      reminders.emplace_back(kAskAdvice);
    else if (advice == std::optional<std::string>("review"))
      reminders.emplace_back(kReviewAdvice);
  }

 private:
  Task<std::string> advice(const extension::TurnStart& turn) const {
    co_return co_await decision_advice_context(engine_, *store_, std::string(turn.text), std::string(turn.companion_id),
                                               skills_, turn.decisions);
  }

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
