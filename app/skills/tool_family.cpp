#include "app/skills/tool_family.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/skills/store.h"
#include "app/skills/workshop.h"
#include "app/tools/dispatch.h"

namespace qv::skills {
namespace {

void emit(const tools::ToolCallInput& call, std::string_view event, const OrderedJson& payload) {
  if (call.context->events != nullptr) call.context->events->emit_all(event, payload);
}

bool creates(const OrderedJson& arguments) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find("action");
  return it != arguments.end() && it->is_string() && it->get_ref<const std::string&>() == "create";
}

class SkillFamily final : public extension::ToolFamily {
 public:
  SkillFamily(SkillLibrary& library, std::shared_ptr<chat::Chat> chat, AsyncRuntime* runtime)
      : library_(library), chat_(std::move(chat)), runtime_(runtime) {}

  std::string_view name() const override { return "skills"; }
  extension::OfferPlace place() const override { return extension::OfferPlace::skills; }

  void offer(tools::ToolList& list, const extension::TurnOffer& turn) const override {
    install_skill_tools(library_, list, turn.companion_id, this);
  }

  // Both read and write the skills store.
  Task<tools::ToolResult> execute(const tools::ToolCallInput& call) const override {
    auto run = [this, &call] { return call.name == "skill_read" ? read(call) : workshop(call); };
    tools::ToolResult result = co_await run_blocking_on(runtime_, std::move(run));
    co_return result;
  }

 private:
  tools::ToolResult read(const tools::ToolCallInput& call) const {
    auto answer = skill_read_tool(library_, turn_skill_catalog(*call.context->tools), call.arguments);
    if (!answer) return tools::error_result(answer.error().message);
    const std::string id = call.arguments.value("id", std::string());
    if (auto recorded = record_skill_read(library_, id, call.context->companion_id, call.conversation_id, now_unix_ms());
        !recorded)
      append_app_log(fmt::format("skill usage: {}", recorded.error().message));
    return tools::ToolResult{dump_json(*answer), std::nullopt};
  }

  tools::ToolResult workshop(const tools::ToolCallInput& call) const {
    const bool held = !call.run_id.empty() && chat_->threads.outside_content_seen(call.run_id);
    auto answer = skill_workshop_tool(library_, call.context->companion_id, call.arguments, held, now_unix_ms());
    if (!answer) return tools::error_result(answer.error().message);
    announce_workshop_answer(call, *answer);
    return tools::ToolResult{answer->dump(), std::nullopt};
  }

  SkillLibrary& library_;
  std::shared_ptr<chat::Chat> chat_;
  AsyncRuntime* runtime_;  // null: in place
};

}  // namespace

void announce_workshop_answer(const tools::ToolCallInput& call, const OrderedJson& value) {
  std::optional<std::string> created;
  if (value.is_object())
    if (auto c = value.find("created"); c != value.end() && c->is_object())
      if (auto n = c->find("name"); n != c->end() && n->is_string()) created = n->get<std::string>();
  if (auto name = tools::skill_name_from_result(created, value); name && !name->empty()) {
    emit(call, "skills-changed", OrderedJson());
    const bool create = creates(call.arguments);
    OrderedJson payload = OrderedJson::object();
    payload["companionId"] = call.context->companion_id;
    payload["created"] = create ? OrderedJson::array({*name}) : OrderedJson::array();
    payload["updated"] = create ? OrderedJson::array() : OrderedJson::array({*name});
    emit(call, "skills-learned", payload);
  }
  if (value.is_object() && value.contains("deleted")) emit(call, "skills-changed", OrderedJson());
}

std::unique_ptr<extension::ToolFamily> skill_tool_family(SkillLibrary& library, std::shared_ptr<chat::Chat> chat,
                                                        AsyncRuntime* runtime) {
  return std::make_unique<SkillFamily>(library, std::move(chat), runtime);
}

}  // namespace qv::skills
