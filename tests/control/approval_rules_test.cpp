// The approval_rules tool as the control module wires it: a stricter rule is saved at once in
// every turn, a channel message's turn as the person's own, whatever its thread is called.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/chat/chat.h"
#include "app/ipc/state.h"
#include "app/approvals/gate.h"
#include "app/control/module.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/settings/settings.h"
#include "app/tools/tools.h"
#include "tests/support/temp_dir.h"

namespace qv::control {
namespace {

// Installs the control module into a hand-built registry of shared state, then calls its
// approval_rules tool directly, with no model or window in between. Four turns pair two thread
// keys with both values of channel_turn, and each must add its Ask rule through the same code
// path. All four share one settings object, so the rules pile up, and the closing checks on cards
// and rule numbers cover the whole run.
TEST(ApprovalRulesWiring, AStricterRuleIsSavedAtOnceFromEveryTurnAChannelsToo) {
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  ASSERT_TRUE(state.manage(std::make_shared<approvals::Pending>()));
  ASSERT_TRUE(state.manage(std::make_shared<settings::Shared>()));
  ASSERT_TRUE(state.manage(std::make_shared<approvals::ApprovalCards>()));
  ASSERT_TRUE(state.manage(std::make_shared<chat::Chat>(std::nullopt)));
  auto tools = std::make_shared<tools::ToolsState>();
  ASSERT_TRUE(state.manage(tools));
  ipc::CommandRegistry commands;
  extension::TurnObservers observers;
  // The module gets the family registry that tools owns, so a family registered during install is
  // found through tools->families below.
  extension::Modules modules(state, commands, *tools->families, observers, nullptr);
  ASSERT_TRUE(modules.install("control", control::install));
  const extension::ToolFamily* family = tools->families->find("approval_rules");
  ASSERT_NE(family, nullptr);
  tools::ToolList offered;
  family->offer(offered, {});
  EXPECT_EQ(offered.names(), std::vector<std::string>{"approval_rules"});
  AsyncRuntime runtime(1, 1);

  // Each case has its own target: the settings are not reset between cases, so a repeated target
  // could match a rule left by an earlier one.
  const struct {
    const char* name;
    std::string thread_key;
    bool channel_turn;
    std::string target;
  } cases[] = {
      {"a channel message's turn", "quon:conversation", true, "git push"},
      {"a channel message's turn in a channel thread", "quon:custom:channel:conn-1:chat-1", true, "npm publish"},
      {"the person's turn in a thread named like a channel's", "quon:custom:channel:conn-1:chat-1", false, "gh pr"},
      {"the person's turn", "quon:conversation", false, "docker push"},
  };
  settings::Shared* shared = state.find<settings::Shared>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::TurnToolContext context;
    context.thread_key = c.thread_key;
    context.companion_id = "quon";
    context.channel_turn = c.channel_turn;
    tools::ToolCallInput call;
    call.name = "approval_rules";
    // A stricter rule asks no card: nothing but the turn's origin could stand in its way.
    call.arguments = OrderedJson{{"action", "add"}, {"effect", "ask"}, {"class", "terminal"}, {"target", c.target}};
    // The call holds only a pointer, so context must outlive the coroutine; the blocking get()
    // below ensures that, and rethrows anything the coroutine throws.
    call.context = &context;
    const tools::ToolResult result = asio::co_spawn(runtime.executor(), family->execute(call), asio::use_future).get();
    EXPECT_NE(result.text.find(R"({"ok":true,"action":"add","rule":)"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("The Ask rule is saved."), std::string::npos) << result.text;
    const auto rules = shared->settings().review_rules;
    // The companion is not among the arguments, so matching "quon" shows that it was taken from
    // the turn's context.
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const settings::ReviewRule& r) {
      return r.target == c.target && r.effect == settings::RuleEffect::ask && r.companion == "quon";
    }));
  }
  EXPECT_TRUE(state.find<approvals::ApprovalCards>()->list().empty()) << "no card was shown";

  // The tool numbers the rules it makes "rule-{ms}-{n}", n counting them from 1 in this run.
  std::vector<std::uint64_t> numbers;
  for (const auto& r : shared->settings().review_rules) {
    // The last dash is the one wanted: "rule-1700000000000-3" gives 3, while the first dash would
    // give the milliseconds.
    const auto dash = r.id.rfind('-');
    ASSERT_TRUE(r.id.starts_with("rule-") && dash != std::string::npos) << r.id;
    numbers.push_back(std::stoull(r.id.substr(dash + 1)));
  }
  // Stops here on a missing or extra rule, which also keeps front() off an empty vector.
  ASSERT_EQ(numbers.size(), std::size(cases));
  // The bound is loose because other tests in the same process may have made rules first; a
  // millisecond clock value would far exceed it.
  EXPECT_LE(numbers.front(), 100u) << "the count starts at 1, not at the clock";
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

}  // namespace
}  // namespace qv::control
