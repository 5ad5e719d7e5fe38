#include "app/channels/catalogue_rows.h"

#include <array>

namespace qv::channels {

std::span<const ChannelProvider> channel_providers() {
  // Built on first use, so a settings check or a lookup before the module installs sees it too.
  static const std::array<ChannelProvider, 47> rows{
      telegram_catalogue_row(),
      discord_catalogue_row(),
      slack_catalogue_row(),
      whatsapp_catalogue_row(),
      whatsapp_cloud_catalogue_row(),
      signal_catalogue_row(),
      matrix_catalogue_row(),
      mattermost_catalogue_row(),
      email_catalogue_row(),
      sms_catalogue_row(),
      home_assistant_catalogue_row(),
      dingtalk_catalogue_row(),
      feishu_catalogue_row(),
      wecom_catalogue_row(),
      wecom_callback_catalogue_row(),
      wechat_catalogue_row(),
      weixin_catalogue_row(),
      bluebubbles_catalogue_row(),
      imessage_catalogue_row(),
      qqbot_catalogue_row(),
      yuanbao_catalogue_row(),
      googlechat_catalogue_row(),
      irc_catalogue_row(),
      line_catalogue_row(),
      msteams_catalogue_row(),
      nextcloud_talk_catalogue_row(),
      nostr_catalogue_row(),
      synology_chat_catalogue_row(),
      twitch_catalogue_row(),
      zalo_catalogue_row(),
      zalo_clawbot_catalogue_row(),
      zalo_personal_catalogue_row(),
      tlon_catalogue_row(),
      a2a_catalogue_row(),
      buzz_catalogue_row(),
      clickclack_catalogue_row(),
      raft_catalogue_row(),
      reef_catalogue_row(),
      webhook_catalogue_row(),
      msgraph_webhook_catalogue_row(),
      relay_catalogue_row(),
      api_server_catalogue_row(),
      webchat_catalogue_row(),
      ntfy_catalogue_row(),
      photon_catalogue_row(),
      simplex_catalogue_row(),
      voice_call_catalogue_row(),
  };
  return rows;
}

}  // namespace qv::channels
