// The catalogue's setting fields as the settings page reads them from the real program over
// the IPC: the labels, placeholders and help lines that the adapters' own descriptions fix,
// word for word. A null cell is wording left to the program.
#include <gtest/gtest.h>

#include <string>

#include "app/core/json.h"
#include "tests/support/running_program.h"

namespace qv {
namespace {

// Starts the real program, asks it for channel_catalog over the IPC and compares the texts of its
// setting fields with a fixed table. Each row names a provider and a field key and holds up to
// three expected texts. The test walks the rows, finds the matching field in the answer with
// field_of, and compares only the cells that are not null. The check runs from table to answer: a
// catalogue field without a row here is not noticed, while a row without a field in the catalogue
// fails the test.
struct FieldTexts {
  // Matched against a provider's "id" exactly, case included. It must not be null, since the test
  // builds a std::string from it for the failure trace.
  const char* provider;
  // Unique only within one provider: "token" occurs under home-assistant, zalo, webhook and
  // others, so a field is found by provider and key together.
  const char* key;
  // Null skips the comparison. An empty string would not: it would demand that the program answers
  // with an empty label.
  const char* label;
  // Null for toggles such as irc.tls or webchat.lan, and also for fields whose placeholder this
  // test does not fix, such as mattermost.url.
  const char* placeholder;
  // Null where only the other texts are fixed, as for photon.url or zalo.token.
  const char* help;
};

// The order of the rows does not affect the result, because each one is looked up on its own; they
// are grouped by provider for reading. Neighbouring literals join with nothing between them, so a
// help text split over lines needs its space inside the quotes: "pairing " and "QR here." give
// "pairing QR here.". The tunnel sentence with port 47390 is repeated in full under several
// providers, and some public_url rows word it differently, so a change to that wording or port has
// to be made row by row.
constexpr FieldTexts kFieldTexts[] = {
    {"whatsapp", "url", nullptr, "http://127.0.0.1:3000",
     "The WAHA server you run, for example: docker run -p 3000:3000 devlikeapro/waha. Quonvelli shows its pairing "
     "QR here."},
    {"whatsapp", "session", nullptr, "default", "The WAHA session to use. Created and started if it does not exist."},
    {"whatsapp-cloud", "mark_read", nullptr, nullptr, "Show read ticks when the companion picks up a message."},
    {"whatsapp-cloud", "public_url", nullptr, nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"signal", "url", nullptr, "http://127.0.0.1:8080",
     "signal-cli daemon HTTP address. Start it with: signal-cli -a +NUMBER daemon --http 127.0.0.1:8080"},
    {"mattermost", "url", nullptr, nullptr, "Server URL, without /api/v4."},
    {"email", "imap_host", nullptr, nullptr, "Reads over implicit TLS."},
    {"email", "imap_port", nullptr, "993", "993 speaks TLS from the first byte."},
    {"email", "smtp_host", nullptr, nullptr, "465 uses TLS; 587 uses STARTTLS."},
    {"email", "smtp_port", nullptr, "587", "465 for implicit TLS, 587 for STARTTLS."},
    {"sms", "public_url", nullptr, nullptr,
     "Optional. The https:// address of a tunnel you run pointing at port 47390 on this computer: Twilio then "
     "tells Quonvelli the moment a text arrives instead of waiting for the next check."},
    {"home-assistant", "url", "URL", nullptr, "Home Assistant base URL."},
    {"home-assistant", "token", "Access token", nullptr,
     "A long-lived access token from your Home Assistant profile."},
    {"home-assistant", "entities", "Entities", "light.kitchen, climate.living_room",
     "Comma-separated entities to watch. Empty watches all when Watch all is on."},
    {"home-assistant", "watch_all", "Watch all", nullptr,
     "Forward every state change. Noisy — prefer listing entities."},
    {"home-assistant", "cooldown", "Cooldown", "30",
     "Seconds to wait before the same entity can trigger again (default 30)."},
    {"dingtalk", "clientId", "Client ID", "dingxxxxxxxxxxxxxxxx",
     "Client ID (AppKey) of an internal app with a robot set to Stream mode."},
    {"dingtalk", "clientSecret", "Client Secret", "Paste the Client Secret",
     "Client Secret (AppSecret) from Credentials & Basic Info."},
    {"feishu", "appId", "App ID", "cli_a1b2c3d4e5f6", "App ID of a custom app with the Bot capability."},
    {"feishu", "appSecret", "App Secret", "Paste the App Secret", "App Secret from Credentials & Basic Info."},
    {"wecom", "botId", "Bot ID", "aibxxxxxxxxxxxxxxxx",
     "Bot ID of an AI Bot (智能机器人) set to long-connection API mode."},
    {"wecom", "secret", "Secret", "Paste the bot Secret", "Secret shown beside the Bot ID."},
    {"wecom-callback", "public_url", "Public URL", nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"wecom-callback", "corp_id", "Corp ID", "ww…", "My Enterprise → Enterprise information → Corp ID."},
    {"wecom-callback", "agent_id", "Agent ID", "1000002",
     "The self-built app's AgentId, on its page under App management."},
    {"wecom-callback", "secret", "App secret", "Paste the app Secret",
     "The self-built app's Secret. It fetches the token that sends replies."},
    {"wecom-callback", "token", "Token", "The Receive messages Token",
     "Token from the app's Receive messages → Set API receiving."},
    {"wecom-callback", "aes_key", "EncodingAESKey", "43 characters",
     "EncodingAESKey from the same Set API receiving page."},
    {"wechat", "public_url", "Public URL", nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"wechat", "app_id", "App ID", "wx…",
     "Developer ID (AppID) under Settings and development → Basic configuration."},
    {"wechat", "app_secret", "App secret", "Paste the AppSecret",
     "Developer password (AppSecret). It fetches the token that sends replies."},
    {"wechat", "token", "Token", "The server configuration Token",
     "The Token you set under Server configuration. It signs every callback."},
    {"wechat", "aes_key", "EncodingAESKey", "43 characters, safe mode only",
     "Leave empty for plain mode. Fill it when the server configuration uses safe or compatible mode."},
    {"weixin", "base_url", "API base URL", nullptr,
     "Tencent's iLink bot API. Keep the default unless Tencent gave you another address."},
    {"imessage", "command", nullptr, nullptr,
     "Runs as typed, without a shell, and must speak imsg's JSON-RPC on its output. Use SSH key sign-in: there is "
     "no terminal to type a password."},
    {"yuanbao", "appSecret", nullptr, nullptr,
     "From the same page. It only signs the connection request; the secret itself is never sent."},
    {"googlechat", "service_account", "Service account key", "Paste the JSON key", nullptr},
    {"googlechat", "project_number", "Project number", "123456789012",
     "When Chat API → Configuration sets Authentication Audience to Project number, enter that number. Leave empty "
     "for HTTP endpoint URL."},
    {"googlechat", "public_url", nullptr, nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"irc", "port", nullptr, "6697", "6697 is the usual TLS port; 6667 is the usual plaintext port."},
    {"irc", "tls", nullptr, nullptr, "Turn off only for a plaintext port such as 6667."},
    {"irc", "nickname", nullptr, "quonvelli-bot", "The bot's nickname on the network."},
    {"irc", "password", nullptr, nullptr, "Server password (PASS). Leave empty if none."},
    {"irc", "nickserv_password", nullptr, nullptr,
     "NickServ password; sent as IDENTIFY after connect. Leave empty if none."},
    {"irc", "channels", nullptr, "#mychannel, #other",
     "Optional comma-separated channels. In channels the bot answers only when addressed."},
    {"line", "channel_secret", "Channel secret", "Paste the channel secret",
     "LINE Developers console → your channel → Basic settings → Channel secret."},
    {"line", "access_token", "Channel access token", "Paste the long-lived channel access token",
     "Messaging API tab → Channel access token (long-lived)."},
    {"line", "public_url", "Public URL", nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"msteams", "app_id", nullptr, "00000000-0000-0000-0000-000000000000",
     "The Microsoft App ID of your Azure Bot (Configuration page)."},
    {"msteams", "app_password", "App password", "Paste the client secret",
     "A client secret of that app registration (Certificates & secrets)."},
    {"msteams", "tenant_id", nullptr, "Only for a single-tenant bot",
     "Your Directory (tenant) ID when the Azure Bot is single-tenant. Leave empty for a multi-tenant bot."},
    {"msteams", "public_url", nullptr, nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"nextcloud-talk", "url", "Server URL", nullptr, "Your Nextcloud address, without /index.php."},
    {"nextcloud-talk", "username", "Bot username", "quonbot",
     "A Nextcloud user made for the bot. People chat with this user in Talk."},
    {"nextcloud-talk", "app_password", "App password", "xxxxx-xxxxx-xxxxx-xxxxx-xxxxx",
     "Signed in as the bot: Settings → Security → Create new app password."},
    {"nostr", "private_key", "Private key", "nsec1…",
     "The bot identity's private key, as nsec1… or 64 hex characters. Use a key made for the bot, not your own."},
    {"nostr", "relays", "Relays", nullptr, nullptr},
    {"synology-chat", "token", "Outgoing token", "Paste the bot's token",
     "Synology Chat → Integration → Bots → your bot: the token Synology sends with each message."},
    {"synology-chat", "incoming_url", "Incoming URL", nullptr,
     "The same bot's incoming URL. Quonvelli posts replies there; it contains the bot's token."},
    {"synology-chat", "self_signed", "Accept the NAS certificate", nullptr,
     "Turn on when the NAS uses its own self-signed certificate."},
    {"synology-chat", "public_url", "Public URL", nullptr,
     "Optional. Leave empty when the NAS is on the same network: Settings shows this computer's address to paste "
     "as the bot's outgoing URL. Fill it with a tunnel's https:// address when the NAS is elsewhere."},
    {"twitch", "channel", nullptr, "mychannel", "Channel to join; the bot answers @mentions there."},
    {"zalo", "token", "Bot token", "123456789:abc-xyz", nullptr},
    {"zalo-clawbot", "token", "ClawBot token", "123456789:abc…",
     "The bot token your ClawBot pairing issued (numeric id, colon, secret). Quonvelli cannot run the ClawBot Mini "
     "App QR pairing itself: that exchange is not public."},
    {"zalo-personal", "command", "zca command", "zca", nullptr},
    {"zalo-personal", "profile", "zca profile", "default", "The zca profile to use, if you keep several accounts."},
    {"tlon", "url", "Ship URL", nullptr, "The address your ship's web interface answers on."},
    {"tlon", "ship", "Ship", "~sampel-palnet", "Optional. Checked against the ship the login code signs in to."},
    {"tlon", "code", "Login code", "dozmar-binwes-namlur-fodtic",
     "Run +code in the ship's dojo and paste what it prints."},
    {"a2a", "token", "Access token", "A long random string",
     "Agents send it as the Bearer token. Each agent names itself in the message metadata (agentName), so these "
     "agents are guests at most."},
    {"a2a", "peer_tokens", "Per-agent tokens", "research=tok1, planner=tok2",
     "Optional. name=token pairs: an agent using one of these tokens is always that name, and may be approved as "
     "you."},
    {"a2a", "public_url", "Public URL", nullptr,
     "Optional. Leave empty for agents on this computer. For agents elsewhere, the https:// address of a tunnel "
     "you run pointing at port 47390."},
    {"buzz", "url", nullptr, nullptr, "Your Buzz workspace relay, wss:// or https://."},
    {"buzz", "rooms", nullptr, "Room UUIDs, comma-separated",
     "Leave empty to use every room where this key has the Bot role."},
    {"buzz", "auth_tag", nullptr, nullptr, "Optional NIP-OA owner tag, so Buzz shows the verified human owner."},
    {"buzz", "every_message", nullptr, nullptr,
     "Off: only messages that mention the bot get an answer. Every sender still needs your approval first."},
    {"clickclack", "url", "Server URL", nullptr,
     "Your ClickClack server. Leave empty when the setup code is a link."},
    {"clickclack", "token", "Bot token", "Bot token",
     "From the bot's settings in ClickClack. Or use a setup code instead."},
    {"clickclack", "setup_code", "Setup code", "XXXX-XXXX-XXXX or the setup link",
     "A one-time code from ClickClack's Add bot sheet. Quonvelli claims it once and keeps the token in the system "
     "keychain."},
    {"clickclack", "workspace", "Workspace", "Workspace slug or wsp_… id",
     "Leave empty when the bot belongs to one workspace."},
    {"clickclack", "every_message", "Answer in channels without a mention", nullptr,
     "Off: in channels, only messages that mention the bot's @handle get an answer. Direct messages always do. "
     "Every sender still needs your approval first."},
    {"raft", "profile", "Agent profile", "my-agent",
     "The Raft CLI profile of your External Agent, already signed in with: raft agent login --profile-slug <slug>."},
    {"raft", "command", "Raft command", "raft",
     "The Raft CLI on this computer. Quonvelli never installs it. Leave empty for raft on the PATH."},
    {"raft", "check_args", "Check arguments", "message check",
     "What Quonvelli runs to read pending messages. Leave empty for message check."},
    {"raft", "send_args", "Send arguments", "message send",
     "What Quonvelli runs to answer; the reply goes on standard input. Leave empty for message send."},
    {"raft", "interval", "Check every (seconds)", "60",
     "Quonvelli also checks on this interval, so a missed wake is not lost. At least 15."},
    {"raft", "trust", "Trust as owner", nullptr,
     "Off: Raft messages run with guest permissions. On: with your own. Only turn it on if you alone can message "
     "this agent."},
    {"reef", "handle", nullptr, nullptr,
     "Your agent's Reef name: letters, digits, dash or underscore. Registered on first connect."},
    {"reef", "friends", nullptr, "@their-claw CODE, @other",
     "Friend requests to send, with the friend code they gave you. Requests to you are accepted when they carry "
     "your code; Quonvelli still asks you to approve each agent before it answers."},
    {"webhook", "secret", "Signing secret", "A long random string",
     "Callers sign each body with it: X-Quonvelli-Signature: sha256=<hex HMAC-SHA256 of the body>, or of "
     "quonvelli-v1:<unix time>.<body> with X-Quonvelli-Timestamp to block replays. GitHub's X-Hub-Signature-256 "
     "works too."},
    {"webhook", "trust_owner", "Trust as owner", nullptr,
     "Run requests with the owner's permissions. Off, they run as a guest."},
    {"webhook", "callback_url", "Callback URL", nullptr,
     "Optional. Every reply is also POSTed here as signed JSON, including the companion's later reports."},
    {"webhook", "public_url", "Public URL", nullptr,
     "Optional. Leave empty for scripts on this computer. For callers on the internet, the https:// address of a "
     "tunnel you run pointing at port 47390."},
    {"msgraph-webhook", "tenant_id", "Tenant ID", nullptr, nullptr},
    {"msgraph-webhook", "client_id", "Client ID", nullptr, nullptr},
    {"msgraph-webhook", "resource", nullptr, nullptr,
     "What to watch: a mailbox folder's messages or a Teams chat's messages (/chats/{id}/messages). Grant the "
     "matching application permission (Mail.Read, ChatMessage.Read.All) with admin consent."},
    {"msgraph-webhook", "trust_owner", "Trust as owner", nullptr,
     "Run with the owner's permissions. Off, the companion reads each email or message as a guest: anyone can "
     "write to a mailbox."},
    {"msgraph-webhook", "public_url", nullptr, nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"relay", "url", nullptr, nullptr,
     "The relay connector Quonvelli dials out to (wss:// or https://; /relay is added)."},
    {"relay", "gateway_id", nullptr, "gw-quonvelli",
     "This gateway's id at the connector. Leave empty for gw-quonvelli."},
    {"relay", "secret", nullptr, "Per-gateway secret",
     "From enrollment. Or leave it empty and use an Identity token: Quonvelli then provisions this gateway once "
     "and keeps the secret in the system keychain."},
    {"relay", "identity", nullptr, nullptr,
     "Only to provision a gateway without a secret. Never sent anywhere but the Connector URL."},
    {"relay", "platform", nullptr, "relay",
     "The platform identity this gateway fronts (telegram, discord, slack…). Leave empty for relay."},
    {"relay", "groups", nullptr, nullptr,
     "Off: only direct messages get an answer. On: group turns the connector forwards (messages addressed to the "
     "bot) too. Every sender still needs your approval first."},
    {"api-server", "api_key", "API key", "A long random string",
     "Clients send it as the Bearer token (the OpenAI API key setting)."},
    {"api-server", "trust_owner", "Trust as owner", nullptr,
     "Run requests with the owner's permissions. Off, they run as a guest."},
    {"webchat", "lan", "Open to the local network", nullptr,
     "Let phones and computers on the same network open the page. Off, only this computer can."},
    {"webchat", "public_url", "Public URL", nullptr,
     "Optional. The https:// address of a tunnel you run pointing at port 47390, to share the page outside this "
     "network."},
    {"ntfy", "server", "Server", nullptr, nullptr},
    {"ntfy", "topic", "Topic", "quonvelli-yourname", "Subscribe and publish topic, e.g. quonvelli-yourname."},
    {"ntfy", "token", "Access token", nullptr,
     "Only for protected topics: an ntfy access token, or user:password. Without one, anyone who knows the topic "
     "can write on it, so its messages run as a guest."},
    {"photon", "url", nullptr, "http://127.0.0.1:8789", nullptr},
    {"photon", "token", nullptr, "The PHOTON_SIDECAR_TOKEN value",
     "The shared token the sidecar was started with. The Photon project secret stays with the sidecar."},
    {"simplex", "ws_url", "WebSocket URL", "ws://127.0.0.1:5225", "Run the CLI as: simplex-chat -p 5225"},
    {"simplex", "auto_accept", "Auto-accept contact requests", nullptr,
     "Accept incoming contact requests automatically. Off means the request appears in the CLI and is never "
     "answered."},
    {"voice-call", "number", nullptr, nullptr,
     "The Twilio phone number people call, in international format. Quonvelli points its voice webhook here."},
    {"voice-call", "public_url", nullptr, nullptr,
     "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on "
     "this computer. Settings then shows the exact address to paste in the service."},
    {"voice-call", "language", nullptr, "en-US",
     "The language callers speak and hear, like en-US, pt-BR or fr-FR. Empty means en-US."},
    {"voice-call", "voice", nullptr, "Polly.Joanna",
     "Optional Twilio voice name, like Polly.Camila for pt-BR. Empty uses Twilio's default voice."},
    {"voice-call", "greeting", nullptr, "Hello. How can I help?",
     "What a paired caller hears when the call is answered."},
};

// Finds one field by scanning the providers and then the fields of each match, and returns the
// address of the first hit. The pointer leads into the caller's catalog, so it is valid only while
// that object lives unchanged; passing a temporary would leave it dangling. For ("irc", "port")
// the scan passes over each provider whose id is not "irc", then compares the keys of that
// provider's fields until it meets "port".
const OrderedJson* field_of(const OrderedJson& catalog, std::string_view provider, std::string_view key) {
  // Both loops bind by reference, and this matters: with copies, &f would point at a loop variable
  // that is gone once the function returns. The catalogue is an array rather than a map keyed by
  // id, hence the scan.
  for (const auto& p : catalog)
    if (p["id"] == provider)
      for (const auto& f : p["fields"])
        if (f["key"] == key) return &f;
  // Reached both when the provider is missing and when it lacks the key. The caller cannot tell
  // the two apart from the result, but its trace names provider and key.
  return nullptr;
}

// One program run serves the whole table: the catalogue is fetched once and the rows are then
// checked in memory. ASSERT is used where the following lines could not run without the result,
// EXPECT where the test can go on and report more. A failed ASSERT returns from the test body at
// once, so the rows after it and the final stop() are not reached.
TEST(ChannelCatalogueEndToEnd, FieldsReadAsTheAdaptersDescribeThem) {
  // Declared before the program because locals are destroyed in reverse order: the home handed to
  // the program is still there while the program object is torn down.
  test::ProgramHome home;
  test::RunningProgram program(home);
  // Fatal, since without a running program there is nothing to connect to and each later failure
  // would only hide this one.
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  // The connection is used through -> on the next line, so an empty one has to end the test here.
  ASSERT_TRUE(island);
  // Kept in a named variable that lives to the end of the test, because the pointers from field_of
  // lead into it. The type matters as well: it is the very type field_of takes, so the call binds
  // to this object and not to a converted temporary.
  const OrderedJson answer = island->call_ordered("channel_catalog");
  // The catalogue sits under "ok". Reading a missing key from a const JSON object with [] is not
  // defined, so its presence is settled before the loop. On failure the whole answer is printed,
  // which shows what the program said instead.
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  for (const auto& row : kFieldTexts) {
    // Adds a name such as "irc.port" to each failure reported in this pass of the loop; without
    // it, a mismatch would show two texts but not the field they belong to. The first part is made
    // a std::string because two plain character pointers cannot be joined with +. The trace ends
    // with the pass, so names do not pile up.
    SCOPED_TRACE(std::string(row.provider) + "." + row.key);
    // answer["ok"] is the provider array itself, the level at which field_of starts. No copy is
    // made, and the pointer stays good for this pass because nothing changes the answer.
    const OrderedJson* field = field_of(answer["ok"], row.provider, row.key);
    // Fatal because the comparisons below dereference the pointer. A renamed or removed key
    // therefore stops the test at its row and leaves the later rows unchecked, while a changed
    // wording is only recorded and the loop goes on.
    ASSERT_NE(field, nullptr);
    // Tests the pointer, not the text. Without it, a null cell would reach a comparison between
    // std::string and a null character pointer, which is undefined.
    if (row.label) {
      // get<std::string>() gives a real string, so == compares the characters and not addresses.
      // It throws when the value is not a JSON string, so a label sent as null fails the test too.
      EXPECT_EQ((*field)["label"].get<std::string>(), row.label);
    }
    // The three cells are tested independently, so a row can fix any mix of them:
    // voice-call.number has only a help text, photon.url only a placeholder, and nostr.relays only
    // a label.
    if (row.placeholder) {
      // Placeholders are text even when they look like numbers: email.imap_port must answer "993"
      // in quotes, because a JSON number 993 would make get<std::string>() throw.
      EXPECT_EQ((*field)["placeholder"].get<std::string>(), row.placeholder);
    }
    if (row.help) {
      // The match is exact down to the byte, with no trimming or folding. Arrows, long dashes, the
      // single "…" character and the Chinese words in the wecom row must arrive in the same
      // encoding as in this source; three dots in place of "…" would fail, and so would a doubled
      // or missing space.
      EXPECT_EQ((*field)["help"].get<std::string>(), row.help);
    }
  }
  // Comes after the loop, so text mismatches are already recorded when the program is ended. A
  // result other than 0 fails the test even if each text matched, which makes an orderly end part
  // of what is checked.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
