/*
 * Connects the coding tools to the running program: it offers their definitions, shares the
 * conversations' working folders as tool paths and registers the executor named "coding". All of
 * this hangs on one state object and one set of services built here.
 */
#include "app/coding_tools/module.h"

#include <memory>

#include "app/approvals/turn_notes.h"
#include "app/coding_tools/executor.h"
#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/tools/tools.h"

namespace qv::coding_tools {
namespace {

class CodingDefinitions : public tools::DefinitionSource {
 public:
  std::vector<tools::ToolOffer> offers() const override { return coding_tool_offers(); }
};

}  // namespace

void install(extension::Modules& m) {
  auto& tools_state = m.require<tools::ToolsState>();
  // Never destroyed: a read left waiting on a hung file after its turn went on may still use it.
  auto& state = *new CodingState(local_app_dir() / "scratch");
  // The executor's lambda holds its own share of this pointer, so the services outlive this
  // function and stay valid while calls run.
  auto services = std::make_shared<CodingServices>();
  services->state = &state;
  services->runtime = m.runtime();
  services->approvals = &tools_state.approvals;
  services->processes = &coding::coding_processes();
  m.need(services->notes);
  tools_state.definitions.coding = std::make_shared<const CodingDefinitions>();
  m.manage<tools::ToolPaths>(std::make_shared<WorkingFolderPaths>(state.folders));
  m.check(tools_state.executors.add("coding", [services](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    tools::ToolResult result = co_await run_coding_tool(*services, call);
    co_return result;
  }));
}

}  // namespace qv::coding_tools
