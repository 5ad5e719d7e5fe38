#include "app/channels/outreach_tool.h"

#include <algorithm>

#include "app/channels/connections.h"
#include "app/channels/outreach.h"
#include "app/channels/outreach_send.h"
#include "app/channels/registries.h"
#include "app/core/clock.h"
#include "app/tools/family.h"
#include "app/tools/outreach.h"

namespace qv::outreach {
namespace {

struct Offered {
  bool contacts = false;  // an enabled connection a message can reach
  bool start = false;     // one of them can start a conversation
};

Offered offered(channels::ChannelsState& channels, std::string_view companion_id) {
  Offered out;
  auto connections = channels::list_channel_connections(channels);
  if (!connections) return out;
  for (const channels::ChannelConnection& c : *connections) {
    if (c.companion_id != companion_id || !c.enabled || !outreach_contact_channel(channels, c.provider)) continue;
    out.contacts = true;
    out.start = out.start || starts_conversations(channels, c.provider);
  }
  return out;
}

channels::ChannelsState* state_of(const std::function<channels::ChannelsState*()>& channels) {
  return channels ? channels() : nullptr;
}

tools::OutreachServices outreach_services(const OutreachTool& tool) {
  auto channels = tool.channels;
  tools::OutreachServices services;
  services.runtime = tool.runtime;
  services.mode = [channels](std::string_view companion_id) {
    auto* state = channels ? channels() : nullptr;
    return state == nullptr ? std::string("off") : outreach_settings(state->store, companion_id);
  };
  services.contacts = [channels, activity = tool.chat_activity](
                          std::string_view companion_id) -> Result<std::vector<tools::OutreachContact>> {
    auto* state = channels ? channels() : nullptr;
    if (state == nullptr) return fail("Channels are unavailable right now.");
    const std::vector<ChatActivity> threads = activity ? activity(companion_id) : std::vector<ChatActivity>{};
    return list_channel_contacts(*state, companion_id, state->services.unix_ms(), companion_provider(*state, companion_id),
                                 threads);
  };
  services.update_contact = run_update_contact;
  services.save_profile = [channels](std::string_view connection_id, std::string_view chat_key,
                                     const tools::ContactProfile& profile) -> Result<void> {
    auto* state = channels ? channels() : nullptr;
    if (state == nullptr) return fail("Channels are unavailable right now.");
    return save_contact_profile(state->store, connection_id, chat_key, profile);
  };
  services.ask_approval = tool.ask_approval;
  auto sending = [tool]() -> std::optional<OutreachSending> {
    auto* state = state_of(tool.channels);
    if (state == nullptr) return std::nullopt;
    return OutreachSending{state, tool.ask_approval, tool.append_message, tool.outside_seen};
  };
  services.message_contacts = [sending](const tools::ToolCallInput& call, std::vector<tools::OutreachContact> contacts,
                                        std::string mode) -> Task<tools::ToolResult> {
    auto s = sending();
    if (!s) co_return tools::error_result("Channels are unavailable right now.");
    co_return co_await run_message_contacts(std::move(*s), call, std::move(contacts), std::move(mode));
  };
  services.start_conversation = [sending](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    auto s = sending();
    if (!s) co_return tools::error_result("Channels are unavailable right now.");
    co_return co_await run_start_conversation(std::move(*s), call);
  };
  return services;
}

}  // namespace

std::unique_ptr<extension::ToolFamily> outreach_tool_family(OutreachTool services) {
  auto offer = [channels = services.channels](tools::ToolList& list, const extension::TurnOffer& turn,
                                              const extension::ToolFamily* family) {
    if (!turn.own_conversation()) return;
    for (const char* name : {"channel_contacts", "update_contact", "message_contacts", "start_conversation"})
      list.remove_named(name);
    auto* state = state_of(channels);
    if (state == nullptr) return;
    const Offered offer = offered(*state, turn.companion_id);
    if (!offer.contacts) return;
    // The contacts' names and notes were written by other people.
    extension::ToolTraits contacts;
    contacts.reads_outside = extension::OutsideRead::result;
    list.add(channel_contacts_definition(), contacts, family);
    list.add(update_contact_definition(), {}, family);
    list.add(message_contacts_definition(outreach_settings(state->store, turn.companion_id)), {}, family);
    if (offer.start) list.add(start_conversation_definition(), {}, family);
  };
  return tools::tool_family("outreach", extension::OfferPlace::outreach, std::move(offer),
                            tools::outreach_executor(outreach_services(services)));
}

}  // namespace qv::outreach
