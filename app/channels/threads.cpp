/*
 * Builds a companion's list of channel chats from its stored conversations. Conversation keys are
 * split into connection and chat, joined with the connections and allowed senders, and reduced to
 * one thread per chat. load_channel_threads is the centre: the list command turns its result into
 * JSON, and the history command uses it to check that a key belongs to the companion. Key parsing
 * and the pairing check also serve the sends and clears from the workspace.
 */
#include "app/channels/threads.h"

#include <algorithm>
#include <map>

#include "app/channels/connections.h"
#include "app/channels/reply_turn.h"
#include "app/channels/roles.h"
#include "app/channels/store.h"
#include "app/chat/chat.h"
#include "app/chat/history_view.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/memory/chat_store.h"
#include "app/channels/outreach.h"
#include "app/settings/settings.h"

namespace qv::channels {

namespace {

constexpr std::string_view kChannelMark = ":channel:";
constexpr std::size_t kConnectionIdLength = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The companion's model provider, empty when its record cannot be loaded.
std::string companion_provider(const ChannelsState& state, std::string_view companion_id) {
  const settings::Settings settings =
      state.services.settings ? state.services.settings->settings() : settings::Settings();
  auto companion = companions::load_companion(*state.services.companions, companion_id, companions::companion_settings(settings));
  return companion ? companion->provider : std::string();
}

// Gives nothing for a row that must not be listed: a malformed key, a subagent's conversation, or
// a connection that is gone or answers for another companion.
std::optional<ChannelThread> thread_from_row(const ChannelsStore& store, const ChannelConversationRow& row, std::string_view companion_id,
                                             std::string_view provider,
                                             const std::vector<ChannelConnection>& connections,
                                             const std::vector<AllowedSender>& senders) {
  auto parsed = parse_channel_conversation_key(row.key);
  if (!parsed) return std::nullopt;
  const std::string& connection_id = parsed->first;
  const std::string& chat_key = parsed->second;
  // Subagent conversations are never shown.
  if (chat_key.find("#subagent:") != std::string::npos) return std::nullopt;
  auto connection = std::find_if(connections.begin(), connections.end(), [&](const ChannelConnection& c) {
    return c.id == connection_id && c.companion_id == companion_id;
  });
  if (connection == connections.end()) return std::nullopt;
  // A sender is matched by chat key, so this finds the person whose own id names the chat.
  auto sender = std::find_if(senders.begin(), senders.end(), [&](const AllowedSender& s) {
    return s.connection_id == connection_id && s.sender_id == chat_key;
  });
  ChannelThread t;
  t.key = row.key;
  t.connection_id = connection_id;
  t.connection_name = connection->name;
  t.provider = connection->provider;
  t.chat_key = chat_key;
  t.paired = sender != senders.end();
  // Messages that used the owner's address without proof were answered as a guest's: the
  // chat is a guest's, shown under the address they came from.
  const auto unproven = unproven_chat_origin(chat_key);
  if (t.paired) t.role = sender->role;
  else if (unproven) t.role = "guest";
  else t.role = is_unpaired_chat(store, connection_id, chat_key) ? "unpaired" : "owner";
  // The name falls back from the sender's stored name to the unproven address, then to the raw
  // chat key.
  t.sender_name = t.paired && !sender->sender_name.empty() ? sender->sender_name : unproven.value_or(chat_key);
  t.updated_at = row.updated_at;
  t.preview = row.preview;
  // Mirrors the refusals of plan_send, so change the two together. A guest's chat counts as
  // writable here even before it is taken over; plan_send still asks for the takeover.
  t.can_reply = row.key == channel_conversation_key(companion_id, provider, connection_id, chat_key) &&
                connection->enabled && outreach::is_channel_provider(connection->provider) && t.role != "blocked" &&
                t.role != "unpaired";
  return t;
}

}  // namespace

// Takes the id and chat key that follow the first mark and ignores what stands before it. For
// "x:channel:", 32 hex digits and ":12:34" the chat key is "12:34", since later colons belong to
// it.
std::optional<std::pair<std::string, std::string>> parse_channel_conversation_key(std::string_view key) {
  const auto mark = key.find(kChannelMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = key.substr(mark + kChannelMark.size());
  // At least 34 characters: the id, its colon and one character of chat key, so an empty chat key
  // is refused. The check also keeps the index below in range.
  if (rest.size() < kConnectionIdLength + 2) return std::nullopt;
  const std::string_view id = rest.substr(0, kConnectionIdLength);
  if (!std::all_of(id.begin(), id.end(), is_hex) || rest[kConnectionIdLength] != ':') return std::nullopt;
  return std::pair{std::string(id), std::string(rest.substr(kConnectionIdLength + 1))};
}

Result<std::vector<ChannelConversationRow>> list_channel_conversations(memory::ChatStore& store,
                                                                       std::string_view companion_id) {
  // The provider column holds the whole conversation key, so a prefix pattern finds the
  // companion's channel conversations under every provider.
  const std::string pattern = memory::companion_thread_pattern(companion_id) + std::string(kChannelMark) + "%";
  return store.use([&](Db& db) -> Result<std::vector<ChannelConversationRow>> {
    std::vector<ChannelConversationRow> rows;
    {
      // Several live conversations may share a key. Grouping makes them one row with the latest
      // time, newest first.
      auto st = db.prepare(
          "SELECT provider,MAX(updated_at) FROM conversations WHERE provider LIKE ?1 ESCAPE '\\' AND archived=0 "
          "GROUP BY provider ORDER BY 2 DESC");
      if (!st) return std::move(st).error();
      st->bind_all(pattern);
      for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        rows.push_back({st->text(0), st->int64(1), {}});
      }
    }
    // Runs after the block above has closed its statement. A conversation whose messages cannot be
    // loaded keeps an empty preview and stays in the list.
    for (auto& row : rows) {
      auto messages = memory::load_live_messages(db, row.key);
      if (!messages) continue;
      row.preview = memory::conversation_preview(*messages).value_or("");
    }
    return rows;
  });
}

// True when the chat's own person has written there but is no longer allowed: a sender row 77 in
// chat 77 with no allowed entry for 77. A chat whose recorded senders all differ from its key
// gives false. Any store failure gives true, which blocks writing.
bool is_unpaired_chat(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  auto db = store.open();
  if (!db) return true;
  auto st = db->prepare(
      "SELECT EXISTS(SELECT 1 FROM channel_chat_senders WHERE connection_id=?1 AND chat_key=?2 AND sender_id=?2) "
      "AND NOT EXISTS(SELECT 1 FROM channel_allowed WHERE connection_id=?1 AND sender_id=?2)");
  if (!st) return true;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  if (!row || !*row) return true;
  return st->int64(0) != 0;
}

Result<std::vector<ChannelThread>> load_channel_threads(ChannelsState& state, chat::Chat& chat,
                                                        std::string_view companion_id) {
  if (!chat.store.is_open()) return fail(std::string(memory::kChatStorageUnavailable));
  auto connections = list_channel_connections(state);
  if (!connections) return std::move(connections).error();
  auto senders = list_allowed_senders(state.store);
  if (!senders) return std::move(senders).error();
  const std::string provider = companion_provider(state, companion_id);
  auto rows = list_channel_conversations(chat.store, companion_id);
  if (!rows) return std::move(rows).error();

  std::vector<ChannelThread> threads;
  // Maps a chat to its index in threads; an index stays valid when the vector grows, a pointer
  // would not.
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  for (const auto& row : *rows) {
    auto thread = thread_from_row(state.store, row, companion_id, provider, *connections, *senders);
    if (!thread) continue;
    std::pair<std::string, std::string> chat_id{thread->connection_id, thread->chat_key};
    auto [at, fresh] = seen.try_emplace(std::move(chat_id), threads.size());
    if (fresh) {
      threads.push_back(std::move(*thread));
      continue;
    }
    ChannelThread& kept = threads[at->second];
    const auto canonical = [&](const ChannelThread& t) {
      return t.key == channel_conversation_key(companion_id, provider, t.connection_id, t.chat_key);
    };
    // A key of the current provider wins over an older provider's, even when it is less recent:
    // current at 500 beats older at 900. Between two of the same kind the later update wins, and a
    // tie keeps the first.
    const bool later_canonical = canonical(*thread);
    const bool kept_canonical = canonical(kept);
    if ((later_canonical && !kept_canonical) ||
        (later_canonical == kept_canonical && thread->updated_at > kept.updated_at))
      kept = std::move(*thread);
  }
  // Sorted again because a replacement above takes the place of a row with a different time.
  std::stable_sort(threads.begin(), threads.end(),
                   [](const ChannelThread& a, const ChannelThread& b) { return a.updated_at > b.updated_at; });
  return threads;
}

OrderedJson channel_thread_json(const ChannelThread& t) {
  OrderedJson j = OrderedJson::object();
  j["key"] = t.key;
  j["connectionId"] = t.connection_id;
  j["connectionName"] = t.connection_name;
  j["provider"] = t.provider;
  j["chatKey"] = t.chat_key;
  j["senderName"] = t.sender_name;
  j["role"] = t.role;
  j["paired"] = t.paired;
  j["updatedAt"] = t.updated_at;
  j["preview"] = t.preview;
  j["canReply"] = t.can_reply;
  return j;
}

Result<OrderedJson> channel_threads(std::string_view window, ChannelsState& state, chat::Chat& chat,
                                    std::string_view companion_id) {
  // The list is open to the island window as well, while a chat's messages in
  // channel_thread_history are for the workspace alone.
  if (window != "island" && window != "workspace") return fail(std::string(kOnlyStudioShows));
  auto threads = load_channel_threads(state, chat, companion_id);
  if (!threads) return std::move(threads).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& t : *threads) out.push_back(channel_thread_json(t));
  return out;
}

Result<OrderedJson> channel_thread_history(std::string_view window, ChannelsState& state, chat::Chat& chat,
                                           std::string_view companion_id, std::string_view key) {
  if (window != "workspace") return fail(std::string(kOnlyStudioShows));
  auto threads = load_channel_threads(state, chat, companion_id);
  if (!threads) return std::move(threads).error();
  // The key must be in the companion's reduced list, so another companion's chat, a subagent's
  // conversation or a key dropped in favour of the current provider's is not opened.
  const bool known = std::any_of(threads->begin(), threads->end(), [&](const ChannelThread& t) { return t.key == key; });
  if (!known) return fail(std::string(kNotCompanionThread));
  return chat::thread_history_json(chat, key);
}

}  // namespace qv::channels
