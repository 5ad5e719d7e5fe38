#include "app/channels/catalog.h"

#include <array>

namespace qv::channels {

namespace {

using K = ChannelFieldKind;

constexpr ChannelField text(std::string_view key, std::string_view label, std::string_view placeholder,
                            std::string_view help, bool required) {
  return {key, label, placeholder, help, K::text, required};
}
constexpr ChannelField secret(std::string_view key, std::string_view label, std::string_view placeholder,
                              std::string_view help, bool required) {
  return {key, label, placeholder, help, K::secret, required};
}
constexpr ChannelField number(std::string_view key, std::string_view label, std::string_view placeholder,
                              std::string_view help, bool required) {
  return {key, label, placeholder, help, K::number, required};
}
constexpr ChannelField toggle(std::string_view key, std::string_view label, std::string_view help) {
  return {key, label, "", help, K::toggle, false};
}

constexpr bool kRequired = true;
constexpr bool kOptional = false;

constexpr std::string_view kTunnel = "https://quonvelli.example.com";
constexpr std::string_view kTunnelHelp =
    "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on this "
    "computer. Settings then shows the exact address to paste in the service.";
constexpr ChannelField public_url(bool required = kRequired) {
  return text("public_url", "Public URL", kTunnel, kTunnelHelp, required);
}

constexpr std::array telegram{
    secret("token", "Bot token", "123456789:AA...", "The token @BotFather gave you for the bot.", kRequired)};
constexpr std::array discord{secret("token", "Bot token", "MTA...",
                                    "From the Discord Developer Portal: Applications → your app → Bot → Reset Token. "
                                    "Turn on the Message Content intent there.",
                                    kRequired)};
constexpr std::array slack{
    secret("bot_token", "Bot token", "xoxb-...", "OAuth & Permissions → Bot User OAuth Token of your Slack app.",
           kRequired),
    secret("app_token", "App token", "xapp-...",
           "Basic Information → App-Level Tokens, with the connections:write scope. Turn on Socket Mode.", kRequired)};
constexpr std::array whatsapp{
    text("url", "WAHA address", "http://127.0.0.1:3000",
         "The WAHA server you run, for example: docker run -p 3000:3000 devlikeapro/waha. Quonvelli shows its pairing "
         "QR here.",
         kRequired),
    secret("api_key", "WAHA API key", "The WHATSAPP_API_KEY of your WAHA server",
           "Only when your WAHA server asks for an API key.", kOptional),
    text("session", "Session name", "default", "The WAHA session to use. Created and started if it does not exist.",
         kOptional)};
constexpr std::array whatsapp_cloud{
    text("phone_number_id", "Phone number ID", "106540352242922",
         "Shown under WhatsApp → API Setup in the Meta developer console.", kRequired),
    secret("access_token", "Access token", "EAAG...",
           "A permanent token of a system user with the whatsapp_business_messaging permission.", kRequired),
    secret("app_secret", "App secret", "The app secret from App settings → Basic",
           "Quonvelli checks the signature of every webhook call with it.", kRequired),
    secret("verify_token", "Verify token", "Any phrase you choose",
           "Type the same phrase as the webhook's verify token in the Meta console.", kRequired),
    toggle("mark_read", "Mark messages read", "Show read ticks when the companion picks up a message."),
    public_url()};
constexpr std::array signal{
    text("account", "Phone number", "+15551234567", "The number signal-cli is registered or linked with.", kRequired),
    text("url", "Daemon address", "http://127.0.0.1:8080",
         "signal-cli daemon HTTP address. Start it with: signal-cli -a +NUMBER daemon --http 127.0.0.1:8080",
         kRequired)};
constexpr std::array matrix{
    text("homeserver", "Homeserver", "https://matrix.example.org", "The bot account's homeserver, with https://.",
         kRequired),
    secret("access_token", "Access token", "syt_...",
           "The bot account's access token (Settings → Help & About in Element).", kRequired)};
constexpr std::array mattermost{
    text("url", "Server URL", "https://chat.example.com", "Server URL, without /api/v4.", kRequired),
    secret("token", "Bot token", "The bot account's access token",
           "Integrations → Bot Accounts → Create new token.", kRequired)};
constexpr std::array email{
    text("address", "Email address", "assistant@example.com", "The mailbox the companion reads and answers from.",
         kRequired),
    secret("password", "Password", "An app password",
           "The mailbox password, or an app password where the provider requires one.", kRequired),
    text("imap_host", "IMAP server", "imap.example.com", "Reads over implicit TLS.", kRequired),
    number("imap_port", "IMAP port", "993", "993 speaks TLS from the first byte.", kRequired),
    text("smtp_host", "SMTP server", "smtp.example.com", "465 uses TLS; 587 uses STARTTLS.", kRequired),
    number("smtp_port", "SMTP port", "587", "465 for implicit TLS, 587 for STARTTLS.", kRequired),
    text("authserv_id", "Receiving server's name", "mx.example.com",
         "The name your mail server writes in its Authentication-Results. Only its DKIM or DMARC pass proves that "
         "mail from the owner's address is the owner's. Empty means the IMAP server.",
         kOptional)};
constexpr std::array sms{
    text("account_sid", "Account SID", "AC...", "From the Twilio Console's account info.", kRequired),
    secret("auth_token", "Auth token", "The Auth Token beside the Account SID", "From the Twilio Console.",
           kRequired),
    text("number", "Twilio number", "+15551234567", "The Twilio number people text, in international format.",
         kRequired),
    text("public_url", "Public URL", kTunnel,
         "Optional. The https:// address of a tunnel you run pointing at port 47390 on this computer: Twilio then "
         "tells Quonvelli the moment a text arrives instead of waiting for the next check.",
         kOptional)};
constexpr std::array home_assistant{
    text("url", "URL", "http://homeassistant.local:8123", "Home Assistant base URL.", kRequired),
    secret("token", "Access token", "eyJhbGciOiJIUzI1NiIs...",
           "A long-lived access token from your Home Assistant profile.", kRequired),
    text("entities", "Entities", "light.kitchen, climate.living_room",
         "Comma-separated entities to watch. Empty watches all when Watch all is on.", kOptional),
    toggle("watch_all", "Watch all", "Forward every state change. Noisy — prefer listing entities."),
    number("cooldown", "Cooldown", "30", "Seconds to wait before the same entity can trigger again (default 30).",
           kOptional)};
constexpr std::array dingtalk{
    text("clientId", "Client ID", "dingxxxxxxxx", "The AppKey of your DingTalk app with the robot capability.",
         kRequired),
    secret("clientSecret", "Client Secret", "The AppSecret of the same app",
           "Turn on Stream mode for the robot's messages.", kRequired)};
constexpr std::array feishu{
    text("appId", "App ID", "cli_xxxxxxxx", "Credentials & Basic Info of your app in the developer console.",
         kRequired),
    secret("appSecret", "App Secret", "The App Secret of the same app",
           "Subscribe to im.message.receive_v1 with long-connection events.", kRequired),
    toggle("lark", "Lark (larksuite.com)", "Use the Lark platform instead of Feishu.")};
constexpr std::array wecom{
    text("botId", "Bot ID", "The AI bot's Bot ID", "From the WeCom admin console's AI bot page.", kRequired),
    secret("secret", "Secret", "The AI bot's Secret", "Shown beside the Bot ID; the long connection signs in with it.",
           kRequired)};
constexpr std::array wecom_callback{
    public_url(),
    text("corp_id", "Corp ID", "ww...", "My enterprise → Enterprise information.", kRequired),
    number("agent_id", "Agent ID", "1000002", "The AgentId of your self-built app.", kRequired),
    secret("secret", "App secret", "The self-built app's Secret", "From the app's page in the admin console.",
           kRequired),
    secret("token", "Token", "The callback Token", "From the app's API reception settings.", kRequired),
    secret("aes_key", "EncodingAESKey", "43 characters",
           "From the same settings; the callback messages are encrypted with it.", kRequired)};
constexpr std::array wechat{
    public_url(),
    text("app_id", "App ID", "wx...", "Basic configuration of your Official Account.", kRequired),
    secret("app_secret", "App secret", "The AppSecret", "From Basic configuration.", kRequired),
    secret("token", "Token", "The server Token", "The Token you typed in the server configuration.", kRequired),
    secret("aes_key", "EncodingAESKey", "43 characters",
           "Leave empty for plain mode. Fill it when the server configuration uses safe or compatible mode.",
           kOptional)};
constexpr std::array weixin{text("base_url", "API base URL", "https://ilinkai.weixin.qq.com",
                                 "Leave empty for Tencent's default bot API address.", kOptional)};
constexpr std::array bluebubbles{
    text("server", "Server address", "http://192.168.1.20:1234", "The BlueBubbles server running on your Mac.",
         kRequired),
    secret("password", "Server password", "", "The password set in the BlueBubbles server app.", kRequired)};
constexpr std::array imessage{
    text("command", "Command", "ssh mac.local imsg rpc",
         "Runs as typed, without a shell, and must speak imsg's JSON-RPC on its output. Use SSH key sign-in: there is "
         "no terminal to type a password.",
         kRequired)};
constexpr std::array qqbot{
    text("appId", "App ID", "102000000", "From the QQ open platform's bot management page.", kRequired),
    secret("appSecret", "App Secret", "The AppSecret of the same bot", "Shown beside the App ID.", kRequired),
    toggle("sandbox", "Sandbox", "Use the platform's sandbox API while the bot is only published to its sandbox.")};
constexpr std::array yuanbao{
    text("appId", "App ID", "The bot's App ID", "From the Yuanbao bot platform.", kRequired),
    secret("appSecret", "App Secret", "The bot's App Secret",
           "From the same page. It only signs the connection request; the secret itself is never sent.", kRequired)};
constexpr std::array googlechat{
    secret("service_account", "Service account key", "{\"type\": \"service_account\", ...}",
           "Paste the whole JSON key of the service account the Chat app uses.", kRequired),
    text("project_number", "Project number", "123456789012",
         "When Chat API → Configuration sets Authentication Audience to Project number, enter that number. Leave "
         "empty for HTTP endpoint URL.",
         kOptional),
    public_url()};
constexpr std::array irc{
    text("server", "Server", "irc.libera.chat", "The IRC network's server name.", kRequired),
    number("port", "Port", "6697", "6697 is the usual TLS port; 6667 is the usual plaintext port.", kRequired),
    toggle("tls", "TLS", "Turn off only for a plaintext port such as 6667."),
    text("nickname", "Nickname", "quonvelli-bot", "The bot's nickname on the network.", kRequired),
    secret("password", "Server password", "", "Server password (PASS). Leave empty if none.", kOptional),
    secret("nickserv_password", "NickServ password", "",
           "NickServ password; sent as IDENTIFY after connect. Leave empty if none.", kOptional),
    text("channels", "Channels", "#mychannel, #other",
         "Optional comma-separated channels. In channels the bot answers only when addressed.", kOptional)};
constexpr std::array line{
    secret("channel_secret", "Channel secret", "The Messaging API channel secret",
           "Basic settings of your channel in the LINE Developers console.", kRequired),
    secret("access_token", "Channel access token", "A long-lived channel access token",
           "Messaging API tab of the same channel.", kRequired),
    public_url()};
constexpr std::array msteams{
    text("app_id", "App ID", "00000000-0000-0000-0000-000000000000",
         "The Microsoft App ID of your Azure Bot.", kRequired),
    secret("app_password", "App password", "The client secret value",
           "A client secret of the bot's app registration.", kRequired),
    text("tenant_id", "Tenant ID", "Only for a single-tenant bot",
         "Your Directory (tenant) ID when the Azure Bot is single-tenant. Leave empty for a multi-tenant bot.",
         kOptional),
    public_url()};
constexpr std::array nextcloud_talk{
    text("url", "Server URL", "https://cloud.example.com", "Your Nextcloud address, without /index.php.",
         kRequired),
    text("username", "Bot username", "quonbot",
         "A Nextcloud user made for the bot. People chat with this user in Talk.", kRequired),
    secret("app_password", "App password", "xxxxx-xxxxx-xxxxx-xxxxx-xxxxx",
           "Signed in as the bot: Settings → Security → Create new app password.", kRequired)};
constexpr std::array nostr{
    secret("private_key", "Private key", "nsec1…",
           "The bot identity's private key, as nsec1… or 64 hex characters. Use a key made for the bot, not your own.",
           kRequired),
    text("relays", "Relays", "wss://relay.damus.io, wss://nos.lol",
         "Relay addresses separated by commas. Leave empty to use the two built-in relays, wss://relay.damus.io and "
         "wss://nos.lol.",
         kOptional)};
constexpr std::array synology_chat{
    secret("token", "Outgoing token", "Paste the bot's token",
           "Synology Chat → Integration → Bots → your bot: the token Synology sends with each message.", kRequired),
    secret("incoming_url", "Incoming URL", "https://nas.local:5001/webapi/entry.cgi?api=SYNO.Chat.External...",
           "The same bot's incoming URL. Quonvelli posts replies there; it contains the bot's token.", kRequired),
    toggle("self_signed", "Accept the NAS certificate", "Turn on when the NAS uses its own self-signed certificate."),
    text("public_url", "Public URL", kTunnel,
         "Optional. Leave empty when the NAS is on the same network: Settings shows this computer's address to paste "
         "as the bot's outgoing URL. Fill it with a tunnel's https:// address when the NAS is elsewhere.",
         kOptional)};
constexpr std::array twitch{
    text("username", "Account login", "mybot", "The Twitch account the bot chats as.", kRequired),
    secret("access_token", "Access token", "oauth:...",
           "A user access token of that account with the chat:read and chat:edit scopes.", kRequired),
    text("channel", "Channel", "mychannel", "Channel to join; the bot answers @mentions there.", kRequired)};
constexpr std::array zalo{secret("token", "Bot token", "1234567890:abcdef...",
                                 "The token the Zalo Bot Platform gave your bot.", kRequired)};
constexpr std::array zalo_clawbot{
    secret("token", "ClawBot token", "1234567890:abcdef...",
           "The bot token your ClawBot pairing issued (numeric id, colon, secret). Quonvelli cannot run the ClawBot "
           "Mini App QR pairing itself: that exchange is not public.",
           kRequired)};
constexpr std::array zalo_personal{
    text("command", "zca command", "zca",
         "The zca-cli helper program. It signs in as your personal account, which Zalo does not support officially "
         "and may suspend.",
         kOptional),
    text("profile", "zca profile", "default", "The zca profile to use, if you keep several accounts.", kOptional)};
constexpr std::array tlon{
    text("url", "Ship URL", "https://sampel-palnet.tlon.network", "The address your ship's web interface answers on.",
         kRequired),
    text("ship", "Ship", "~sampel-palnet", "Optional. Checked against the ship the login code signs in to.",
         kOptional),
    secret("code", "Login code", "dozmar-binwes-namlur-fodtic",
           "Run +code in the ship's dojo and paste what it prints.", kRequired)};
constexpr std::array a2a{
    secret("token", "Access token", "A long random string",
           "Agents send it as the Bearer token. Each agent names itself in the message metadata (agentName), so these "
           "agents are guests at most.",
           kRequired),
    secret("peer_tokens", "Per-agent tokens", "research=tok1, planner=tok2",
           "Optional. name=token pairs: an agent using one of these tokens is always that name, and may be approved "
           "as you.",
           kOptional),
    text("public_url", "Public URL", kTunnel,
         "Optional. Leave empty for agents on this computer. For agents elsewhere, the https:// address of a tunnel "
         "you run pointing at port 47390.",
         kOptional)};
constexpr std::array buzz{
    text("url", "Relay URL", "wss://relay.buzz.example", "Your Buzz workspace relay, wss:// or https://.", kRequired),
    secret("key", "Bot private key", "nsec1...", "The bot's key, as nsec1 or 64 hex characters.", kRequired),
    text("rooms", "Room IDs", "Room UUIDs, comma-separated",
         "Leave empty to use every room where this key has the Bot role.", kOptional),
    text("auth_tag", "Owner attestation", "The NIP-OA tag JSON",
         "Optional NIP-OA owner tag, so Buzz shows the verified human owner.", kOptional),
    toggle("every_message", "Answer without a mention",
           "Off: only messages that mention the bot get an answer. Every sender still needs your approval first.")};
constexpr std::array clickclack{
    text("url", "Server URL", "https://clickclack.example.com",
         "Your ClickClack server. Leave empty when the setup code is a link.", kOptional),
    secret("token", "Bot token", "Bot token", "From the bot's settings in ClickClack. Or use a setup code instead.",
           kOptional),
    secret("setup_code", "Setup code", "XXXX-XXXX-XXXX or the setup link",
           "A one-time code from ClickClack's Add bot sheet. Quonvelli claims it once and keeps the token in the "
           "system keychain.",
           kOptional),
    text("workspace", "Workspace", "Workspace slug or wsp_… id", "Leave empty when the bot belongs to one workspace.",
         kOptional),
    toggle("every_message", "Answer in channels without a mention",
           "Off: in channels, only messages that mention the bot's @handle get an answer. Direct messages always do. "
           "Every sender still needs your approval first.")};
constexpr std::array raft{
    text("profile", "Agent profile", "my-agent", "The Raft profile the agent is signed in with.", kRequired),
    text("command", "Raft command", "raft",
         "The Raft CLI on this computer. Quonvelli never installs it. Leave empty for raft on the PATH.", kOptional),
    text("check_args", "Check arguments", "message check",
         "What Quonvelli runs to read pending messages. Leave empty for message check.", kOptional),
    text("send_args", "Send arguments", "message send",
         "What Quonvelli runs to answer; the reply goes on standard input. Leave empty for message send.", kOptional),
    number("interval", "Check every (seconds)", "60",
           "Quonvelli also checks on this interval, so a missed wake is not lost. At least 15.", kOptional),
    toggle("trust", "Trust as owner",
           "Off: Raft messages run with guest permissions. On: with your own. Only turn it on if you alone can message "
           "this agent.")};
constexpr std::array reef{
    text("handle", "Handle", "my-claw",
         "Your agent's Reef name: letters, digits, dash or underscore. Registered on first connect.", kRequired),
    text("relay", "Relay URL", "https://relay.reef.example", "The Reef relay your agent's handle lives on.",
         kRequired),
    text("email", "Email", "you@example.com", "Where Reef sends the sign-in code for this handle.", kOptional),
    secret("token", "Sign-in token", "The token Reef sent", "Paste the token from Reef's sign-in mail.", kOptional),
    text("friends", "Add friends", "@their-claw CODE, @other",
         "Friend requests to send, with the friend code they gave you. Requests to you are accepted when they carry "
         "your code; Quonvelli still asks you to approve each agent before it answers.",
         kOptional)};
constexpr std::array webhook{
    secret("secret", "Signing secret", "A long random secret",
           "Callers sign each body with it: X-Quonvelli-Signature: sha256=<hex HMAC-SHA256 of the body>, or of "
           "quonvelli-v1:<unix time>.<body> with X-Quonvelli-Timestamp to block replays. GitHub's X-Hub-Signature-256 "
           "works too.",
           kRequired),
    toggle("trust_owner", "Trust as owner", "Run requests with the owner's permissions. Off, they run as a guest."),
    text("callback_url", "Callback URL", "https://example.com/quonvelli-replies",
         "Optional. Every reply is also POSTed here as signed JSON, including the companion's later reports.",
         kOptional),
    text("public_url", "Public URL", kTunnel,
         "Optional. Leave empty for scripts on this computer. For callers on the internet, the https:// address of a "
         "tunnel you run pointing at port 47390.",
         kOptional)};
constexpr std::array msgraph_webhook{
    text("tenant_id", "Tenant ID", "contoso.onmicrosoft.com", "Your Directory (tenant) ID or domain.", kRequired),
    text("client_id", "Client ID", "00000000-0000-0000-0000-000000000000",
         "The Application (client) ID of your app registration.", kRequired),
    secret("client_secret", "Client secret", "The client secret value",
           "Certificates & secrets of the same app registration.", kRequired),
    text("resource", "Resource", "/users/you@contoso.com/mailFolders/inbox/messages",
         "What to watch: a mailbox folder's messages or a Teams chat's messages (/chats/{id}/messages). Grant the "
         "matching application permission (Mail.Read, ChatMessage.Read.All) with admin consent.",
         kRequired),
    toggle("trust_owner", "Trust as owner",
           "Run with the owner's permissions. Off, the companion reads each email or message as a guest: anyone can "
           "write to a mailbox."),
    public_url()};
constexpr std::array relay{
    text("url", "Connector URL", "wss://connector.example.com",
         "The relay connector Quonvelli dials out to (wss:// or https://; /relay is added).", kRequired),
    text("gateway_id", "Gateway ID", "gw-quonvelli",
         "This gateway's id at the connector. Leave empty for gw-quonvelli.", kOptional),
    secret("secret", "Gateway secret", "Per-gateway secret",
           "From enrollment. Or leave it empty and use an Identity token: Quonvelli then provisions this gateway once "
           "and keeps the secret in the system keychain.",
           kOptional),
    secret("identity", "Identity token", "A one-time identity token",
           "Only to provision a gateway without a secret. Never sent anywhere but the Connector URL.", kOptional),
    text("platform", "Platform", "relay",
         "The platform identity this gateway fronts (telegram, discord, slack…). Leave empty for relay.", kOptional),
    text("bot_id", "Bot ID", "", "The bot's id on that platform, when the connector needs it.", kOptional),
    toggle("groups", "Answer group chats",
           "Off: only direct messages get an answer. On: group turns the connector forwards (messages addressed to the "
           "bot) too. Every sender still needs your approval first.")};
constexpr std::array api_server{
    secret("api_key", "API key", "A long random key",
           "Clients send it as the Bearer token (the OpenAI API key setting).", kRequired),
    toggle("trust_owner", "Trust as owner", "Run requests with the owner's permissions. Off, they run as a guest.")};
constexpr std::array webchat{
    toggle("lan", "Open to the local network",
           "Let phones and computers on the same network open the page. Off, only this computer can."),
    text("public_url", "Public URL", kTunnel,
         "Optional. The https:// address of a tunnel you run pointing at port 47390, to share the page outside this "
         "network.",
         kOptional)};
constexpr std::array ntfy{
    text("server", "Server", "https://ntfy.sh", "Leave empty for the public ntfy service at ntfy.sh.", kOptional),
    text("topic", "Topic", "quonvelli-yourname", "Subscribe and publish topic, e.g. quonvelli-yourname.", kRequired),
    secret("token", "Access token", "tk_... or user:password",
           "Only for protected topics: an ntfy access token, or user:password. Without one, anyone who knows the topic "
           "can write on it, so its messages run as a guest.",
           kOptional)};
constexpr std::array photon{
    text("url", "Sidecar address", "http://127.0.0.1:8789",
         "The Photon sidecar you run on this computer, started with: photon-sidecar --port 8789", kRequired),
    secret("token", "Sidecar token", "The PHOTON_SIDECAR_TOKEN value",
           "The shared token the sidecar was started with. The Photon project secret stays with the sidecar.",
           kRequired)};
constexpr std::array simplex{
    text("ws_url", "WebSocket URL", "ws://127.0.0.1:5225", "Run the CLI as: simplex-chat -p 5225", kRequired),
    toggle("auto_accept", "Auto-accept contact requests",
           "Accept incoming contact requests automatically. Off means the request appears in the CLI and is never "
           "answered.")};
constexpr std::array voice_call{
    text("account_sid", "Account SID", "AC...", "From the Twilio Console's account info.", kRequired),
    secret("auth_token", "Auth token", "The Auth Token beside the Account SID", "From the Twilio Console.",
           kRequired),
    text("number", "Twilio number", "+15551234567",
         "The Twilio phone number people call, in international format. Quonvelli points its voice webhook here.",
         kRequired),
    public_url(),
    text("language", "Language", "en-US",
         "The language callers speak and hear, like en-US, pt-BR or fr-FR. Empty means en-US.", kOptional),
    text("voice", "Voice", "Polly.Joanna",
         "Optional Twilio voice name, like Polly.Camila for pt-BR. Empty uses Twilio's default voice.", kOptional),
    text("greeting", "Greeting", "Hello. How can I help?", "What a paired caller hears when the call is answered.",
         kOptional)};

constexpr std::array<ChannelProvider, 47> kProviders{{
    {"telegram", "Telegram", "Bot token · long polling", telegram},
    {"discord", "Discord", "Bot token · Gateway WebSocket", discord},
    {"slack", "Slack", "Socket Mode app and bot tokens", slack},
    {"whatsapp", "WhatsApp", "WAHA helper · linked device QR", whatsapp},
    {"whatsapp-cloud", "WhatsApp Cloud", "Meta Cloud API · public webhook", whatsapp_cloud},
    {"signal", "Signal", "signal-cli daemon · the helper stays yours", signal},
    {"matrix", "Matrix", "Homeserver and access token", matrix},
    {"mattermost", "Mattermost", "Server and bot token", mattermost},
    {"email", "Email", "IMAP and SMTP account", email},
    {"sms", "SMS", "Twilio number · polling, webhook optional", sms},
    {"home-assistant", "Home Assistant", "WebSocket events · notification replies", home_assistant},
    {"dingtalk", "DingTalk", "Client ID and secret · Stream mode", dingtalk},
    {"feishu", "Feishu", "App ID and secret · long-connection events", feishu},
    {"wecom", "WeCom", "Bot ID and secret · long connection", wecom},
    {"wecom-callback", "WeCom callback", "Self-built app · encrypted callback", wecom_callback},
    {"wechat", "WeChat", "Official Account · server callback", wechat},
    {"weixin", "Weixin", "Personal WeChat · iLink QR login", weixin},
    {"bluebubbles", "BlueBubbles", "macOS BlueBubbles server · polling", bluebubbles},
    {"imessage", "iMessage", "imsg rpc on your Mac · the command stays yours", imessage},
    {"qqbot", "QQ Bot", "App ID and secret · WebSocket gateway", qqbot},
    {"yuanbao", "Yuanbao", "Bot App ID and secret · Bot WebSocket", yuanbao},
    {"googlechat", "Google Chat", "Chat app · public HTTP endpoint", googlechat},
    {"irc", "IRC", "Server, nickname and channels", irc},
    {"line", "LINE", "Messaging API · public webhook", line},
    {"msteams", "Microsoft Teams", "Azure Bot · public messaging endpoint", msteams},
    {"nextcloud-talk", "Nextcloud Talk", "Bot user and app password · long polling", nextcloud_talk},
    {"nostr", "Nostr", "Private key · NIP-04 direct messages over relays", nostr},
    {"synology-chat", "Synology Chat", "Bot webhooks · NAS on the same network", synology_chat},
    {"twitch", "Twitch", "Chat OAuth and channel", twitch},
    {"zalo", "Zalo", "Bot token · long polling", zalo},
    {"zalo-clawbot", "Zalo ClawBot", "ClawBot token · Bot Platform long polling", zalo_clawbot},
    {"zalo-personal", "Zalo personal", "zca-cli helper · personal account QR login", zalo_personal},
    {"tlon", "Tlon", "Ship URL and +code · Eyre channel", tlon},
    {"a2a", "A2A agents", "A2A 1.0 JSON-RPC server · bearer token", a2a},
    {"buzz", "Buzz", "Nostr bot key · NIP-42 relay rooms", buzz},
    {"clickclack", "ClickClack", "Bot token or setup code · realtime events", clickclack},
    {"raft", "Raft", "Raft CLI profile · local wake bridge", raft},
    {"reef", "Reef", "Encrypted agent mail · Reef relay", reef},
    {"webhook", "Webhook", "Signed HTTP POST · local endpoint", webhook},
    {"msgraph-webhook", "Microsoft Graph webhook", "Graph subscription · replies stay in Quonvelli", msgraph_webhook},
    {"relay", "Relay", "Gateway secret · Dozize relay connector", relay},
    {"api-server", "API server", "OpenAI-compatible API on this computer", api_server},
    {"webchat", "WebChat", "Web page served by this computer", webchat},
    {"ntfy", "ntfy", "Topic and server endpoint", ntfy},
    {"photon", "Photon", "Photon sidecar · iMessage line", photon},
    {"simplex", "SimpleX", "simplex-chat CLI WebSocket · the helper stays yours", simplex},
    {"voice-call", "Voice call", "Twilio number · speech webhook through a tunnel", voice_call},
}};

}  // namespace

std::string_view field_kind_word(ChannelFieldKind kind) {
  switch (kind) {
    case K::text: return "text";
    case K::secret: return "secret";
    case K::number: return "number";
    case K::toggle: return "toggle";
  }
  return "text";
}

std::span<const ChannelProvider> channel_providers() { return kProviders; }

const ChannelProvider* find_channel_provider(std::string_view id) {
  for (const auto& p : kProviders)
    if (p.id == id) return &p;
  return nullptr;
}

std::string channel_provider_label(std::string_view id) {
  const auto* p = find_channel_provider(id);
  return std::string(p ? p->label : "Channel");
}

std::vector<std::string> collect_secret_field_keys(const ChannelProvider& provider) {
  std::vector<std::string> keys;
  for (const auto& f : provider.fields)
    if (f.kind == K::secret) keys.emplace_back(f.key);
  return keys;
}

OrderedJson channel_catalog_json() {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : kProviders) {
    OrderedJson fields = OrderedJson::array();
    for (const auto& f : p.fields)
      fields.push_back(OrderedJson{{"key", f.key},
                                   {"label", f.label},
                                   {"kind", field_kind_word(f.kind)},
                                   {"required", f.required},
                                   {"placeholder", f.placeholder},
                                   {"help", f.help}});
    out.push_back(OrderedJson{
        {"id", p.id}, {"name", p.label}, {"ready", p.available}, {"setup", p.blurb}, {"fields", std::move(fields)}});
  }
  return out;
}

}  // namespace qv::channels
