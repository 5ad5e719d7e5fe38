#pragma once
// The catalogue rows, one function per provider, each defined in its adapter's folder
// (`app/channels/<folder>/catalogue_row.cpp`). `catalogue_rows.cpp` lists them in the
// catalogue's order; a new adapter adds its function here and its line there.
//
// Thread safety: constant data.

#include "app/channels/catalog.h"

namespace qv::channels {

ChannelProvider telegram_catalogue_row();
ChannelProvider discord_catalogue_row();
ChannelProvider slack_catalogue_row();
ChannelProvider whatsapp_catalogue_row();
ChannelProvider whatsapp_cloud_catalogue_row();
ChannelProvider signal_catalogue_row();
ChannelProvider matrix_catalogue_row();
ChannelProvider mattermost_catalogue_row();
ChannelProvider email_catalogue_row();
ChannelProvider sms_catalogue_row();
ChannelProvider home_assistant_catalogue_row();
ChannelProvider dingtalk_catalogue_row();
ChannelProvider feishu_catalogue_row();
ChannelProvider wecom_catalogue_row();
ChannelProvider wecom_callback_catalogue_row();
ChannelProvider wechat_catalogue_row();
ChannelProvider weixin_catalogue_row();
ChannelProvider bluebubbles_catalogue_row();
ChannelProvider imessage_catalogue_row();
ChannelProvider qqbot_catalogue_row();
ChannelProvider yuanbao_catalogue_row();
ChannelProvider googlechat_catalogue_row();
ChannelProvider irc_catalogue_row();
ChannelProvider line_catalogue_row();
ChannelProvider msteams_catalogue_row();
ChannelProvider nextcloud_talk_catalogue_row();
ChannelProvider nostr_catalogue_row();
ChannelProvider synology_chat_catalogue_row();
ChannelProvider twitch_catalogue_row();
ChannelProvider zalo_catalogue_row();
ChannelProvider zalo_clawbot_catalogue_row();
ChannelProvider zalo_personal_catalogue_row();
ChannelProvider tlon_catalogue_row();
ChannelProvider a2a_catalogue_row();
ChannelProvider buzz_catalogue_row();
ChannelProvider clickclack_catalogue_row();
ChannelProvider raft_catalogue_row();
ChannelProvider reef_catalogue_row();
ChannelProvider webhook_catalogue_row();
ChannelProvider msgraph_webhook_catalogue_row();
ChannelProvider relay_catalogue_row();
ChannelProvider api_server_catalogue_row();
ChannelProvider webchat_catalogue_row();
ChannelProvider ntfy_catalogue_row();
ChannelProvider photon_catalogue_row();
ChannelProvider simplex_catalogue_row();
ChannelProvider voice_call_catalogue_row();

}  // namespace qv::channels
