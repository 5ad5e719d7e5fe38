#include "app/channels/outreach_tool.h"

#include <algorithm>

#include "app/channels/connections.h"
#include "app/channels/outreach.h"
#include "app/channels/registries.h"
#include "app/core/clock.h"
#include "app/tools/family.h"
#include "app/tools/outreach.h"

namespace qv::outreach {
namespace {

bool reachable(channels::ChannelsState& channels, std::string_view companion_id) {
  auto connections = channels::list_channel_connections(channels);
  if (!connections) return false;
  return std::any_of(connections->begin(), connections->end(), [&](const channels::ChannelConnection& c) {
    return c.companion_id == companion_id && c.enabled && is_channel_provider(c.provider) && c.provider != "ntfy" &&
           c.provider != "home-assistant";
  });
}

tools::OutreachServices outreach_services(const OutreachTool& tool) {
  auto channels = tool.channels;
  tools::OutreachServices services;
  services.mode = [channels](std::string_view companion_id) {
    auto* state = channels ? channels() : nullptr;
    return state == nullptr ? std::string("off") : outreach_settings(state->store, companion_id);
  };
  services.contacts = [channels](std::string_view companion_id) -> Result<std::vector<tools::OutreachContact>> {
    auto* state = channels ? channels() : nullptr;
    if (state == nullptr) return fail("Channels are unavailable right now.");
    return list_channel_contacts(*state, companion_id, static_cast<std::int64_t>(now_unix_ms()));
  };
  services.update_contact = run_update_contact;
  services.save_profile = [channels](std::string_view connection_id, std::string_view chat_key,
                                     const tools::ContactProfile& profile) -> Result<void> {
    auto* state = channels ? channels() : nullptr;
    if (state == nullptr) return fail("Channels are unavailable right now.");
    return save_contact_profile(state->store, connection_id, chat_key, profile);
  };
  services.ask_approval = tool.ask_approval;
  return services;
}

}  // namespace

std::unique_ptr<extension::ToolFamily> outreach_tool_family(OutreachTool services) {
  auto offer = [channels = services.channels](tools::ToolList& list, const extension::TurnOffer& turn,
                                              const extension::ToolFamily* family) {
    if (!turn.own_conversation()) return;
    list.remove_named("channel_contacts");
    list.remove_named("update_contact");
    auto* state = channels ? channels() : nullptr;
    if (state == nullptr || !reachable(*state, turn.companion_id)) return;
    // The contacts' names and notes were written by other people.
    extension::ToolTraits contacts;
    contacts.reads_outside = extension::OutsideRead::result;
    list.add(channel_contacts_definition(), contacts, family);
    list.add(update_contact_definition(), {}, family);
  };
  return tools::tool_family("outreach", extension::OfferPlace::outreach, std::move(offer),
                            tools::outreach_executor(outreach_services(services)));
}

}  // namespace qv::outreach
