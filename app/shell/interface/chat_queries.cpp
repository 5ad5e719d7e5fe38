#include "app/shell/interface/chat_queries.h"

#include "app/chat/conversations.h"
#include "app/platform/displays.h"

namespace qv::shell::interface {

void use_chat_store(InterfaceState& state, std::shared_ptr<chat::Chat> chat) {
  state.conversation_list = [chat](std::string_view thread_key) -> Result<std::vector<SessionEntry>> {
    auto listing = chat::conversation_list(*chat, thread_key);
    if (!listing) return std::move(listing).error();
    std::vector<SessionEntry> out;
    for (const auto& s : listing->sessions) out.push_back({s.id, s.title, s.preview, s.updated_at});
    return out;
  };
  state.memory_fact_lines = [chat](std::string_view companion_id,
                                   std::string_view query) -> Result<std::vector<std::string>> {
    return chat->store.fact_lines(companion_id, query);
  };
}

Result<void> manage_interface_state(ipc::StateRegistry& registry) {
  auto state = std::make_shared<InterfaceState>();
  state->displays = platform::open_x11_display_source();
  if (auto* chat = registry.find<chat::Chat>()) use_chat_store(*state, std::shared_ptr<chat::Chat>(chat, [](chat::Chat*) {}));
  return registry.manage(std::move(state));
}

}  // namespace qv::shell::interface
