/*
 * Collects the row functions of the adapters into one static array and hands it out as a span. The
 * order of the lines is the order in which lookups search and in which the catalogue is listed.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

namespace qv::channels {

// The first call builds the rows, and C++ makes that initialization happen once even when threads
// race for it. The array size must be raised with each new line: too many rows do not compile, but
// too few do, and would leave a blank provider with an empty id at the end.
std::span<const ChannelProvider> channel_providers() {
  // Built on first use, so a settings check or a lookup before the module installs sees it too.
  static const std::array<ChannelProvider, 47> rows{
      telegram::telegram_catalogue_row(),
      discord::discord_catalogue_row(),
      slack::slack_catalogue_row(),
      whatsapp::whatsapp_catalogue_row(),
      whatsapp_cloud::whatsapp_cloud_catalogue_row(),
      signal::signal_catalogue_row(),
      matrix::matrix_catalogue_row(),
      mattermost::mattermost_catalogue_row(),
      email::email_catalogue_row(),
      twilio::sms_catalogue_row(),
      homeassistant::home_assistant_catalogue_row(),
      dingtalk::dingtalk_catalogue_row(),
      feishu::feishu_catalogue_row(),
      wecom::wecom_catalogue_row(),
      wecom_callback::wecom_callback_catalogue_row(),
      wechat::wechat_catalogue_row(),
      weixin::weixin_catalogue_row(),
      bluebubbles::bluebubbles_catalogue_row(),
      imessage::imessage_catalogue_row(),
      qqbot::qqbot_catalogue_row(),
      yuanbao::yuanbao_catalogue_row(),
      googlechat::googlechat_catalogue_row(),
      irc::irc_catalogue_row(),
      line::line_catalogue_row(),
      msteams::msteams_catalogue_row(),
      nextcloud::nextcloud_talk_catalogue_row(),
      nostr::nostr_catalogue_row(),
      synology::synology_chat_catalogue_row(),
      twitch::twitch_catalogue_row(),
      zalo::zalo_catalogue_row(),
      zalo::zalo_clawbot_catalogue_row(),
      zalo_personal::zalo_personal_catalogue_row(),
      tlon::tlon_catalogue_row(),
      a2a::a2a_catalogue_row(),
      buzz::buzz_catalogue_row(),
      clickclack::clickclack_catalogue_row(),
      raft::raft_catalogue_row(),
      reef::reef_catalogue_row(),
      web::webhook_catalogue_row(),
      msgraph::msgraph_webhook_catalogue_row(),
      relay::relay_catalogue_row(),
      web::api_server_catalogue_row(),
      web::webchat_catalogue_row(),
      ntfy::ntfy_catalogue_row(),
      photon::photon_catalogue_row(),
      simplex::simplex_catalogue_row(),
      twilio::voice_call_catalogue_row(),
  };
  // The span points into the static array, so callers may keep it and the pointers taken from it.
  return rows;
}

}  // namespace qv::channels
