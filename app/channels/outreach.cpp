/*
 * Provides the data and the tool definitions with which a companion writes to people on its
 * channels. list_channel_contacts joins a companion's connections with their approved senders and
 * gives each contact its last activity, a reason if it can't be reached, and its tags and notes.
 * Changing a contact takes two steps: run_update_contact edits a profile in memory and
 * save_contact_profile stores it. Store failures lean towards silence: the outreach mode then
 * reads as off and a person as opted out. The definitions quote the limits from shared constants
 * and are built once.
 */
#include "app/channels/outreach.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/roles.h"
#include "app/channels/reply_turn.h"
#include "app/channels/store.h"
#include "app/channels/threads.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/built_once.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/settings/settings.h"

namespace qv::outreach {
namespace {

using tools::ContactProfile;
using tools::OutreachContact;

// A store failure looks the same as a person who has not written. For reachability that means a
// closed reply window; list_channel_contacts then falls back on the thread's time.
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
  // Splits the joined tags that save_contact_profile writes: "pro,acme" gives two tags, an empty
  // text none, and "a,,b" just a and b. At the last piece `comma` is npos, so substr takes the
  // whole rest. A tag can't hold a comma itself, or it would come back as two.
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

// Leaves the contact untouched when a message can reach it, so an empty `why_not` means reachable.
// The first reason found is the one reported, from the connection being off down to the reply
// window. The caller must have set `connection_id` and `chat_key`, which the lookups use.
void reachability(const channels::ChannelsState& state, OutreachContact& c, const channels::ChannelConnection& connection,
                  std::int64_t now_ms) {
  const channels::ChannelsStore& store = state.store;
  const std::string& provider = connection.provider;
  const auto traits = state.traits.find(provider);
  if (!connection.enabled) {
    c.why_not = fmt::format("{} is off.", connection.name);
    return;
  }
  if (is_opted_out(store, c.connection_id, c.chat_key)) {
    c.why_not = "This person asked not to get messages.";
    return;
  }
  if (!outreach_contact_channel(state, provider)) {
    c.why_not = fmt::format("{} only answers inside the person's own request.", channels::channel_provider_label(provider));
    return;
  }
  if (auto why = traits ? traits->outreach_refusal(c.chat_key) : std::nullopt) {
    c.why_not = std::move(why);
    return;
  }
  if (traits && traits->facts().reply_window) {
    const channels::ReplyWindow& w = *traits->facts().reply_window;
    // Reads the inbound time itself and does not use `last_message_at`, which
    // list_channel_contacts may have taken from a thread's update time. Only a message from the
    // person counts here.
    const auto inbound = last_inbound_at(store, c.connection_id, c.chat_key);
    // The end of the window is exclusive: with a window of 1000 ms, a message 999 ms old leaves it
    // open and one 1000 ms old does not. Without a known inbound message it counts as closed.
    if (inbound && now_ms - *inbound < w.window_ms) return;
    // A contact that a template can still reach also gets a `why_not`, because plain text is
    // refused; `needs_template` tells the two cases apart.
    if (w.template_allowed) {
      c.why_not = fmt::format("{} Send an approved template instead.", w.sentence);
      c.needs_template = true;
    } else {
      c.why_not = std::string(w.sentence);
    }
    return;
  }
}

// Returns null for a missing key and for arguments that are no object. A key whose value is JSON
// null gives a pointer to that value, so callers check the type as well. The pointer refers into
// `arguments` and is good only as long as that is.
const OrderedJson* member(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// Also starts the "object" entries of the message_contacts definition, to which the caller adds
// `properties` and `required` afterwards.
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

// {"type": "object", "properties", "required"}; no "required" when `required` is empty.
OrderedJson object_schema(OrderedJson properties, std::vector<std::string> required) {
  OrderedJson o = OrderedJson::object();
  o["type"] = "object";
  o["properties"] = std::move(properties);
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}

OrderedJson tool_definition(std::string_view name, std::string description, OrderedJson schema) {
  OrderedJson d = OrderedJson::object();
  d["name"] = name;
  d["description"] = std::move(description);
  d["input_schema"] = std::move(schema);
  return d;
}

OrderedJson array_schema(std::size_t max_items, OrderedJson items) {
  OrderedJson o = OrderedJson::object();
  o["type"] = "array";
  o["maxItems"] = max_items;
  o["items"] = std::move(items);
  return o;
}

}  // namespace

// Only the exact words "ask" and "on" pass. A store failure, a missing row or another word, "ON"
// for example, reads as "off", so a companion does not write first by accident.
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

// An unknown provider has no row in the catalogue and is refused like one that may not be written
// to outside a reply.
bool is_channel_provider(std::string_view provider) {
  const channels::ChannelProvider* row = channels::find_channel_provider(provider);
  return row != nullptr && row->written_outside_reply;
}

// The catalogue must allow the provider first. After that, missing traits count as no objection;
// only traits that set `outreach_contacts` to false, as ntfy's do, close the channel.
bool outreach_contact_channel(const channels::ChannelsState& state, std::string_view provider) {
  if (!is_channel_provider(provider)) return false;
  const auto traits = state.traits.find(provider);
  return !traits || traits->facts().outreach_contacts;
}

// An empty text stands for both a missing companions service and a companion that could not be
// loaded; the caller can't tell which.
std::string companion_provider(const channels::ChannelsState& state, std::string_view companion_id) {
  const auto& services = state.services;
  if (services.companions == nullptr) return {};
  const settings::Settings settings = services.settings ? services.settings->settings() : settings::load_settings();
  auto companion = companions::load_companion(*services.companions, companion_id, companions::companion_settings(settings));
  return companion ? companion->provider : std::string();
}

// No chat or a failed load gives an empty list. That costs list_channel_contacts only its fallback
// for the last activity, so it is not passed on as an error.
std::vector<ChatActivity> chat_activity(channels::ChannelsState& state, chat::Chat* chat,
                                        std::string_view companion_id) {
  std::vector<ChatActivity> out;
  if (chat == nullptr) return out;
  auto threads = channels::load_channel_threads(state, *chat, companion_id);
  if (!threads) return out;
  for (const auto& t : *threads) out.push_back({t.connection_id, t.chat_key, t.updated_at});
  return out;
}

// `provider` goes into the conversation key alone and filters nothing; the channel's own provider
// comes from the connection. `threads` serves only contacts without a recorded inbound message.
// Unlike the lookups for a single contact, a failure to load the connections or the senders fails
// the whole call.
Result<std::vector<OutreachContact>> list_channel_contacts(const channels::ChannelsState& state,
                                                           std::string_view companion_id, std::int64_t now_ms,
                                                           std::string_view provider,
                                                           const std::vector<ChatActivity>& threads) {
  auto connections = channels::list_channel_connections(state);
  if (!connections) return std::move(connections).error();
  auto senders = channels::list_allowed_senders(state.store);
  if (!senders) return std::move(senders).error();
  std::vector<OutreachContact> out;
  for (const channels::ChannelConnection& connection : *connections) {
    if (connection.companion_id != companion_id) continue;
    // Connections without traits stay in the list, by the same rule as in
    // outreach_contact_channel.
    if (const auto traits = state.traits.find(connection.provider); traits && !traits->facts().outreach_contacts)
      continue;
    for (const channels::AllowedSender& sender : *senders) {
      if (sender.connection_id != connection.id || sender.role == "blocked") continue;
      OutreachContact c;
      c.connection_id = connection.id;
      // The sender's id doubles as the chat key, which fits one-to-one chats. Opt-outs, profiles
      // and inbound times are all looked up by it.
      c.chat_key = sender.sender_id;
      // The public id joins both keys: connection "c1" and sender "42" give "c1/42".
      c.contact = fmt::format("{}/{}", connection.id, sender.sender_id);
      c.name = sender.sender_name.empty() ? sender.sender_id : sender.sender_name;
      c.channel = channels::channel_provider_label(connection.provider);
      c.connection = connection.name;
      c.role = sender.role;
      c.provider = connection.provider;
      c.conversation_key = channels::channel_conversation_key(companion_id, provider, connection.id, sender.sender_id);
      c.last_message_at = last_inbound_at(state.store, c.connection_id, c.chat_key);
      // The recorded inbound time wins. A thread's update time is second best and serves for
      // display and sorting.
      if (!c.last_message_at) {
        auto thread = std::find_if(threads.begin(), threads.end(), [&](const ChatActivity& t) {
          return t.connection_id == c.connection_id && t.chat_key == c.chat_key;
        });
        if (thread != threads.end()) c.last_message_at = thread->at;
      }
      reachability(state, c, connection, now_ms);
      ContactProfile profile = stored_profile(state.store, c.connection_id, c.chat_key);
      c.tags = std::move(profile.tags);
      c.notes = std::move(profile.notes);
      out.push_back(std::move(c));
    }
  }
  // Contacts with a known time come first, newest at the top, then those without one; ties go by
  // name. Ana at 100, Bo at 200 and Cy without a time come out as Bo, Ana, Cy. Comparing has_value
  // first keeps the order consistent when only one side has a time, and the stable sort leaves
  // full ties in the order they were listed.
  std::stable_sort(out.begin(), out.end(), [](const OutreachContact& a, const OutreachContact& b) {
    if (a.last_message_at.has_value() != b.last_message_at.has_value()) return a.last_message_at.has_value();
    if (a.last_message_at && *a.last_message_at != *b.last_message_at) return *a.last_message_at > *b.last_message_at;
    return a.name < b.name;
  });
  return out;
}

// Works on its own copy and stores nothing, so a refused call leaves the saved profile as it was
// even if some of its edits were already made. An argument of the wrong type is ignored. A caller
// has to pass the result to save_contact_profile.
Result<ContactProfile> run_update_contact(ContactProfile p, const OrderedJson& arguments) {
  // Removals come before additions, so a full list can swap one tag for another in a single call,
  // and a tag named in both ends up present. An invalid tag is ignored here, since it can't be on
  // the list, but refused among the additions.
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
      // A tag the person already has is not added again and does not count twice towards the
      // limit.
      if (std::find(p.tags.begin(), p.tags.end(), *tag) == p.tags.end()) p.tags.push_back(std::move(*tag));
    }
  if (p.tags.size() > kMaxTags) return fail(fmt::format("At most {} tags per person.", kMaxTags));
  // The replacement comes before the appended line, so notes "a" with append_note "b" end as
  // "a\nb", whatever was there before. A blank text clears the notes.
  if (const OrderedJson* notes = member(arguments, "notes"); notes != nullptr && notes->is_string())
    p.notes = trim(notes->get_ref<const std::string&>());
  if (const OrderedJson* line = member(arguments, "append_note"); line != nullptr && line->is_string()) {
    // A blank line adds nothing, and the first line of empty notes gets no line break in front.
    const std::string text = trim(line->get_ref<const std::string&>());
    if (!text.empty()) p.notes += (p.notes.empty() ? "" : "\n") + text;
  }
  // Counts characters, not bytes, so "é" is one. The check follows both edits, which lets one call
  // shorten the notes and append to them.
  if (utf8_length(p.notes) > kMaxNotes)
    return fail(fmt::format("Notes keep at most {} characters. Shorten them with `notes`.", kMaxNotes));
  return p;
}

// A profile with neither tags nor notes is stored as no row at all; stored_profile reads a missing
// row as the same empty profile.
Result<void> save_contact_profile(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key, const ContactProfile& p) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  if (p.tags.empty() && p.notes.empty())
    return db->run("DELETE FROM channel_contact_profiles WHERE connection_id=?1 AND chat_key=?2", connection_id, chat_key);
  std::string tags;
  for (const std::string& tag : p.tags) tags += (tags.empty() ? "" : ",") + tag;
  // Inserts or overwrites in one statement, so no separate lookup is needed. SQLite accepts this
  // ON CONFLICT target only with a unique index or key on the two columns.
  return db->run(
      "INSERT INTO channel_contact_profiles(connection_id,chat_key,tags,notes,updated_at) VALUES (?1,?2,?3,?4,?5)\n"
      "            ON CONFLICT(connection_id,chat_key) DO UPDATE SET tags=excluded.tags, notes=excluded.notes, "
      "updated_at=excluded.updated_at",
      connection_id, chat_key, tags, p.notes, static_cast<std::int64_t>(now_unix_ms()));
}

// No argument is required, so object_schema gets an empty list and leaves `required` out; a call
// without arguments asks for everyone.
static OrderedJson build_channel_contacts_definition() {
  OrderedJson p = OrderedJson::object();
  p["query"] = typed("string", "Optional. Part of a name, a channel name, a number, a tag or a note to filter by.");
  p["tags"] = string_array("Optional. Only people with all of these tags.");
  p["reachable_only"] = typed("boolean", "Optional. Only the chats a message can reach now.");
  return tool_definition(
      "channel_contacts",
      "List the people you talk with on your messaging channels (WhatsApp, Telegram, Slack\u2026): one-to-one chats with "
      "someone the owner approved. Each has a `contact` id for message_contacts and update_contact, when they last "
      "wrote, whether a message can reach them now, and the tags and notes you keep on them. Use it to find who a "
      "request is about before writing to anyone; match people with your other data (memory, connected apps such as "
      "a CRM) by name, number or notes.",
      object_schema(std::move(p), {}));
}

SharedJson channel_contacts_definition() { return built_once<build_channel_contacts_definition>(); }

// The limits in the text come from the constants that run_update_contact checks, so what the model
// is told and what is enforced change together.
static OrderedJson build_update_contact_definition() {
  OrderedJson p = OrderedJson::object();
  p["contact"] = typed("string", "The `contact` id from channel_contacts.");
  p["add_tags"] = string_array("Optional. Tags to add, such as \"plan: pro\" or \"acme\".");
  p["remove_tags"] = string_array("Optional. Tags to remove.");
  p["notes"] = typed("string", "Optional. Replaces the notes; an empty string clears them.");
  p["append_note"] = typed("string", "Optional. One line added at the end of the notes.");
  return tool_definition(
      "update_contact",
      fmt::format(
      "Keep tags and notes on a person from channel_contacts, so you can find them by what they are later: their "
      "plan, company, customer id, language, the issue you are handling. Only what serves the owner's request; never "
      "passwords, card numbers or other secrets. At most {} tags of {} characters and {} characters of notes per "
      "person. The owner sees and can clear them in Settings.",
          kMaxTags, kMaxTagChars, kMaxNotes),
      object_schema(std::move(p), {"contact"}));
}

SharedJson update_contact_definition() { return built_once<build_update_contact_definition>(); }

// Gives bare digits without the plus sign: "+55 11 99999-9999" becomes "5511999999999", 13 digits.
// From 8 to 15 are accepted. The filter drops only the usual separators; a letter or a plus in the
// middle stays in `digits` and makes the check refuse the whole number.
Result<std::string> normalize_phone_digits(std::string_view text) {
  const std::string trimmed = trim(text);
  std::string_view t = trimmed;
  while (t.starts_with('+')) t.remove_prefix(1);
  std::string digits;
  for (char c : t)
    if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') digits += c;
  const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits.size() < 8 || digits.size() > 15 || !all_digits)
    return fail("Write the number with country and area code, like +55 11 99999-9999.");
  return digits;
}

Result<std::string> normalize_email_address(std::string_view text) {
  std::string address = trim(text);
  while (address.starts_with("mailto:")) address.erase(0, 7);
  // Lowers only ASCII letters, so bytes of other UTF-8 characters are left as they are.
  for (char& c : address)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto refuse = [] { return fail("Write a complete email address, like ana@example.com."); };
  if (address.size() > 254) return refuse();
  if (tools::white_space_words(address).size() != 1 || address.find_first_of(",;<>") != std::string::npos) return refuse();
  const auto at = address.find('@');
  if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) return refuse();
  const std::string_view domain = std::string_view(address).substr(at + 1);
  // The domain needs a dot inside it: "ana@localhost", "ana@.com", "ana@example." and "ana@a..b"
  // are refused. Whether the domain exists is not checked.
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || domain.ends_with('.') ||
      domain.find("..") != std::string_view::npos)
    return refuse();
  return address;
}

// Unlike normalize_phone_digits this keeps the plus and insists on it: "+55 (11) 99999-9999" gives
// "+5511999999999", while the same number without the plus gives none.
std::optional<std::string> sms_chat_number(std::string_view text) {
  std::string cleaned;
  for (char c : text)
    if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') cleaned += c;
  // Between 9 and 16 characters are 8 to 15 digits and the plus. The size test has to come first,
  // because `cleaned` may be empty when its first character is read.
  if (cleaned.size() < 9 || cleaned.size() > 16 || cleaned[0] != '+') return std::nullopt;
  if (!std::all_of(cleaned.begin() + 1, cleaned.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return cleaned;
}

// A store that can't be read counts as an opt-out. A message held back can be sent later, while
// one sent against a person's wish can't be taken back.
bool is_opted_out(const channels::ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  auto db = store.open();
  if (!db) return true;
  auto st = db->prepare("SELECT 1 FROM channel_optout WHERE connection_id=?1 AND chat_key=?2");
  if (!st) return true;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  // Of the three outcomes, an error and a found row both give true; only a finished lookup without
  // a row gives false.
  return !row || *row;
}

void log_outreach(const channels::ChannelsStore& store, std::string_view companion_id, const OutreachContact& contact,
                  std::string_view text, std::string_view status, std::string_view detail, std::string_view reason,
                  std::int64_t now_ms) {
  // The caller learns nothing of a failure; the log keeps it.
  auto db = store.open();
  if (!db) {
    append_app_log(fmt::format("ui  could not write the outreach log: {}", db.error().message));
    return;
  }
  // The detail is cut to 300 characters, while the message text and the reason are stored whole.
  auto logged = db->run(
      "INSERT INTO channel_outreach(companion_id,connection_id,chat_key,contact_name,text,status,detail,reason,at)\n"
      "            VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      companion_id, contact.connection_id, contact.chat_key, contact.name, text, status, cut_chars(detail, 300), reason,
      now_ms);
  if (!logged) append_app_log(fmt::format("ui  could not write the outreach log: {}", logged.error().message));
  // Keeps the 1000 rows with the highest ids, across all companions: with ids 1 to 1005 the first
  // five go. It runs even when the insert failed, and its own failure does not undo a logged row.
  auto trimmed =
      db->run("DELETE FROM channel_outreach WHERE id NOT IN (SELECT id FROM channel_outreach ORDER BY id DESC LIMIT 1000)");
  if (!trimmed) append_app_log(fmt::format("ui  could not trim the outreach log: {}", trimmed.error().message));
}

namespace {

// The mode changes a single sentence of the description; the schema is the same for all three.
OrderedJson build_message_contacts_definition(std::string_view mode) {
  OrderedJson form_props = OrderedJson::object();
  form_props["name"] = typed("string", "WhatsApp: the template name. WeChat: the template id.");
  form_props["language"] = typed("string", "WhatsApp: the template language code, such as pt_BR.");
  form_props["parameters"] = string_array("WhatsApp: the body values for {{1}}, {{2}}\u2026, in order.");
  form_props["fields"] = typed("object", "WeChat: each field name (thing1, time2\u2026) with its value.");
  OrderedJson form = typed("object",
                           "Only for a contact with needsTemplate (WhatsApp Cloud or a WeChat Official Account whose "
                           "window is closed): an approved template the owner gave you. Never invent one.");
  form["properties"] = std::move(form_props);
  form["required"] = OrderedJson::array({"name"});
  OrderedJson item_props = OrderedJson::object();
  item_props["contact"] = typed("string", "The `contact` id from channel_contacts.");
  item_props["text"] = typed("string", "The message for this person. Not needed with a template.");
  item_props["template"] = std::move(form);
  OrderedJson props = OrderedJson::object();
  // Only `contact` is required of a message, because either `text` or `template` carries the
  // content; the schema itself does not insist on one of them.
  props["messages"] = array_schema(kMessagesPerCall, object_schema(std::move(item_props), {"contact"}));
  props["reason"] = typed("string", "One line on why, for the owner's card and log: who asked and what for.");
  OrderedJson schema = object_schema(std::move(props), {"messages", "reason"});
  // A mode other than "on" or "ask" gets the text for "off", in line with the default of
  // outreach_settings.
  const std::string_view sentence = mode == "on"    ? "It sends at once; email still asks the owner first."
                                    : mode == "ask" ? "The owner approves each batch on a card before anything is sent."
                                                    : "Off for you right now: calling it only explains how the owner "
                                                      "turns it on.";
  return tool_definition(
      "message_contacts",
      fmt::format(
      "Send a message you start yourself to people from channel_contacts, on their own channel. Only when the owner, "
      "or a companion writing for the owner, asked you to reach these people. Write each message for its person, in "
      "their language, as plain text without Markdown, and say who you are when they may not expect you. At most {} "
      "people per call, {} messages per person a day and {} an hour in all. {} Their replies arrive in their chats as "
      "usual and you answer them there. When it returns, say in one line how many were sent and why any were not.",
          kMessagesPerCall, kSendsPerPersonDay, kSendsPerHour, sentence),
      std::move(schema));
}

// built_once takes its builder as a template argument, which can't carry a mode, so each mode has
// a function of its own.
OrderedJson message_contacts_on() { return build_message_contacts_definition("on"); }
OrderedJson message_contacts_ask() { return build_message_contacts_definition("ask"); }
OrderedJson message_contacts_off() { return build_message_contacts_definition("off"); }

}  // namespace

// The text differs only by the three modes: each is built once.
SharedJson message_contacts_definition(std::string_view mode) {
  if (mode == "on") return built_once<message_contacts_on>();
  if (mode == "ask") return built_once<message_contacts_ask>();
  return built_once<message_contacts_off>();
}

static OrderedJson build_start_conversation_definition() {
  std::vector<std::string> bases;
  // Each entry pairs the word for `basis` with its explanation; the pairs end up in the
  // description, joined with semicolons.
  for (const auto& b : kConsentBases) bases.push_back(fmt::format("`{}`: {}", b[0], b[1]));
  OrderedJson basis = OrderedJson::object();
  basis["type"] = "string";
  // These words are written out here, while the explanations come from kConsentBases, so a new
  // basis has to be added in both places.
  basis["enum"] = OrderedJson::array({"opted_in", "customer", "asked"});
  OrderedJson consent_props = OrderedJson::object();
  consent_props["basis"] = std::move(basis);
  consent_props["evidence"] =
      typed("string", "Where the consent comes from, such as \"site sign-up form, 2026-11-02\" or \"order 4411\".");
  OrderedJson consent = object_schema(std::move(consent_props), {"basis", "evidence"});
  OrderedJson person_props = OrderedJson::object();
  person_props["to"] = typed("string", "The phone number with country code (WhatsApp, SMS) or the email address.");
  person_props["name"] = typed("string", "The person's name.");
  person_props["text"] =
      typed("string", "The first message. Say who you are and on whose behalf, and that they can reply stop.");
  person_props["consent"] = std::move(consent);
  OrderedJson props = OrderedJson::object();
  props["connection"] = typed("string", "Optional when you have only one WhatsApp, SMS or email channel: its name.");
  props["reason"] = typed("string", "Who asked for this and what for, in one sentence. The owner sees it on the card.");
  // A person needs all four fields, consent included, and the consent needs both its basis and its
  // evidence, so a call without a stated source doesn't fit the schema.
  props["people"] =
      array_schema(kNewPeoplePerCall, object_schema(std::move(person_props), {"to", "name", "text", "consent"}));
  // `connection` stays optional, since a companion with a single suitable channel has nothing to
  // choose.
  OrderedJson schema = object_schema(std::move(props), {"reason", "people"});
  return tool_definition(
      "start_conversation",
      fmt::format(
      "Write first to someone who has never talked with you, on WhatsApp, SMS or email, for example a customer from "
      "the owner's CRM. Only when the owner asked for it and you know why the person agreed to be contacted: {}. Put "
      "where that comes from in `evidence` (the form, the order, the date); never guess it. The owner approves every "
      "call on a card, whatever the mode. After a send the person is one of your contacts and their reply comes to "
      "you. People who already talk with you go through message_contacts. At most {} people per call and {} new "
      "people a day.",
          fmt::join(bases, "; "), kNewPeoplePerCall, kNewPeoplePerDay),
      std::move(schema));
}

SharedJson start_conversation_definition() { return built_once<build_start_conversation_definition>(); }

}  // namespace qv::outreach
