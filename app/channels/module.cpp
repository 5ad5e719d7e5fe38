/*
 * Installs the channels into the program's module set. `install` first registers the decision
 * model's adapter and asks for the services on the shared `ChannelsState`, then enters the
 * channels one by one, and last adds the outreach tools and a start step. The helpers above it are
 * thin: each turns a call from the channels into one on the decision engine, the chat or the
 * stored state. They hold references or pointers to objects that the module set hands out, so
 * those objects must outlive them.
 */
#include "app/channels/module.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/channels/discord/discord.h"
#include "app/channels/lifecycle.h"
#include "app/channels/email/runner.h"
#include "app/channels/irc/channel.h"
#include "app/channels/matrix/channel.h"
#include "app/channels/mattermost/mattermost.h"
#include "app/channels/signal/signal.h"
#include "app/channels/slack/slack.h"
#include "app/channels/twitch/twitch.h"
#include "app/channels/whatsapp/waha.h"
#include "app/channels/bluebubbles/bluebubbles.h"
#include "app/channels/photon/photon.h"
#include "app/channels/imessage/bridge.h"
#include "app/channels/googlechat/chat.h"
#include "app/channels/msgraph/webhook.h"
#include "app/channels/msteams/teams.h"
#include "app/channels/whatsapp_cloud/webhook.h"
#include "app/channels/dingtalk/stream.h"
#include "app/channels/feishu/feishu.h"
#include "app/channels/wechat/wechat.h"
#include "app/channels/wecom/link.h"
#include "app/channels/wecom_callback/wecom_callback.h"
#include "app/channels/raft/bridge.h"
#include "app/channels/buzz/runner.h"
#include "app/channels/relay/relay.h"
#include "app/channels/twilio/sms.h"
#include "app/channels/twilio/voice.h"
#include "app/channels/qqbot/gateway.h"
#include "app/channels/yuanbao/runner.h"
#include "app/channels/homeassistant/homeassistant.h"
#include "app/channels/nextcloud/nextcloud.h"
#include "app/channels/simplex/simplex.h"
#include "app/channels/weixin/weixin.h"
#include "app/channels/line/line.h"
#include "app/channels/zalo/zalo.h"
#include "app/channels/zalo_personal/zca.h"
#include "app/channels/nostr/runner.h"
#include "app/channels/tlon/tlon.h"
#include "app/channels/reef/runner.h"
#include "app/channels/clickclack/runner.h"
#include "app/channels/registries.h"
#include "app/channels/a2a/a2a.h"
#include "app/channels/connections.h"
#include "app/channels/outreach_tool.h"
#include "app/channels/telegram/runner.h"
#include "app/channels/ntfy/ntfy.h"
#include "app/channels/synology/synology.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/turn_context.h"
#include "app/decision/engine.h"
#include "app/decision/features.h"
#include "app/decision/module.h"
#include "app/extension/modules.h"
#include "app/core/log.h"
#include "app/settings/stored_keys.h"
#include "app/tools/tools.h"

namespace qv::channels {

namespace {

// Up to six of the person's latest requests in the thread, oldest first.
std::string recent_requests_of(chat::Chat& chat, std::string_view thread_key) {
  // Stays empty when the read fails or finds nothing, because the result of the read is dropped;
  // the caller then gets an empty string, not an error.
  std::vector<std::string> texts;
  (void)chat::read_thread_messages(chat, thread_key, [&](const std::vector<chat::StoredMessage>& messages) {
    // Copies the texts out while the messages are at hand; nothing here refers to `messages` after
    // the callback returns.
    texts = chat::recent_user_texts_of(messages);
  });
  // The cut keeps the front of the list and the loop below walks it backwards, so this relies on
  // the newest text coming first. With eight texts, 1 the newest, the resize keeps 1 to 6 and the
  // loop writes 6, 5, 4, 3, 2, 1. A list in the other order would lose the newest requests.
  if (texts.size() > 6) texts.resize(6);
  std::string out;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    // The line break goes in front of a text only once something has been written, so the result
    // neither starts nor ends with a separator of its own.
    if (!out.empty()) out += "\n";
    out += *it;
  }
  return out;
}

// Free coroutines, so a frame never points into the lambda that started it.
Task<std::optional<std::string>> busy_route(const decision::DecisionEngine* engine, std::string running,
                                            std::string message, extension::TurnDecisions* turn) {
  // The strings are parameters taken by value and so live in the coroutine's frame across the
  // wait. `engine` and `turn` are plain pointers: whoever awaits the task must keep both objects
  // alive until it has finished.
  auto route = co_await decision::route_message_while_busy(*engine, std::move(running), std::move(message), turn);
  co_return decision::busy_answer(route);
}

// Gives no rating when the engine returns no label, so a caller can tell "not rated" from a rating
// with low confidence. Otherwise the label and its confidence are carried over unchanged into the
// channels' own type.
Task<std::optional<UrgencyRating>> urgency(const decision::DecisionEngine* engine, std::string text) {
  auto label = co_await decision::classify_message_urgency(*engine, std::move(text));
  if (!label) co_return std::nullopt;
  UrgencyRating rating;
  rating.label = std::move(label->label);
  rating.confidence = label->confidence;
  co_return rating;
}

// Takes the state as JSON text and asks the engine only when that text parses to an object. Broken
// text, or valid JSON such as `[1]`, gives no mode without a call to the model.
Task<std::optional<std::string>> decided_reply_mode(const decision::DecisionEngine* engine, std::string state_json,
                                                    extension::TurnDecisions* turn) {
  // The ordered type keeps the keys in the order in which the text wrote them.
  OrderedJson decision_state = parse_ordered_json_or_discarded(state_json);
  if (!decision_state.is_object()) co_return std::nullopt;
  auto mode = co_await decision::decide_reply_mode(*engine, std::move(decision_state), turn);
  co_return mode;
}

// The decision model's answers about channel messages, and the thread's routing in the chat.
class Decisions final : public ChannelDecisions {
 public:
  // Keeps references only, so the engine and the chat must outlive this object.
  Decisions(const decision::DecisionEngine& engine, chat::Chat& chat) : engine_(engine), chat_(chat) {}
  Task<std::optional<UrgencyRating>> classify_urgency(std::string text) override {
    // The task receives the address of the engine, not `this`, so it does not depend on this
    // adapter once it has started. The two methods below follow the same pattern; a member
    // coroutine would tie its frame to the object.
    return urgency(&engine_, std::move(text));
  }
  Task<std::optional<std::string>> route_while_busy(std::string running, std::string message,
                                                    extension::TurnDecisions* turn) override {
    return busy_route(&engine_, std::move(running), std::move(message), turn);
  }
  Task<std::optional<std::string>> reply_mode(std::string state_json, extension::TurnDecisions* turn) override {
    return decided_reply_mode(&engine_, std::move(state_json), turn);
  }
  void set_thread_route(std::string_view thread_key, chat::ReplyRoute mode) override {
    // Writes straight into the chat's thread states, without asking the model; it is the one
    // method here that changes the chat.
    chat_.thread_states.set_route(thread_key, mode);
  }
  std::string recent_requests(const std::string& thread_key) override {
    return recent_requests_of(chat_, thread_key);
  }

 private:
  const decision::DecisionEngine& engine_;
  chat::Chat& chat_;
};

// The Bot API at api.telegram.org; QUONVELLI_TELEGRAM_URL points it elsewhere (a test peer).
telegram::TelegramApi telegram_api() {
  // Starts with the default base and replaces it only when the variable is set and not empty.
  telegram::TelegramApi api;
  if (const char* base = std::getenv("QUONVELLI_TELEGRAM_URL"); base != nullptr && *base != '\0') {
    api.base = base;
    while (api.base.ends_with('/')) api.base.pop_back();
  }
  return api;
}

// Collects the addresses the outreach tools work with and builds the tool family from them. The
// channels, the chat and the tools' state are passed by reference but kept as pointers, so they
// must live as long as the tools do.
std::unique_ptr<extension::ToolFamily> outreach_family(ChannelsState& channels, chat::Chat& chat,
                                                       tools::ToolsState& tools_state, AsyncRuntime* runtime) {
  outreach::OutreachTool outreach;
  outreach.runtime = runtime;
  outreach.channels = &channels;
  // The approval gate is installed into the tools' asker after the tools; a call reads it.
  outreach.approvals = &tools_state.approvals;
  outreach.chat = &chat;
  return outreach::outreach_tool_family(outreach);
}

// The channels that keep secrets, for the settings window's overview of stored keys.
class ChannelKeys final : public settings::ChannelKeySource {
 public:
  // Stores the reference and no facts: `channel_keys` computes them at each call, so the overview
  // shows the channels' state at that moment, or the error met while reading it.
  explicit ChannelKeys(const ChannelsState& channels) : channels_(channels) {}
  Result<std::vector<settings::ChannelKeyFacts>> channel_keys() const override { return channel_key_facts(channels_); }

 private:
  const ChannelsState& channels_;
};

}  // namespace

// Called once with the module set. The order matters in places: the state and the chat are fetched
// first because nearly everything below is built on them.
void install(extension::Modules& m) {
  // These references are handed on to objects and callbacks that stay in use after this function
  // returns; they refer to the module set's own objects, not to local copies.
  auto& channels = m.require<ChannelsState>();
  auto& chat = m.require<chat::Chat>();
  // Registered under the interface `ChannelDecisions`, since the class itself is visible only in
  // this file.
  m.manage<ChannelDecisions>(std::make_shared<Decisions>(m.require<decision::DecisionEngine>(), chat));
  // The channel chats' module serves the rest once it is installed.
  auto& services = channels.services;
  // The companions store is fetched and set at once. The fields passed to `need` below may be
  // filled only later, so code added to this function should not count on them being set.
  services.companions = &m.require<companions::CompanionsStore>();
  m.need(services.decisions);
  m.need(services.chat);
  m.need(services.running_threads);
  m.need(services.tasks);
  m.need(services.approvals);
  m.need(services.model_menus);
  m.need(services.commands);
  // The settings window's overview of stored keys lists the channels that keep secrets.
  m.require<settings::StoredKeys>().set_channel_source(
      &m.manage<settings::ChannelKeySource>(std::make_shared<ChannelKeys>(channels)));
  // The Telegram result goes to `m.check`, while a failure of the channels after it is logged and
  // passed over.
  m.check(telegram::add_telegram_channel(channels, telegram_api()));
  // From here on the channels follow one pattern: enter the channel, and on failure log one line
  // with the reason and go on. One channel that cannot be entered therefore does not keep the
  // following ones out. A new channel needs its header above and its own line here.
  if (auto r = email::add_email_channel(channels); !r) log_line("the e-mail channel was not entered: {}", r.error().message);
  if (auto r = irc::add_irc_channel(channels); !r) log_line("the IRC channel was not entered: {}", r.error().message);
  if (auto r = twitch::add_twitch_channel(channels); !r) log_line("the Twitch channel was not entered: {}", r.error().message);
  if (auto r = slack::add_slack_channel(channels); !r) log_line("the Slack channel was not entered: {}", r.error().message);
  if (auto r = discord::add_discord_channel(channels); !r) log_line("the Discord channel was not entered: {}", r.error().message);
  if (auto r = matrix::add_matrix_channel(channels); !r) log_line("the Matrix channel was not entered: {}", r.error().message);
  if (auto r = mattermost::add_mattermost_channel(channels); !r)
    log_line("the Mattermost channel was not entered: {}", r.error().message);
  if (auto r = signal::add_signal_channel(channels); !r) log_line("the Signal channel was not entered: {}", r.error().message);
  if (auto r = whatsapp::add_whatsapp_channel(channels); !r)
    log_line("the WhatsApp channel was not entered: {}", r.error().message);
  if (auto r = bluebubbles::add_bluebubbles_channel(channels); !r)
    log_line("the BlueBubbles channel was not entered: {}", r.error().message);
  if (auto r = photon::add_photon_channel(channels); !r) log_line("the Photon channel was not entered: {}", r.error().message);
  if (auto r = imessage::add_imessage_channel(channels); !r)
    log_line("the iMessage channel was not entered: {}", r.error().message);
  // Separate from the WhatsApp channel entered above: each has its own entry and its own failure,
  // so either can be present without the other.
  if (auto r = whatsapp_cloud::add_whatsapp_cloud_channel(channels); !r)
    log_line("the WhatsApp Cloud channel was not entered: {}", r.error().message);
  if (auto r = msteams::add_msteams_channel(channels); !r) log_line("the Teams channel was not entered: {}", r.error().message);
  if (auto r = googlechat::add_googlechat_channel(channels); !r)
    log_line("the Google Chat channel was not entered: {}", r.error().message);
  if (auto r = msgraph::add_msgraph_channel(channels); !r)
    log_line("the Microsoft Graph channel was not entered: {}", r.error().message);
  if (auto r = wechat::add_wechat_channel(channels); !r) log_line("the WeChat channel was not entered: {}", r.error().message);
  if (auto r = wecom_callback::add_wecom_callback_channel(channels); !r)
    log_line("the WeCom callback channel was not entered: {}", r.error().message);
  if (auto r = feishu::add_feishu_channel(channels); !r) log_line("the Feishu channel was not entered: {}", r.error().message);
  if (auto r = dingtalk::add_dingtalk_channel(channels); !r) log_line("the DingTalk channel was not entered: {}", r.error().message);
  if (auto r = wecom::add_wecom_channel(channels); !r) log_line("the WeCom channel was not entered: {}", r.error().message);
  if (auto r = raft::add_raft_channel(channels); !r) log_line("the Raft channel was not entered: {}", r.error().message);
  if (auto r = buzz::add_buzz_channel(channels); !r) log_line("the Buzz channel was not entered: {}", r.error().message);
  if (auto r = relay::add_relay_channel(channels); !r) log_line("the relay channel was not entered: {}", r.error().message);
  // SMS and voice calls share a namespace but are entered by two calls, so a failure of one leaves
  // the other in place.
  if (auto r = twilio::add_sms_channel(channels); !r) log_line("the SMS channel was not entered: {}", r.error().message);
  if (auto r = twilio::add_voice_call_channel(channels); !r)
    log_line("the voice call channel was not entered: {}", r.error().message);
  if (auto r = a2a::add_a2a_channel(channels); !r) log_line("the A2A channel was not entered: {}", r.error().message);
  if (auto r = synology::add_synology_channel(channels); !r)
    log_line("the Synology Chat channel was not entered: {}", r.error().message);
  if (auto r = ntfy::add_ntfy_channel(channels); !r) log_line("the ntfy channel was not entered: {}", r.error().message);
  if (auto r = qqbot::add_qqbot_channel(channels); !r) log_line("the QQ channel was not entered: {}", r.error().message);
  if (auto r = yuanbao::add_yuanbao_channel(channels); !r) log_line("the Yuanbao channel was not entered: {}", r.error().message);
  if (auto r = homeassistant::add_homeassistant_channel(channels); !r)
    log_line("the Home Assistant channel was not entered: {}", r.error().message);
  if (auto r = nextcloud::add_nextcloud_talk_channel(channels); !r)
    log_line("the Nextcloud Talk channel was not entered: {}", r.error().message);
  if (auto r = simplex::add_simplex_channel(channels); !r) log_line("the SimpleX channel was not entered: {}", r.error().message);
  if (auto r = weixin::add_weixin_channel(channels); !r) log_line("the Weixin channel was not entered: {}", r.error().message);
  if (auto r = line::add_line_channel(channels); !r) log_line("the LINE channel was not entered: {}", r.error().message);
  // A single call with a single result stands for several channels here, so the log line speaks of
  // them together; the personal Zalo channel is entered on its own below.
  if (auto r = zalo::add_zalo_channels(channels); !r) log_line("the Zalo channels were not entered: {}", r.error().message);
  if (auto r = zalo_personal::add_zalo_personal_channel(channels); !r)
    log_line("the personal Zalo channel was not entered: {}", r.error().message);
  if (auto r = nostr::add_nostr_channel(channels); !r) log_line("the Nostr channel was not entered: {}", r.error().message);
  if (auto r = tlon::add_tlon_channel(channels); !r) log_line("the Tlon channel was not entered: {}", r.error().message);
  if (auto r = reef::add_reef_channel(channels); !r) log_line("the Reef channel was not entered: {}", r.error().message);
  if (auto r = clickclack::add_clickclack_channel(channels); !r)
    log_line("the ClickClack channel was not entered: {}", r.error().message);
  // Building the family stores addresses and reads no connection yet, so the tools work on the
  // state as it is when they are called.
  m.add_family(outreach_family(channels, chat, m.require<tools::ToolsState>(), m.runtime()));
  // A removal the last exit cut off loses its secrets before any connection starts.
  m.at_start([channels = &channels](const extension::StartContext&) -> Result<std::shared_ptr<void>> {
    // The lambda captured a pointer by value, not the local reference, so it stays valid when the
    // step runs after `install` has returned. The phase `before_recovery` places the step ahead of
    // recovery.
    finish_cut_off_channel_removals(*channels);
    // An empty pointer means that the step leaves nothing to keep alive. The step reports success
    // in every case, so the removals cannot stop the start through this result.
    return std::shared_ptr<void>();
  }, extension::StartPhase::before_recovery);
}

}  // namespace qv::channels
