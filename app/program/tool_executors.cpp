#include "app/program/tool_executors.h"

#include "app/chat/chat.h"
#include "app/chat/system_text.h"
#include "app/core/log.h"
#include "app/program/memory_wiring.h"
#include "app/program/skills_wiring.h"
#include "app/shell/guide/guide.h"
#include "app/tools/tool_output_read.h"

namespace qv::program {

std::shared_ptr<tools::ToolsState> make_tools_state(std::shared_ptr<chat::Chat> chat,
                                                    const approvals::Pending* hook_approvals,
                                                    skills::SkillLibrary& skills) {
  auto state = std::make_shared<tools::ToolsState>();
  state->executors.hook_approvals = hook_approvals;
  state->definitions.guide = [] { return shell::guide::guide_tool_definition(); };
  auto guide = state->executors.add("quonvelli_guide", [](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    co_return tools::ToolResult{shell::guide::app_guide_topic(Json::parse(call.arguments.dump())).dump(), std::nullopt};
  });
  auto output = state->executors.add("tool_output_read", [chat](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    auto messages = chat::provider_messages_for_thread(*chat, call.context->thread_key);
    co_return tools::ToolResult{tools::run_tool_output_read(messages, call.arguments), std::nullopt};
  });
  (void)add_memory_tools(*state, chat);
  (void)guide;  // routes of a fresh registry are never taken yet
  (void)output;
  state->executors.log = [](std::string_view line) { append_app_log(line); };
  add_skill_tools(*state, chat, skills);
  return state;
}

}  // namespace qv::program
