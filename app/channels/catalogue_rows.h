#pragma once
// The catalogue rows, one function per provider, each defined in its adapter's folder
// (`app/channels/<folder>/catalogue_row.cpp`). `catalogue_rows.cpp` lists them in the
// catalogue's order; a new adapter adds its function here and its line there.
//
// Thread safety: constant data.

#include "app/channels/catalog.h"

namespace qv::channels {

namespace telegram { ChannelProvider telegram_catalogue_row(); }
namespace discord { ChannelProvider discord_catalogue_row(); }
namespace slack { ChannelProvider slack_catalogue_row(); }
namespace whatsapp { ChannelProvider whatsapp_catalogue_row(); }
namespace whatsapp_cloud { ChannelProvider whatsapp_cloud_catalogue_row(); }
namespace signal { ChannelProvider signal_catalogue_row(); }
namespace matrix { ChannelProvider matrix_catalogue_row(); }
namespace mattermost { ChannelProvider mattermost_catalogue_row(); }
namespace email { ChannelProvider email_catalogue_row(); }
namespace twilio { ChannelProvider sms_catalogue_row(); }
namespace homeassistant { ChannelProvider home_assistant_catalogue_row(); }
namespace dingtalk { ChannelProvider dingtalk_catalogue_row(); }
namespace feishu { ChannelProvider feishu_catalogue_row(); }
namespace wecom { ChannelProvider wecom_catalogue_row(); }
namespace wecom_callback { ChannelProvider wecom_callback_catalogue_row(); }
namespace wechat { ChannelProvider wechat_catalogue_row(); }
namespace weixin { ChannelProvider weixin_catalogue_row(); }
namespace bluebubbles { ChannelProvider bluebubbles_catalogue_row(); }
namespace imessage { ChannelProvider imessage_catalogue_row(); }
namespace qqbot { ChannelProvider qqbot_catalogue_row(); }
namespace yuanbao { ChannelProvider yuanbao_catalogue_row(); }
namespace googlechat { ChannelProvider googlechat_catalogue_row(); }
namespace irc { ChannelProvider irc_catalogue_row(); }
namespace line { ChannelProvider line_catalogue_row(); }
namespace msteams { ChannelProvider msteams_catalogue_row(); }
namespace nextcloud { ChannelProvider nextcloud_talk_catalogue_row(); }
namespace nostr { ChannelProvider nostr_catalogue_row(); }
namespace synology { ChannelProvider synology_chat_catalogue_row(); }
namespace twitch { ChannelProvider twitch_catalogue_row(); }
namespace zalo { ChannelProvider zalo_catalogue_row(); }
namespace zalo { ChannelProvider zalo_clawbot_catalogue_row(); }
namespace zalo_personal { ChannelProvider zalo_personal_catalogue_row(); }
namespace tlon { ChannelProvider tlon_catalogue_row(); }
namespace a2a { ChannelProvider a2a_catalogue_row(); }
namespace buzz { ChannelProvider buzz_catalogue_row(); }
namespace clickclack { ChannelProvider clickclack_catalogue_row(); }
namespace raft { ChannelProvider raft_catalogue_row(); }
namespace reef { ChannelProvider reef_catalogue_row(); }
namespace web { ChannelProvider webhook_catalogue_row(); }
namespace msgraph { ChannelProvider msgraph_webhook_catalogue_row(); }
namespace relay { ChannelProvider relay_catalogue_row(); }
namespace web { ChannelProvider api_server_catalogue_row(); }
namespace web { ChannelProvider webchat_catalogue_row(); }
namespace ntfy { ChannelProvider ntfy_catalogue_row(); }
namespace photon { ChannelProvider photon_catalogue_row(); }
namespace simplex { ChannelProvider simplex_catalogue_row(); }
namespace twilio { ChannelProvider voice_call_catalogue_row(); }

}  // namespace qv::channels
