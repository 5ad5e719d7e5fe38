#include "app/web_tools/module.h"

#include "app/extension/modules.h"
#include "app/settings/credentials.h"
#include "app/tools/dispatch.h"
#include "app/tools/tools.h"
#include "app/tools/web/web.h"
#include "app/web_tools/web_services.h"

namespace qv::web_tools {

namespace {

tools::ToolResult answer(const Result<std::string>& text) {
  if (!text) return tools::error_result(text.error().message);
  return tools::ToolResult{*text, std::nullopt};
}



class WebDefinitions : public tools::DefinitionSource {
 public:
  std::vector<tools::ToolOffer> offers() const override {
    std::vector<tools::ToolOffer> out;
    for (auto& definition : tools::web::web_tool_definitions()) out.push_back({std::move(definition), {}});
    return out;
  }
};

}  // namespace

void install(extension::Modules& m) {
  auto& tools_state = m.require<tools::ToolsState>();
  auto services = make_web_services(m.require<settings::Credentials>(), &m.state(), m.runtime());
  tools_state.definitions.web = std::make_shared<const WebDefinitions>();
  m.check(tools_state.executors.add("web_search", [services](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    auto text = co_await tools::web::run_web_search(*services, call.arguments, call.context->engine);
    co_return answer(text);
  }));
  m.check(tools_state.executors.add("web_fetch", [services](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    auto method = tools::parse_request_method(call.arguments);
    if (!method) co_return tools::error_result(method.error().message);
    auto text = co_await tools::web::fetch_public_page(*services, call.arguments, call.context->engine, *method);
    co_return answer(text);
  }));
  m.check(tools_state.executors.add(
      "web_fetch_authenticated", [services](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        auto method = tools::parse_request_method(call.arguments);
        if (!method) co_return tools::error_result(method.error().message);
        auto text = co_await tools::web::run_authenticated_request(*services, call.arguments, *method);
        co_return answer(text);
      }));
}

}  // namespace qv::web_tools
