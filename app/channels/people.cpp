/*
 * Answers the settings and workspace windows' requests about outreach: modes, send log, opt-outs,
 * contact profiles and the list of people. Each command checks the window label before it touches
 * the store, then opens its own database handle or hands the write to the outreach code. Reads
 * build JSON row by row and mostly fail as a whole on a database error, while missing names and a
 * companion whose contacts cannot be listed are tolerated. Writes check their input first, so a
 * refused call changes nothing. The registration at the end binds the commands to the caller's
 * label and the shared state.
 */
#include "app/channels/people.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/channels/commands.h"
#include "app/channels/connections.h"
#include "app/channels/roles.h"
#include "app/channels/store.h"
#include "app/chat/chat.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/utf8.h"
#include "app/ipc/commands.h"
#include "app/channels/outreach.h"
#include "app/settings/settings.h"

namespace qv::channels {

namespace {

constexpr std::size_t kStateLog = 30;
// Caps the profiles in the state answer; the most recently updated ones are kept.
constexpr std::size_t kStateProfiles = 50;
// Shared by the full log and the people list, so a person's sends are looked up among the newest
// 1000 rows of the whole log, not of that person.
constexpr std::size_t kLogLimit = 1000;
constexpr std::size_t kSendsPerPerson = 5;

// One refusal for every command here; an `Error` converts to a `Result` of either JSON or void.
Error only_settings() { return fail(std::string(kOnlySettings)); }

// Chat names: the approved sender of the connection whose id is the chat key, when named.
class ChatNames {
 public:
  // Loads the senders once, so each name is a map lookup and not a query. If the list cannot be
  // read the map stays empty and `of` falls back to the chat key.
  explicit ChatNames(const ChannelsStore& store) {
    if (auto senders = list_allowed_senders(store))
      for (auto& s : *senders) names_.emplace(s.connection_id + '\x1f' + s.sender_id, std::move(s.sender_name));
  }
  std::string of(const std::string& connection_id, const std::string& chat_key) const {
    auto it = names_.find(connection_id + '\x1f' + chat_key);
    return it == names_.end() || it->second.empty() ? chat_key : it->second;
  }

 private:
  std::map<std::string, std::string> names_;
};

// Turns the comma-joined column back into a list and drops empty pieces: "a,,b" gives "a" and "b",
// and an empty column gives no tags. This relies on tags never holding a comma, which
// `channel_profile_set` tells its caller.
std::vector<std::string> split_tags(std::string_view stored) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  // The bound includes the end, where `find` returns npos and the last piece is closed. For "a,b"
  // the starts are 0, 2 and then 4, which is past the size 3 and ends the loop.
  while (start <= stored.size()) {
    std::size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    if (comma > start) tags.emplace_back(stored.substr(start, comma - start));
    start = comma + 1;
  }
  return tags;
}

// Newest rows first, by descending id, so the limit cuts off the oldest. A failed step drops the
// rows gathered so far and returns the error.
Result<OrderedJson> read_log(Db& db, std::size_t limit) {
  auto st = db.prepare(
      "SELECT companion_id,connection_id,contact_name,text,status,detail,reason,at FROM channel_outreach "
      "ORDER BY id DESC LIMIT ?1");
  if (!st) return std::move(st).error();
  st->bind(1, static_cast<std::int64_t>(limit));
  OrderedJson out = OrderedJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    OrderedJson e = OrderedJson::object();
    e["companionId"] = st->text(0);
    e["connectionId"] = st->text(1);
    e["contactName"] = st->text(2);
    e["text"] = st->text(3);
    e["status"] = st->text(4);
    e["detail"] = st->text(5);
    e["reason"] = st->text(6);
    e["at"] = st->int64(7);
    out.push_back(std::move(e));
  }
  return out;
}

// Maps companion id to mode. A companion set to off by `channel_outreach_set` has no row and so is
// missing from the object.
Result<OrderedJson> read_modes(Db& db) {
  auto st = db.prepare("SELECT key,value FROM channel_prefs WHERE key LIKE 'outreach:%'");
  if (!st) return std::move(st).error();
  std::map<std::string, std::string> modes;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const std::string key = st->text(0);
    // SQLite's LIKE ignores ASCII case by default, so this exact check drops a key such as
    // "OUTREACH:x".
    if (!key.starts_with("outreach:")) continue;
    const std::string value = st->text(1);
    // A stored value that is no known mode is left out, so the window gets only words the parser
    // accepts.
    if (!parse_outreach_mode(value)) continue;
    // Skips the 9 characters of "outreach:", so "outreach:c7" becomes "c7".
    modes.emplace(key.substr(9), value);
  }
  OrderedJson out = OrderedJson::object();
  for (auto& [id, mode] : modes) out[id] = mode;
  return out;
}

// A store that cannot tell shows the person as opted out, as the tools treat them.
bool opted_out(Db& db, std::string_view connection_id, std::string_view chat_key) {
  auto st = db.prepare("SELECT 1 FROM channel_optout WHERE connection_id=?1 AND chat_key=?2");
  if (!st) return true;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  return !row || *row;
}

}  // namespace

// Exact match, with no trimming or case folding: "On" gives nullopt. Reading skips such a value
// and setting refuses it.
std::optional<OutreachMode> parse_outreach_mode(std::string_view text) {
  if (text == "off") return OutreachMode::off;
  if (text == "ask") return OutreachMode::ask;
  if (text == "on") return OutreachMode::on;
  return std::nullopt;
}

// Gathers everything for the outreach view over one database handle. An error in any of these
// queries fails the whole answer, so the window never shows a partial state as complete.
Result<OrderedJson> channel_outreach_state(std::string_view window, const ChannelsStore& store) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto modes = read_modes(*db);
  if (!modes) return std::move(modes).error();
  auto log = read_log(*db, kStateLog);
  if (!log) return std::move(log).error();
  // Counted apart from the log because that is cut at 30: with 42 rows the answer holds 30 entries
  // and a total of 42.
  std::int64_t total = 0;
  {
    auto st = db->prepare("SELECT COUNT(*) FROM channel_outreach");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (*row) total = st->int64(0);
  }
  // Built once and used for both the opt-outs and the profiles.
  const ChatNames names(store);
  OrderedJson opt_outs = OrderedJson::array();
  {
    auto st = db->prepare("SELECT connection_id,chat_key,at FROM channel_optout ORDER BY at DESC");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      OrderedJson o = OrderedJson::object();
      o["connectionId"] = st->text(0);
      o["chatKey"] = st->text(1);
      o["name"] = names.of(st->text(0), st->text(1));
      o["at"] = st->int64(2);
      opt_outs.push_back(std::move(o));
    }
  }
  OrderedJson profiles = OrderedJson::array();
  {
    auto st = db->prepare(
        "SELECT connection_id,chat_key,tags,notes,updated_at FROM channel_contact_profiles "
        "ORDER BY updated_at DESC LIMIT ?1");
    if (!st) return std::move(st).error();
    st->bind(1, static_cast<std::int64_t>(kStateProfiles));
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      OrderedJson p = OrderedJson::object();
      p["connectionId"] = st->text(0);
      p["chatKey"] = st->text(1);
      p["name"] = names.of(st->text(0), st->text(1));
      p["tags"] = split_tags(st->text(2));
      p["notes"] = st->text(3);
      p["updatedAt"] = st->int64(4);
      profiles.push_back(std::move(p));
    }
  }
  OrderedJson out = OrderedJson::object();
  out["modes"] = std::move(*modes);
  out["log"] = std::move(*log);
  out["logTotal"] = total;
  out["optOuts"] = std::move(opt_outs);
  out["profiles"] = std::move(profiles);
  return out;
}

// Returns the bare array, with entries shaped like those in the state's `log`, up to the larger
// limit.
Result<OrderedJson> channel_outreach_log(std::string_view window, const ChannelsStore& store) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto db = store.open();
  if (!db) return std::move(db).error();
  return read_log(*db, kLogLimit);
}

// The mode is checked before any loading, and the companion must load before anything is written,
// so no preference is stored for an unknown id. That holds for off as well.
Result<void> channel_outreach_set(std::string_view window, const ChannelsStore& store, const companions::CompanionsStore& companion_store, std::string_view companion_id, std::string_view mode) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto parsed = parse_outreach_mode(mode);
  if (!parsed) return fail("Unknown outreach mode.");
  auto companion =
      companions::load_companion(companion_store, companion_id, companions::companion_settings(settings::load_settings()));
  if (!companion) return std::move(companion).error();
  auto db = store.open();
  if (!db) return std::move(db).error();
  const std::string key = "outreach:" + std::string(companion_id);
  // Off is kept as the absence of a row, so `read_modes` has nothing to list for this companion.
  if (*parsed == OutreachMode::off) return db->run("DELETE FROM channel_prefs WHERE key=?1", key);
  // The upsert keeps one row per companion, so setting "ask" and then "on" leaves "on". The raw
  // text can be stored because the parser accepts exact words only.
  return db->run("INSERT INTO channel_prefs(key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 key, mode);
}

// Removes the opt-out of one chat on one connection; the same person's opt-outs elsewhere stay. In
// SQL, deleting a row that is not there is no error, so repeating the call does no harm.
Result<void> channel_optout_clear(std::string_view window, const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("DELETE FROM channel_optout WHERE connection_id=?1 AND chat_key=?2", connection_id, chat_key);
}

// Builds the whole profile in memory and saves it last, so one bad tag or overlong notes leave the
// stored profile as it was. The given tags and notes make up the complete new profile and are not
// merged with the old one here.
Result<void> channel_profile_set(std::string_view window, const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key,
                                 const std::vector<std::string>& tags, std::string_view notes) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  tools::ContactProfile profile;
  for (const auto& tag : tags) {
    auto normal = tools::outreach_tag(tag);
    if (!normal || normal->empty()) return fail(fmt::format("A tag is 1 to {} characters without commas.", 40));
    // Compares the normalised forms, so two spellings that normalise alike count as one tag and
    // the first position is kept.
    if (std::find(profile.tags.begin(), profile.tags.end(), *normal) == profile.tags.end())
      profile.tags.push_back(std::move(*normal));
  }
  // Checked after duplicates are dropped: 22 tags with 3 repeats leave 19 and pass.
  if (profile.tags.size() > 20) return fail(fmt::format("At most {} tags per person.", 20));
  profile.notes = trim(notes);
  // Measured after the trim, so surrounding blanks do not use up the limit.
  if (utf8_length(profile.notes) > 2000) return fail(fmt::format("Notes keep at most {} characters.", 2000));
  return outreach::save_contact_profile(store, connection_id, chat_key, profile);
}

// Clearing is a save of a profile with no tags and empty notes, through the same path as a normal
// save.
Result<void> channel_profile_clear(std::string_view window, const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  return outreach::save_contact_profile(store, connection_id, chat_key, tools::ContactProfile{});
}

// Joins three sources per contact: the live directory of each companion, the send log and the
// consent records. Log and consents are read once up front and matched in memory by connection and
// chat key; the opt-out is queried for each person.
Result<OrderedJson> channel_people(std::string_view window, ChannelsState& state, chat::Chat* chat) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto connections = list_channel_connections(state);
  if (!connections) return std::move(connections).error();
  std::vector<std::string> companion_ids;
  for (const auto& c : *connections)
    if (!c.companion_id.empty()) companion_ids.push_back(c.companion_id);
  // A companion with several connections appears once per connection. Without sorting and removing
  // repeats its contacts would be listed again for each one; `std::unique` only drops neighbours,
  // hence the sort first.
  std::sort(companion_ids.begin(), companion_ids.end());
  companion_ids.erase(std::unique(companion_ids.begin(), companion_ids.end()), companion_ids.end());
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  struct Send {
    std::string companion_id, connection_id, chat_key, text, status;
    std::int64_t at = 0;
  };
  std::vector<Send> sends;
  {
    auto st = db->prepare(
        "SELECT companion_id,connection_id,chat_key,text,status,at FROM channel_outreach ORDER BY id DESC LIMIT ?1");
    if (!st) return std::move(st).error();
    st->bind(1, static_cast<std::int64_t>(kLogLimit));
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      sends.push_back({st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->int64(5)});
    }
  }
  // Keyed by connection and chat key together, since the same chat key may occur on two
  // connections. If a pair came twice, `emplace` would keep the first.
  std::map<std::pair<std::string, std::string>, OrderedJson> consents;
  {
    auto st = db->prepare("SELECT connection_id,chat_key,how,evidence,address,at FROM channel_consent");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      OrderedJson c = OrderedJson::object();
      c["basis"] = st->text(2);
      c["evidence"] = st->text(3);
      c["address"] = st->text(4);
      c["at"] = st->int64(5);
      consents.emplace(std::pair{st->text(0), st->text(1)}, std::move(c));
    }
  }
  // Keeps the sort keys beside the finished JSON, so sorting need not read them back out of it.
  struct Person {
    std::optional<std::int64_t> last;
    std::string name;
    OrderedJson json;
  };
  std::vector<Person> people;
  for (const auto& companion_id : companion_ids) {
    auto contacts = outreach::list_channel_contacts(state, companion_id, state.services.unix_ms(), {},
                                                    outreach::chat_activity(state, chat, companion_id));
    // One companion whose contacts cannot be listed is skipped and the others are still shown,
    // unlike the store reads above, which end the call.
    if (!contacts) continue;
    for (const auto& c : *contacts) {
      OrderedJson p = OrderedJson::object();
      p["connectionId"] = c.connection_id;
      p["chatKey"] = c.chat_key;
      p["companionId"] = companion_id;
      p["name"] = c.name;
      p["channel"] = c.channel;
      p["connection"] = c.connection;
      p["role"] = c.role;
      p["lastMessageAt"] = c.last_message_at ? OrderedJson(*c.last_message_at) : OrderedJson(nullptr);
      // `reachable` and `whyNot` come from the same optional: no reason means reachable.
      // `optedOut` is a separate lookup in the store.
      p["reachable"] = !c.why_not.has_value();
      p["whyNot"] = c.why_not ? OrderedJson(*c.why_not) : OrderedJson(nullptr);
      p["needsTemplate"] = c.needs_template;
      p["optedOut"] = opted_out(*db, c.connection_id, c.chat_key);
      p["tags"] = c.tags;
      p["notes"] = c.notes;
      OrderedJson chat_sends = OrderedJson::array();
      for (const auto& s : sends) {
        // `sends` is newest first, so stopping at five keeps the latest five.
        if (chat_sends.size() >= kSendsPerPerson) break;
        // Matches the chat and not the companion, so a send by another companion in the same chat
        // is included too; that is why each entry carries its own `companionId`.
        if (s.connection_id != c.connection_id || s.chat_key != c.chat_key) continue;
        chat_sends.push_back(OrderedJson{{"companionId", s.companion_id}, {"text", s.text}, {"status", s.status},
                                         {"at", s.at}});
      }
      p["sends"] = std::move(chat_sends);
      auto consent = consents.find({c.connection_id, c.chat_key});
      p["consent"] = consent == consents.end() ? OrderedJson(nullptr) : consent->second;
      people.push_back({c.last_message_at, c.name, std::move(p)});
    }
  }
  // Most recent conversation first, people without one last, ties by name. Ann at 100, Bob with
  // none and Cid at 300 come out as Cid, Ann, Bob. The stable sort leaves full ties in companion
  // id order.
  std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) {
    if (a.last.has_value() != b.last.has_value()) return a.last.has_value();
    // Past the check above both have a time or neither does, so testing `a.last` is enough to read
    // both.
    if (a.last && *a.last != *b.last) return *a.last > *b.last;
    return a.name < b.name;
  });
  OrderedJson out = OrderedJson::array();
  for (auto& p : people) out.push_back(std::move(p.json));
  return out;
}

// The listed argument names follow the order of each handler's trailing parameters. Many of those
// are plain strings, so a swapped pair would still compile; change both lists together. The
// caller's label is passed as the window, and the permission check happens inside the called
// function.
void register_people_commands(ipc::CommandRegistry& r) {
  r.sync_blocking("channel_people", {}, [](const ipc::Caller& caller, ChannelsState& state, chat::Chat& chat) {
    return channel_people(caller.label(), state, &chat);
  });
  r.sync_blocking("channel_outreach_state", {}, [](const ipc::Caller& caller, ChannelsState& state) {
    return channel_outreach_state(caller.label(), state.store);
  });
  r.sync_blocking("channel_outreach_log", {}, [](const ipc::Caller& caller, ChannelsState& state) {
    return channel_outreach_log(caller.label(), state.store);
  });
  r.sync_blocking("channel_outreach_set", {"companionId", "mode"},
                  [](const ipc::Caller& caller, ChannelsState& state, companions::CompanionsStore& companion_store,
                     std::string companion_id, std::string mode) {
                    return channel_outreach_set(caller.label(), state.store, companion_store, companion_id, mode);
                  });
  r.sync_blocking("channel_optout_clear", {"connectionId", "chatKey"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string connection_id, std::string chat_key) {
                    return channel_optout_clear(caller.label(), state.store, connection_id, chat_key);
                  });
  r.sync_blocking("channel_profile_set", {"connectionId", "chatKey", "tags", "notes"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string connection_id, std::string chat_key,
                     std::vector<std::string> tags, std::string notes) {
                    return channel_profile_set(caller.label(), state.store, connection_id, chat_key, tags, notes);
                  });
  r.sync_blocking("channel_profile_clear", {"connectionId", "chatKey"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string connection_id, std::string chat_key) {
                    return channel_profile_clear(caller.label(), state.store, connection_id, chat_key);
                  });
}

}  // namespace qv::channels
