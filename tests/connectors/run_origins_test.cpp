// Connector and 1Password approvals through the gate the program builds (the connector calls'
// module with the control module serving the turns' origins): a turn that read outside content
// arms the guard, a channel turn's card says where it was asked from, and the card reaches the
// asking turn's events, as a tool's does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/approvals/turn_notes.h"
#include "app/chat/chat.h"
#include "app/connector_calls/module.h"
#include "app/connectors/onepassword.h"
#include "app/control/module.h"
#include "app/core/clock.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/settings/credentials.h"
#include "app/tools/tools.h"
#include "tests/connectors/fake_op.h"
#include "tests/connectors/local_api_rig.h"
#include "tests/support/raw_http_server.h"

namespace qv::connectors {
namespace {

const char* const kTracker = R"({
  "openapi": "3.0.3",
  "info": {"title": "Tracker", "version": "1"},
  "paths": {"/issues": {"get": {"operationId": "listIssues", "responses": {"200": {"description": "ok"}}}}}
})";

constexpr std::string_view kGuardReason =
    "This turn read content from outside (the web or a connected app). Anything that sends, publishes or pays waits "
    "for you.";
constexpr std::string_view kOrigin = "Asked from Front desk by a guest.";

template <class T>
std::shared_ptr<T> borrowed(T& kept) {
  return std::shared_ptr<T>(&kept, [](T*) {});
}

// The two modules installed on the rig's own cards, settings and companions; the rig's calls
// then ask through the gate the connector calls' module made.
struct OriginsProgram {
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  extension::TurnObservers observers;
  std::shared_ptr<tools::ToolsState> tools = std::make_shared<tools::ToolsState>();
  std::shared_ptr<chat::Chat> chat = std::make_shared<chat::Chat>(std::nullopt);
  extension::Modules modules{state, commands, *tools->families, observers, nullptr};

  explicit OriginsProgram(test::LocalApiRig& rig) {
    EXPECT_TRUE(state.manage(borrowed(rig.cards)).ok());
    EXPECT_TRUE(state.manage(borrowed(rig.pending)).ok());
    EXPECT_TRUE(state.manage(borrowed(rig.shared)).ok());
    EXPECT_TRUE(state.manage(borrowed(rig.companions)).ok());
    EXPECT_TRUE(state.manage(std::make_shared<settings::Credentials>(rig.store)).ok());
    EXPECT_TRUE(state.manage(chat).ok());
    EXPECT_TRUE(state.manage(tools).ok());
    auto installed = modules.install({{"connector_calls", connector_calls::install}, {"control", control::install}});
    EXPECT_TRUE(installed.ok()) << installed.error().message;
    const auto* calls = state.find<connector_calls::ConnectorCallServices>();
    EXPECT_NE(calls, nullptr);
    if (calls != nullptr) rig.services.gate = calls->gate;
  }
};

TEST(ConnectorApprovalOrigins, TheTurnsOutsideContentAndChannelReachEveryConnectorCard) {
  qv::test::RawHttpServer server{[](const qv::test::RawRequest&) { return qv::test::RawReply::text(200, "[]"); }};
  struct Case {
    std::string why;
    bool onepassword;
    bool read_outside;
    bool from_channel;
    bool guard;
    std::string detail;  // what the card's detail begins with
  };
  const std::vector<Case> cases = {
      {"an allowed connector read after outside content waits under the guard", false, true, false, true,
       "Local API · listIssues"},
      {"a channel turn's connector card", false, true, true, true, fmt::format("{}\n\nLocal API · listIssues", kOrigin)},
      {"a channel turn's 1Password card", true, false, true, false,
       fmt::format("{}\n\nRead 1Password vault metadata · listVaults", kOrigin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<test::FakeOp> op;
    std::unique_ptr<test::LocalApiRig> rig;
    if (c.onepassword) {
      rig = std::make_unique<test::LocalApiRig>("openapi", std::string(kOnePasswordEndpoint),
                                                onepassword_api_document(), std::vector<std::string>{});
      rig->connection.auth = "bearer";
      ASSERT_TRUE(write_connection_row(rig->connection).ok());
      rig->store->put("connector-" + rig->connection.id, std::string(test::kToken));
      op.emplace();
    } else {
      rig = std::make_unique<test::LocalApiRig>("openapi", fmt::format("http://127.0.0.1:{}", server.port()),
                                                OrderedJson::parse(kTracker), std::vector<std::string>{"listIssues"});
    }
    OriginsProgram program(*rig);
    // The rig's calls run as run "r" of conversation "c".
    if (c.read_outside) program.chat->threads.mark_outside_content("r", now_unix_ms());
    if (c.from_channel) program.state.find<approvals::TurnApprovalNotes>()->put("c", std::string(kOrigin));

    auto call = rig->start(rig->tool(c.onepassword ? "listVaults" : "listIssues"), OrderedJson::object());
    const std::string id = rig->wait_for_card();
    ASSERT_FALSE(id.empty()) << "no card; the call answered " << [&] {
      auto early = call.get();
      return early ? *early : early.error().message;
    }();
    const OrderedJson card = rig->cards.list().back();
    EXPECT_EQ(card["guard"], c.guard);
    if (c.guard) {
      EXPECT_EQ(card["reason"], kGuardReason);
    }
    EXPECT_TRUE(card["detail"].get<std::string>().starts_with(c.detail)) << card["detail"];
    // The card also reaches the events of the turn that asked, as a tool's card does.
    {
      std::lock_guard lock(rig->sink.mu);
      const auto shown = std::find_if(rig->sink.events.begin(), rig->sink.events.end(), [&](const auto& e) {
        return e.first == "approval-card" && e.second.value("requestId", "") == id;
      });
      EXPECT_NE(shown, rig->sink.events.end()) << "no approval-card event for " << id;
    }
    ASSERT_TRUE(rig->answer(id, "deny"));
    EXPECT_FALSE(call.get());
  }
}

}  // namespace
}  // namespace qv::connectors
