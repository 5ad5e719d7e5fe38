#include "app/channels/outreach.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/roles.h"
#include "app/channels/store.h"
#include "app/core/clock.h"
#include "app/core/utf8.h"

namespace qv::outreach {
namespace {

using tools::ContactProfile;
using tools::OutreachContact;

constexpr std::array<std::string_view, 40> kChannelProviders = {
    "sms",          "ntfy",          "line",           "zalo",           "tlon",           "buzz",
    "raft",         "reef",          "slack",          "email",          "wecom",          "qqbot",
    "nostr",        "relay",         "signal",         "matrix",         "feishu",         "wechat",
    "weixin",       "photon",        "discord",        "yuanbao",        "msteams",        "webhook",
    "webchat",      "telegram",      "whatsapp",       "dingtalk",       "imessage",       "mattermost",
    "googlechat",   "clickclack",    "bluebubbles",    "zalo-clawbot",   "synology-chat",  "zalo-personal",
    "home-assistant", "whatsapp-cloud", "wecom-callback", "nextcloud-talk",
};

struct ReplyWindow {
  std::string_view provider;
  std::int64_t window_ms;
  std::string_view sentence;
  bool template_allowed;
};
constexpr ReplyWindow kReplyWindows[] = {
    {"whatsapp-cloud", 86'400'000, "WhatsApp only allows a free message within 24 hours of the person's last message.", true},
    {"wechat", 172'800'000, "WeChat only allows a message within 48 hours of the person's last message.", true},
    {"weixin", 86'400'000, "Weixin needs a recent message from the person to answer.", false},
    {"qqbot", 3'300'000, "QQ only allows a message within an hour of the person's last message.", false},
};

bool answers_only_in_reply(std::string_view provider) {
  return !is_channel_provider(provider) || provider == "ntfy" || provider == "home-assistant";
}

std::optional<std::int64_t> last_inbound_at(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  auto db = store.open();
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT at FROM channel_inbound WHERE connection_id=?1 AND chat_key=?2");
  if (!st) return std::nullopt;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->int64(0);
}

bool is_opted_out(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  auto db = store.open();
  if (!db) return false;
  auto st = db->prepare("SELECT 1 FROM channel_optout WHERE connection_id=?1 AND chat_key=?2");
  if (!st) return false;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  return row && *row;
}

// The stored profile; none or a failure reads as no tags and no notes.
ContactProfile stored_profile(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  ContactProfile p;
  auto db = store.open();
  if (!db) return p;
  auto st = db->prepare("SELECT tags,notes FROM channel_contact_profiles WHERE connection_id=?1 AND chat_key=?2");
  if (!st) return p;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  if (!row || !*row) return p;
  const std::string tags = st->text(0);
  p.notes = st->text(1);
  std::string_view rest = tags;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) p.tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return p;
}

void reachability(const channels::ChannelsStore& store, OutreachContact& c, const channels::ChannelConnection& connection,
                  std::int64_t now_ms) {
  const std::string& provider = connection.provider;
  if (!connection.enabled) {
    c.why_not = fmt::format("{} is off.", connection.name);
    return;
  }
  if (is_opted_out(store, c.connection_id, c.chat_key)) {
    c.why_not = "This person asked not to get messages.";
    return;
  }
  if (answers_only_in_reply(provider)) {
    c.why_not = fmt::format("{} only answers inside the person's own request.", channels::channel_provider_label(provider));
    return;
  }
  if (provider == "wecom") {
    if (!c.chat_key.starts_with("single:")) c.why_not = "WeCom only lets the bot write to a group right after someone mentions it.";
    return;
  }
  for (const ReplyWindow& w : kReplyWindows) {
    if (w.provider != provider) continue;
    const auto inbound = last_inbound_at(store, c.connection_id, c.chat_key);
    if (inbound && now_ms - *inbound < w.window_ms) return;
    if (w.template_allowed) {
      c.why_not = fmt::format("{} Send an approved template instead.", w.sentence);
      c.needs_template = true;
    } else {
      c.why_not = std::string(w.sentence);
    }
    return;
  }
}

const OrderedJson* member(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

OrderedJson typed(std::string_view type, std::string_view description) {
  OrderedJson o = OrderedJson::object();
  o["type"] = type;
  o["description"] = description;
  return o;
}

OrderedJson string_array(std::string_view description) {
  OrderedJson o = OrderedJson::object();
  o["type"] = "array";
  o["items"] = OrderedJson{{"type", "string"}};
  o["description"] = description;
  return o;
}

}  // namespace

std::string outreach_settings(const channels::ChannelsStore& store, std::string_view companion_id) {
  auto db = store.open();
  if (!db) return "off";
  auto st = db->prepare("SELECT value FROM channel_prefs WHERE key=?1");
  if (!st) return "off";
  st->bind(1, fmt::format("outreach:{}", companion_id));
  auto row = st->step();
  if (!row || !*row) return "off";
  const std::string word = st->text(0);
  return word == "ask" || word == "on" ? word : "off";
}

bool is_channel_provider(std::string_view provider) {
  return std::find(kChannelProviders.begin(), kChannelProviders.end(), provider) != kChannelProviders.end();
}

Result<std::vector<OutreachContact>> list_channel_contacts(const channels::ChannelsState& state,
                                                           std::string_view companion_id, std::int64_t now_ms) {
  auto connections = channels::list_channel_connections(state);
  if (!connections) return std::move(connections).error();
  auto senders = channels::list_allowed_senders(state.store);
  if (!senders) return std::move(senders).error();
  std::vector<OutreachContact> out;
  for (const channels::ChannelConnection& connection : *connections) {
    if (connection.companion_id != companion_id) continue;
    if (connection.provider == "ntfy" || connection.provider == "home-assistant") continue;
    for (const channels::AllowedSender& sender : *senders) {
      if (sender.connection_id != connection.id || sender.role == "blocked") continue;
      OutreachContact c;
      c.connection_id = connection.id;
      c.chat_key = sender.sender_id;
      c.contact = fmt::format("{}/{}", connection.id, sender.sender_id);
      c.name = sender.sender_name.empty() ? sender.sender_id : sender.sender_name;
      c.channel = channels::channel_provider_label(connection.provider);
      c.connection = connection.name;
      c.role = sender.role;
      c.last_message_at = last_inbound_at(state.store, c.connection_id, c.chat_key);
      reachability(state.store, c, connection, now_ms);
      ContactProfile profile = stored_profile(state.store, c.connection_id, c.chat_key);
      c.tags = std::move(profile.tags);
      c.notes = std::move(profile.notes);
      out.push_back(std::move(c));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const OutreachContact& a, const OutreachContact& b) {
    if (a.last_message_at.has_value() != b.last_message_at.has_value()) return a.last_message_at.has_value();
    if (a.last_message_at && *a.last_message_at != *b.last_message_at) return *a.last_message_at > *b.last_message_at;
    return a.name < b.name;
  });
  return out;
}

Result<ContactProfile> run_update_contact(ContactProfile p, const OrderedJson& arguments) {
  if (const OrderedJson* remove = member(arguments, "remove_tags"); remove != nullptr && remove->is_array())
    for (const auto& item : *remove)
      if (item.is_string())
        if (auto tag = tools::outreach_tag(item.get_ref<const std::string&>()))
          std::erase(p.tags, *tag);
  if (const OrderedJson* add = member(arguments, "add_tags"); add != nullptr && add->is_array())
    for (const auto& item : *add) {
      if (!item.is_string()) continue;
      auto tag = tools::outreach_tag(item.get_ref<const std::string&>());
      if (!tag) return fail(fmt::format("A tag is 1 to {} characters without commas.", kMaxTagChars));
      if (std::find(p.tags.begin(), p.tags.end(), *tag) == p.tags.end()) p.tags.push_back(std::move(*tag));
    }
  if (p.tags.size() > kMaxTags) return fail(fmt::format("At most {} tags per person.", kMaxTags));
  if (const OrderedJson* notes = member(arguments, "notes"); notes != nullptr && notes->is_string())
    p.notes = trim(notes->get_ref<const std::string&>());
  if (const OrderedJson* line = member(arguments, "append_note"); line != nullptr && line->is_string()) {
    const std::string text = trim(line->get_ref<const std::string&>());
    if (!text.empty()) p.notes += (p.notes.empty() ? "" : "\n") + text;
  }
  if (utf8_length(p.notes) > kMaxNotes)
    return fail(fmt::format("Notes keep at most {} characters. Shorten them with `notes`.", kMaxNotes));
  return p;
}

Result<void> save_contact_profile(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key, const ContactProfile& p) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  if (p.tags.empty() && p.notes.empty())
    return db->run("DELETE FROM channel_contact_profiles WHERE connection_id=?1 AND chat_key=?2", connection_id, chat_key);
  std::string tags;
  for (const std::string& tag : p.tags) tags += (tags.empty() ? "" : ",") + tag;
  return db->run(
      "INSERT INTO channel_contact_profiles(connection_id,chat_key,tags,notes,updated_at) VALUES (?1,?2,?3,?4,?5)\n"
      "            ON CONFLICT(connection_id,chat_key) DO UPDATE SET tags=excluded.tags, notes=excluded.notes, "
      "updated_at=excluded.updated_at",
      connection_id, chat_key, tags, p.notes, static_cast<std::int64_t>(now_unix_ms()));
}

OrderedJson channel_contacts_definition() {
  OrderedJson p = OrderedJson::object();
  p["query"] = typed("string", "Optional. Part of a name, a channel name, a number, a tag or a note to filter by.");
  p["tags"] = string_array("Optional. Only people with all of these tags.");
  p["reachable_only"] = typed("boolean", "Optional. Only the chats a message can reach now.");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(p);
  OrderedJson d = OrderedJson::object();
  d["name"] = "channel_contacts";
  d["description"] =
      "List the people you talk with on your messaging channels (WhatsApp, Telegram, Slack\u2026): one-to-one chats with "
      "someone the owner approved. Each has a `contact` id for message_contacts and update_contact, when they last "
      "wrote, whether a message can reach them now, and the tags and notes you keep on them. Use it to find who a "
      "request is about before writing to anyone; match people with your other data (memory, connected apps such as "
      "a CRM) by name, number or notes.";
  d["input_schema"] = std::move(schema);
  return d;
}

OrderedJson update_contact_definition() {
  OrderedJson p = OrderedJson::object();
  p["contact"] = typed("string", "The `contact` id from channel_contacts.");
  p["add_tags"] = string_array("Optional. Tags to add, such as \"plan: pro\" or \"acme\".");
  p["remove_tags"] = string_array("Optional. Tags to remove.");
  p["notes"] = typed("string", "Optional. Replaces the notes; an empty string clears them.");
  p["append_note"] = typed("string", "Optional. One line added at the end of the notes.");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(p);
  schema["required"] = OrderedJson::array({"contact"});
  OrderedJson d = OrderedJson::object();
  d["name"] = "update_contact";
  d["description"] = fmt::format(
      "Keep tags and notes on a person from channel_contacts, so you can find them by what they are later: their "
      "plan, company, customer id, language, the issue you are handling. Only what serves the owner's request; never "
      "passwords, card numbers or other secrets. At most {} tags of {} characters and {} characters of notes per "
      "person. The owner sees and can clear them in Settings.",
      kMaxTags, kMaxTagChars, kMaxNotes);
  d["input_schema"] = std::move(schema);
  return d;
}

}  // namespace qv::outreach
