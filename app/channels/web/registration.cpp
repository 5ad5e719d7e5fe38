/*
 * Enters the web channels in the channel state: first what each can do (traits), then its runner,
 * then its settings check, and last the webhook's sender for later texts. It also calls the
 * functions that add the probes of the other channel groups. The first entry that is refused ends
 * the sequence and is returned; entries made before it stay in place.
 */
#include "app/channels/dispatcher.h"
#include "app/channels/probes/agent_probes.h"
#include "app/channels/probes/asian_probes.h"
#include "app/channels/probes/cloud_probes.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/probes/webhook_probes.h"
#include "app/channels/web/open_probes.h"
#include "app/channels/web/web_channels.h"

namespace qv::channels::web {

std::shared_ptr<const ChannelTraits> webhook_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.answers_in_request = true});
}

std::shared_ptr<const ChannelTraits> api_server_traits() {
  return std::make_shared<ChannelTraits>(
      ChannelFacts{.unreachable = "The API server only answers inside its own request.", .answers_in_request = true});
}

namespace {

class WebchatTraits final : public ChannelTraits {
 public:
  bool delivers_itself() const override { return true; }
  Result<void> deliver(ChannelsState& state, const std::string& chat_key, std::string text) const override {
    // A web chat's chat key is the visitor id itself, as webchat_turn sets it, so a text queued
    // here goes out with that browser's next /poll.
    auto visitor = parse_hex32(chat_key);
    if (!visitor) return fail("This web visitor is unknown.");
    state.webchat_outbox.queue(*visitor, std::move(text));
    return ok();
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> webchat_traits() { return std::make_shared<WebchatTraits>(); }

Result<void> add_web_channels(ChannelsState& state) {
  for (auto [provider, traits] : {std::pair{"webhook", &webhook_traits}, std::pair{"api-server", &api_server_traits},
                                  std::pair{"webchat", &webchat_traits}})
    if (auto r = state.traits.add(provider, traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("webhook", framed_runner(webhook_frame(), run_webhook)); !r) return r;
  if (auto r = state.runner_catalogue.add("api-server", framed_runner(api_server_frame(), run_api_server)); !r)
    return r;
  if (auto r = state.runner_catalogue.add("webchat", framed_runner(webchat_frame(), run_webchat)); !r) return r;
  for (auto [provider, check] : {std::pair{"webhook", &check_webhook_settings}, std::pair{"webchat", &check_webchat_settings},
                                 std::pair{"api-server", &check_api_server_settings}}) {
    // The init capture gives the closure its own copy of the function pointer, since the
    // structured binding ends with the loop step. The settings come by value so that the
    // coroutine's frame owns them.
    SettingsProbe probe = [check = check](ChannelSettings settings) -> Task<Result<void>> {
      co_return check(settings);
    };
    if (auto r = state.probes.add(provider, std::move(probe)); !r) return r;
  }
  if (auto r = add_open_probes(state); !r) return r;
  if (auto r = add_messenger_probes(state); !r) return r;
  if (auto r = add_cloud_probes(state); !r) return r;
  if (auto r = add_webhook_probes(state); !r) return r;
  if (auto r = add_agent_probes(state); !r) return r;
  if (auto r = add_asian_probes(state); !r) return r;
  // The other two need no sender here: web chat texts go through the outbox, and the API server is
  // marked unreachable.
  return state.senders.add("webhook", std::make_shared<StateTextSender<&webhook_send>>(state));
}

}  // namespace qv::channels::web
