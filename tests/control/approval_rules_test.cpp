// The approval_rules tool as the control module wires it: a turn that answers a messaging-channel
// message may not change the rules, whatever its thread is called; any other turn may.
#include <gtest/gtest.h>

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

constexpr std::string_view kRefused =
    "Approval rules cannot be changed from a channel conversation. Ask the person to change them in Quonvelli.";

TEST(ApprovalRulesWiring, AChannelMessagesTurnMayNotChangeTheRulesWhateverItsThreadIsCalled) {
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
  extension::Modules modules(state, commands, *tools->families, observers, nullptr);
  ASSERT_TRUE(modules.install("control", control::install));
  const extension::ToolFamily* family = tools->families->find("approval_rules");
  ASSERT_NE(family, nullptr);
  tools::ToolList offered;
  family->offer(offered, {});
  EXPECT_EQ(offered.names(), std::vector<std::string>{"approval_rules"});
  AsyncRuntime runtime(1, 1);

  const struct {
    const char* name;
    std::string thread_key;
    bool channel_turn;
    bool refused;
  } cases[] = {
      {"a channel message's turn", "quon:conversation", true, true},
      {"a channel message's turn in a channel thread", "quon:custom:channel:conn-1:chat-1", true, true},
      {"the person's turn in a thread named like a channel's", "quon:custom:channel:conn-1:chat-1", false, false},
      {"the person's turn", "quon:conversation", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::TurnToolContext context;
    context.thread_key = c.thread_key;
    context.companion_id = "quon";
    context.channel_turn = c.channel_turn;
    tools::ToolCallInput call;
    call.name = "approval_rules";
    // A stricter rule is saved without a card, so only the turn's origin can refuse it.
    call.arguments = OrderedJson{{"action", "add"}, {"effect", "ask"}, {"class", "terminal"}, {"target", "git push"}};
    call.context = &context;
    const tools::ToolResult result = asio::co_spawn(runtime.executor(), family->execute(call), asio::use_future).get();
    if (c.refused) {
      EXPECT_EQ(result.text, OrderedJson({{"error", kRefused}}).dump());
    } else {
      EXPECT_EQ(result.text.find("error"), std::string::npos) << result.text;
    }
  }
}

}  // namespace
}  // namespace qv::control
