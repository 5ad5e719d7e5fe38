// The connector calls' module: the services it manages stand on the program's own pieces
// (the live settings above all), and the poll check waits for them.

#include <gtest/gtest.h>

#include <memory>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/approvals/ports.h"
#include "app/companions/store.h"
#include "app/connector_calls/module.h"
#include "app/connector_calls/web_request.h"
#include "app/extension/connectors.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"
#include "tests/support/gate_asker.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Well formed but not saved by any test here, so a check that gets as far as the store reports a
// missing connection and not a bad id.
constexpr const char* kUnsaved = "0123456789abcdef0123456789abcdef";

// Turns that never read outside content nor came from a channel.
class QuietOrigins final : public approvals::RunOrigins {
 public:
  bool outside_content_seen(std::string_view) const override { return false; }
  std::optional<std::string> channel_origin(std::string_view) const override { return std::nullopt; }
};

// `modules` is built from the four members above it and has to stay last.
struct Program {
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  extension::ToolFamilies families;
  extension::TurnObservers observers;
  extension::Modules modules{state, commands, families, observers, nullptr};
};

// The pieces are kept in local shared pointers so that their addresses can be compared with those
// the services hold.
TEST(ConnectorCallsModule, TheServicesStandOnTheProgramsLiveSettingsAndGate) {
  qv::test::TempAppDirs dirs;
  Program p;
  // Asked before anything is installed, and again with the same arguments at the end: only the
  // installation can account for the different answer.
  EXPECT_EQ(connector_calls::check_connector_poll(p.state, "quon", kUnsaved, "listIssues").error().message,
            "No connected app can be read here.");
  auto cards = std::make_shared<approvals::ApprovalCards>();
  auto pending = std::make_shared<approvals::Pending>();
  auto shared = std::make_shared<settings::Shared>();
  auto companions = std::make_shared<companions::CompanionsStore>();
  ASSERT_TRUE(p.state.manage(cards).ok());
  ASSERT_TRUE(p.state.manage(pending).ok());
  ASSERT_TRUE(p.state.manage(shared).ok());
  ASSERT_TRUE(p.state.manage(companions).ok());
  ASSERT_TRUE(p.state.manage(std::make_shared<settings::Credentials>()).ok());
  // The settings must be managed by now, but the gate need not be: install() leaves that need open
  // until resolve_needs().
  auto installed = p.modules.install("connector_calls", connector_calls::install);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // The program's gate, which the control module serves once it installs.
  auto origins = std::make_shared<QuietOrigins>();
  approvals::GateServices gate;
  gate.cards = cards.get();
  gate.pending = pending.get();
  gate.shared = shared.get();
  gate.origins = origins.get();
  auto asker = std::make_shared<qv::test::GateAsker>(gate);
  // Registered under the interface type. The explicit template argument matters, as a lookup by
  // ApprovalAsker has to find it and deduction would give GateAsker.
  ASSERT_TRUE(p.state.manage<approvals::ApprovalAsker>(asker).ok());
  ASSERT_TRUE(p.modules.resolve_needs().ok());

  const auto* services = p.state.find<connector_calls::ConnectorCallServices>();
  ASSERT_NE(services, nullptr);
  // Identity is compared, not content: a copy of the settings would look equal here and then miss
  // later changes.
  EXPECT_EQ(services->shared, shared.get());
  EXPECT_EQ(services->companions, companions.get());
  EXPECT_EQ(services->gate, asker.get());
  EXPECT_NE(p.state.find<extension::ConnectorSource>(), nullptr);
  EXPECT_NE(p.commands.find("mcp_app_call_tool"), nullptr);
  // Now the check reaches the connections' store.
  EXPECT_EQ(connector_calls::check_connector_poll(p.state, "quon", kUnsaved, "listIssues").error().message,
            "This connection no longer exists.");
}

// The companions' store and the credentials are absent as well, yet the message names the live
// settings.
TEST(ConnectorCallsModule, AProgramWithoutTheLiveSettingsIsRefusedWithThePieceNamed) {
  Program p;
  ASSERT_TRUE(p.state.manage(std::make_shared<approvals::ApprovalCards>()).ok());
  ASSERT_TRUE(p.state.manage(std::make_shared<approvals::Pending>()).ok());
  auto installed = p.modules.install("connector_calls", connector_calls::install);
  // Stops here on success, because error() below needs a failed result.
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message,
            "the connector_calls module needs qv::settings::Shared, which no earlier module manages");
  // A refused install leaves no half-built services behind for others to find.
  EXPECT_EQ(p.state.find<connector_calls::ConnectorCallServices>(), nullptr);
}

// The connector calls ask only through the program's gate: a program whose turns serve no
// gate does not start, rather than refusing every connector card.
TEST(ConnectorCallsModule, AProgramWithoutTheGateIsRefusedWithThePieceNamed) {
  qv::test::TempAppDirs dirs;
  Program p;
  ASSERT_TRUE(p.state.manage(std::make_shared<settings::Shared>()).ok());
  ASSERT_TRUE(p.state.manage(std::make_shared<companions::CompanionsStore>()).ok());
  ASSERT_TRUE(p.state.manage(std::make_shared<settings::Credentials>()).ok());
  // Installing succeeds without a gate, since a later module may still bring one. Only
  // resolve_needs(), called once all modules are in, can tell that it is missing; hence "no module
  // manages" here, against "no earlier module manages" in the test above.
  ASSERT_TRUE(p.modules.install("connector_calls", connector_calls::install).ok());
  auto resolved = p.modules.resolve_needs();
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message,
            "the connector_calls module needs qv::approvals::ApprovalAsker, which no module manages");
}

}  // namespace
}  // namespace qv
