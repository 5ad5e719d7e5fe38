#include "app/program/skills_wiring.h"

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/skills/store.h"
#include "app/skills/workshop.h"
#include "app/tools/tools.h"

namespace qv::program {

void add_skill_tools(tools::ToolsState& state, std::shared_ptr<chat::Chat> chat) {
  state.definitions.skills = [](tools::ToolList& list, std::string_view companion_id) {
    skills::install_skill_tools(list, companion_id);
  };
  state.executors.skill_workshop = [chat](const tools::ToolCallInput& call) -> Task<Result<OrderedJson>> {
    const bool held = !call.run_id.empty() && chat->threads.outside_content_seen(call.run_id);
    co_return skills::skill_workshop_tool(call.context->companion_id, call.arguments, held, now_unix_ms());
  };
  auto read = state.executors.add("skill_read", [](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    auto answer = skills::skill_read_tool(skills::turn_skill_catalog(*call.context->tools), call.arguments);
    if (!answer) co_return tools::error_result(answer.error().message);
    const std::string id = call.arguments.value("id", std::string());
    if (auto recorded = skills::record_skill_read(id, call.context->companion_id, call.conversation_id, now_unix_ms());
        !recorded)
      append_app_log(fmt::format("skill usage: {}", recorded.error().message));
    co_return tools::ToolResult{dump_json(*answer), std::nullopt};
  });
  (void)read;  // a fresh registry has no route of that name
}

void wire_skill_references(chat::ChatCommandsState& chat_commands) {
  chat_commands.skill_references = [](std::string_view text, std::string_view companion_id) {
    return skills::skill_references_context(text, companion_id);
  };
}

}  // namespace qv::program
