/*
 * Supplies the do-nothing defaults of an observer's hooks and the chain that calls the installed
 * observers in turn. Asynchronous hooks are awaited one at a time, so a slow observer delays those
 * after it. Only the companion blocks are ordered by place and can end early; the other hooks
 * reach every observer in install order.
 */
#include "app/extension/turn_observer.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::extension {

CompanionPlace TurnObserver::place() const { return CompanionPlace::memory; }

Task<Result<ContextBlock>> TurnObserver::companion_block(const TurnStart&) const { co_return ContextBlock{}; }

Task<std::string> TurnObserver::context_block(const TurnStart&) const { co_return std::string(); }

Task<void> TurnObserver::before_round(const RoundStart&, std::vector<std::string>&) const { co_return; }

void TurnObserver::on_tool_result(const ToolResultSeen&) const {}

Task<void> TurnObserver::on_reply(const ReplyEnd&) const { co_return; }

Result<void> TurnObservers::add(std::unique_ptr<TurnObserver> observer) {
  if (!observer) return fail("A turn observer was installed empty.");
  for (const auto& installed : observers_)
    if (installed->name() == observer->name())
      return fail(fmt::format("The turn observer {} is installed twice.", observer->name()));
  observers_.push_back(std::move(observer));
  return {};
}

std::vector<std::string_view> TurnObservers::names() const {
  std::vector<std::string_view> out;
  for (const auto& observer : observers_) out.push_back(observer->name());
  return out;
}

Task<Result<ContextBlock>> TurnObservers::companion_blocks(const TurnStart& turn, CompanionPlace first,
                                                           CompanionPlace last) const {
  std::vector<const TurnObserver*> placed;
  // Both ends of the range count, so passing the same place twice gathers just that place.
  for (const auto& observer : observers_)
    if (observer->place() >= first && observer->place() <= last) placed.push_back(observer.get());
  // The sort must be stable to keep install order within a place: memory A, goal B, memory C
  // becomes B, A, C.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const TurnObserver* a, const TurnObserver* b) { return a->place() < b->place(); });
  ContextBlock part;
  for (const TurnObserver* observer : placed) {
    Result<ContextBlock> block = co_await observer->companion_block(turn);
    // The failing or answering block is returned itself, so the text and kept material joined so
    // far are dropped and later observers are not asked.
    if (!block || block->answer) co_return block;
    part.text += block->text;
    part.kept += block->kept;
  }
  co_return part;
}

Task<std::string> TurnObservers::context_blocks(const TurnStart& turn) const {
  std::string blocks;
  for (const auto& observer : observers_) blocks += co_await observer->context_block(turn);
  co_return blocks;
}

// All observers append to the same list, so a later one also sees the reminders added before it.
Task<void> TurnObservers::before_round(const RoundStart& round, std::vector<std::string>& reminders) const {
  for (const auto& observer : observers_) co_await observer->before_round(round, reminders);
}

void TurnObservers::on_tool_result(const ToolResultSeen& result) const {
  for (const auto& observer : observers_) observer->on_tool_result(result);
}

Task<void> TurnObservers::on_reply(const ReplyEnd& reply) const {
  for (const auto& observer : observers_) co_await observer->on_reply(reply);
}

}  // namespace qv::extension
