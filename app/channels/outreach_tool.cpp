/*
 * Connects the outreach tools to the messaging channels in two halves: what a turn may call, and
 * what runs when it does. On each offer the callback asks `offered` for the companion's usable
 * connections and rebuilds the family's entries in the tool list from the answer. The executor
 * reaches the channels through two const adapters, one over the contact directory and profiles,
 * one over sending. Both hold raw pointers, so the channel state, chat and approval asker must
 * outlive the family.
 */
#include "app/channels/outreach_tool.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/channels/connections.h"
#include "app/channels/outreach.h"
#include "app/channels/outreach_send.h"
#include "app/channels/registries.h"
#include "app/channels/threads.h"
#include "app/tools/family.h"
#include "app/tools/outreach.h"

namespace qv::outreach {
namespace {

struct Offered {
  bool contacts = false;  // an enabled connection a message can reach
  bool start = false;     // one of them can start a conversation
};

// A failed listing of the connections yields the default, both flags false, so the turn goes on
// without these tools instead of failing.
Offered offered(channels::ChannelsState& channels, std::string_view companion_id) {
  Offered out;
  auto connections = channels::list_channel_connections(channels);
  if (!connections) return out;
  for (const channels::ChannelConnection& c : *connections) {
    if (c.companion_id != companion_id || !c.enabled || !outreach_contact_channel(channels, c.provider)) continue;
    out.contacts = true;
    // Reached after `contacts` is set, so `start` implies `contacts`. With one connection that can
    // start conversations and one that cannot, the flag stays true in either order.
    out.start = out.start || starts_conversations(channels, c.provider);
  }
  return out;
}

// The contact directory over the channels.
class Contacts final : public tools::OutreachContacts {
 public:
  explicit Contacts(const OutreachTool& tool) : channels_(tool.channels), chat_(tool.chat) {}

  std::string mode(std::string_view companion_id) const override {
    // Without channels the mode reads as off instead of an error; the methods that need the store
    // fail with a message.
    return channels_ == nullptr ? std::string("off") : outreach_settings(channels_->store, companion_id);
  }
  Result<std::vector<tools::OutreachContact>> contacts(std::string_view companion_id) const override {
    if (channels_ == nullptr) return fail("Channels are unavailable right now.");
    const std::vector<ChatActivity> threads = chat_activity(*channels_, chat_, companion_id);
    return list_channel_contacts(*channels_, companion_id, channels_->services.unix_ms(),
                                 companion_provider(*channels_, companion_id), threads);
  }
  // Works on the profile passed by value and gets no connection or chat key, so nothing is stored
  // here; `save_profile` takes the keys and does the writing.
  Result<tools::ContactProfile> update_contact(tools::ContactProfile current,
                                               const OrderedJson& arguments) const override {
    return run_update_contact(std::move(current), arguments);
  }
  Result<void> save_profile(std::string_view connection_id, std::string_view chat_key,
                            const tools::ContactProfile& profile) const override {
    if (channels_ == nullptr) return fail("Channels are unavailable right now.");
    return save_contact_profile(channels_->store, connection_id, chat_key, profile);
  }

 private:
  channels::ChannelsState* channels_;
  chat::Chat* chat_;
};

// The messages the companion starts, sent through the channels.
class Sending final : public tools::OutreachSender {
 public:
  explicit Sending(OutreachTool tool) : tool_(std::move(tool)) {}

  // `call` is taken by reference and handed on by reference, so the caller keeps it alive until
  // the task has finished.
  Task<tools::ToolResult> message_contacts(const tools::ToolCallInput& call, std::vector<tools::OutreachContact> contacts,
                                           std::string mode) const override {
    auto s = sending();
    if (!s) co_return tools::error_result("Channels are unavailable right now.");
    co_return co_await run_message_contacts(std::move(*s), call, std::move(contacts), std::move(mode));
  }
  Task<tools::ToolResult> start_conversation(const tools::ToolCallInput& call) const override {
    auto s = sending();
    if (!s) co_return tools::error_result("Channels are unavailable right now.");
    co_return co_await run_start_conversation(std::move(*s), call);
  }

 private:
  // Empty when there are no channels, which both senders check before they start. Null approvals
  // or chat are passed on as they are.
  std::optional<OutreachSending> sending() const {
    if (tool_.channels == nullptr) return std::nullopt;
    return OutreachSending{tool_.channels, tool_.approvals, tool_.chat};
  }

  OutreachTool tool_;
};

// Each adapter copies what it needs from `tool`, so the reference need not outlive this call.
tools::ToolExecutor outreach_executor(const OutreachTool& tool) {
  tools::OutreachServices services;
  services.runtime = tool.runtime;
  services.contacts = std::make_shared<const Contacts>(tool);
  services.sending = std::make_shared<const Sending>(tool);
  services.approvals = tool.approvals;
  return tools::outreach_executor(std::move(services));
}

}  // namespace

std::unique_ptr<extension::ToolFamily> outreach_tool_family(OutreachTool services) {
  // Captures the state pointer by value because the callback outlives `services`.
  auto offer = [state = services.channels](tools::ToolList& list, const extension::TurnOffer& turn,
                                           const extension::ToolFamily* family) {
    if (!turn.own_conversation()) return;
    // Removal comes before the checks below, so a turn whose connections are gone ends up without
    // the tools, and entries added again do not appear twice.
    for (const char* name : {"channel_contacts", "update_contact", "message_contacts", "start_conversation"})
      list.remove_named(name);
    if (state == nullptr) return;
    const Offered offer = offered(*state, turn.companion_id);
    if (!offer.contacts) return;
    // The contacts' names and notes were written by other people.
    extension::ToolTraits contacts;
    contacts.reads_outside = extension::OutsideRead::result;
    list.add(channel_contacts_definition(), contacts, family);
    // The definition is built from the mode stored at this moment, so a changed setting shows at
    // the next offer.
    list.add(message_contacts_definition(outreach_settings(state->store, turn.companion_id)), {}, family);
    list.add(update_contact_definition(), {}, family);
    if (offer.start) list.add(start_conversation_definition(), {}, family);
  };
  return tools::tool_family("outreach", extension::OfferPlace::outreach, std::move(offer),
                            outreach_executor(services));
}

}  // namespace qv::outreach
