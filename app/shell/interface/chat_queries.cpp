/*
 * Adapts the chat store to the ChatListings interface, so the UI queries depend on that interface
 * and not on the store. At start-up the state is built once: the X11 display source is opened, the
 * listings are attached if a Chat is found in the registry, and the state is handed over. A Chat
 * managed after that is not picked up here, so it has to be registered first.
 */
#include "app/shell/interface/chat_queries.h"

#include "app/chat/conversations.h"
#include "app/platform/displays.h"

namespace qv::shell::interface {

namespace {

class ChatStoreListings : public ChatListings {
 public:
  explicit ChatStoreListings(std::shared_ptr<chat::Chat> chat) : chat_(std::move(chat)) {}
  Result<std::vector<SessionEntry>> conversation_list(std::string_view thread_key) const override {
    auto listing = chat::conversation_list(*chat_, thread_key);
    if (!listing) return std::move(listing).error();
    std::vector<SessionEntry> out;
    for (const auto& s : listing->sessions) out.push_back({s.id, s.title, s.preview, s.updated_at});
    return out;
  }
  Result<std::vector<std::string>> memory_fact_lines(std::string_view companion_id,
                                                     std::string_view query) const override {
    return chat_->store.fact_lines(companion_id, query);
  }

 private:
  std::shared_ptr<chat::Chat> chat_;
};

}  // namespace

void use_chat_store(InterfaceState& state, std::shared_ptr<chat::Chat> chat) {
  state.chat = std::make_shared<ChatStoreListings>(std::move(chat));
}

Result<void> manage_interface_state(ipc::StateRegistry& registry) {
  auto state = std::make_shared<InterfaceState>();
  state->displays = platform::open_x11_display_source();
  // The registry owns the Chat, so this shared_ptr has a deleter that does nothing; the default
  // one would delete the object a second time.
  if (auto* chat = registry.find<chat::Chat>()) use_chat_store(*state, std::shared_ptr<chat::Chat>(chat, [](chat::Chat*) {}));
  return registry.manage(std::move(state));
}

}  // namespace qv::shell::interface
