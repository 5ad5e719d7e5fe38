/*
 * Merges what two companions said to each other from two places: the cached thread each one keeps
 * for the other, and the exchange turns in companions.db. Each source is reduced to `Line` values
 * with a speaker, a text and an optional time, gathered in one vector, then sorted and written out
 * as JSON. Messages that are not plain speech, such as tool calls and acknowledgments, are dropped
 * on the way. A source that is missing or unreadable adds nothing and does not stop the others.
 */
#include "app/chat/peer_thread.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/core/utf8.h"
#include "app/settings/settings.h"
#include "app/core/mutex.h"

namespace qv::chat {

namespace {

// Matches the pair whichever of them began the exchange. Adding the step to the exchange's start
// gives each turn its own time: a start of 1000 with steps 0, 1 and 2 gives 1000, 1001 and 1002,
// so the later sort by time keeps the turns in order.
constexpr std::string_view kExchangeTurns =
    "SELECT t.speaker_id, t.text, e.created_at + t.step, t.meta\n"
    "FROM exchange_turns t JOIN exchanges e ON e.id=t.exchange_id\n"
    "WHERE ((e.origin_id=?1 AND e.target_id=?2) OR (e.origin_id=?2 AND e.target_id=?1)) AND t.speaker_id<>'quonvelli'\n"
    "ORDER BY e.created_at, t.step";

struct Line {
  std::string speaker_id;
  std::string speaker_name;
  std::string content;
  std::optional<std::int64_t> at;
};

std::string display_name(const companions::CompanionsStore& store, std::string_view id,
                         const companions::CompanionSettings& settings) {
  auto companion = companions::load_companion(store, id, settings);
  return companion ? companion->name : std::string(id);
}

// Gives the trimmed text of a message, or none when it is blank. Text parts are joined by line
// breaks, so "a" and "b" become "a\nb"; a single part of another type rejects the whole message,
// not just that part.
std::optional<std::string> line_content(const OrderedJson& content) {
  std::string text;
  if (content.is_string()) {
    text = trim(content.get<std::string>());
  } else if (content.is_array()) {
    std::vector<std::string> parts;
    for (const auto& part : content) {
      if (!part.is_object() || part.value("type", OrderedJson()) != "text") return std::nullopt;
      auto t = part.find("text");
      parts.push_back(t != part.end() && t->is_string() ? t->get<std::string>() : std::string());
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
    text = trim(joined);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// The thread belongs to `owner`, so its "assistant" messages are the owner's words and its "user"
// messages the peer's. Both arguments serve as templates: id and name are copied, then content and
// time are filled in.
std::optional<Line> peer_thread_line(const OrderedJson& m, const Line& owner, const Line& peer) {
  if (!m.is_object()) return std::nullopt;
  auto content = m.find("content");
  if (content == m.end()) return std::nullopt;
  auto text = line_content(*content);
  if (!text) return std::nullopt;
  const std::string role = m.value("role", OrderedJson()).is_string() ? m["role"].get<std::string>() : "";
  Line line;
  if (role == "user") {
    line = peer;
  } else if (role == "assistant") {
    auto calls = m.find("tool_calls");
    if (calls != m.end() && calls->is_array() && !calls->empty()) return std::nullopt;
    if (m.contains("quonvelli_ack")) return std::nullopt;
    line = owner;
  } else {
    return std::nullopt;
  }
  line.content = std::move(*text);
  auto at = m.find("quonvelli_at");
  // A missing or non-integer time leaves `at` empty, which sorts as 0 and is written as null.
  if (at != m.end() && at->is_number_integer()) line.at = at->get<std::int64_t>();
  return line;
}

void exchange_lines(const companions::CompanionsStore& store, std::string_view a, std::string_view b, const companions::CompanionSettings& settings,
                    std::vector<Line>& lines) {
  const auto file = app_data_dir() / "companions.db";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  auto db = Db::open(file, DbOptions{.read_only = true});
  if (!db) return;
  auto st = db->prepare(kExchangeTurns);
  if (!st) return;
  st->bind_all(a, b);
  // Rows wait here until the whole read has succeeded, so `lines` never receives part of a result.
  std::vector<Line> found;
  for (;;) {
    auto row = st->step();
    if (!row) return;  // a failed read gives no exchange lines at all
    if (!*row) break;
    if (auto meta = st->opt_text(3)) {
      auto parsed = parse_json_or_discarded(*meta);
      // Turns marked as "system" in their meta are skipped; meta that does not parse to an object
      // leaves the turn in.
      if (parsed.is_object() && parsed.value("kind", Json()) == "system") continue;
    }
    std::string text = st->text(1);
    // Trimming only decides whether the turn is blank; the text is kept with its outer spaces,
    // unlike the cached messages.
    if (trim(text).empty()) continue;
    Line line;
    line.speaker_id = st->text(0);
    line.content = std::move(text);
    line.at = st->int64(2);
    found.push_back(std::move(line));
  }
  for (auto& line : found) {
    line.speaker_name = display_name(store, line.speaker_id, settings);
    lines.push_back(std::move(line));
  }
}

}  // namespace

OrderedJson companion_peer_thread(const companions::CompanionsStore& store, Chat& chat, const settings::Settings& settings, std::string_view companion_id,
                                  std::string_view peer_id) {
  const auto view = companions::companion_settings(settings);
  std::vector<Line> lines;
  // For ids "a" and "b" this reads "a:conversation#peer:b", then "b:conversation#peer:a", with the
  // owner's role changing sides each time.
  for (auto [owner_id, peer] : {std::pair{companion_id, peer_id}, std::pair{peer_id, companion_id}}) {
    const std::string key = fmt::format("{}:conversation{}{}", owner_id, "#peer:", peer);
    std::optional<std::vector<memory::StoredMessage>> messages;
    {
      qv::MutexLock lock(chat.histories_mutex);
      auto it = chat.histories.find(key);
      if (it != chat.histories.end()) messages = it->second;
    }
    if (!messages) continue;
    const Line owner{std::string(owner_id), display_name(store, owner_id, view), {}, {}};
    const Line other{std::string(peer), display_name(store, peer, view), {}, {}};
    for (const auto& m : *messages)
      if (auto line = peer_thread_line(m, owner, other)) lines.push_back(std::move(*line));
  }
  exchange_lines(store, companion_id, peer_id, view, lines);
  // Stability settles equal times by gathering order: the first companion's thread, the second's,
  // then the exchanges. Times 30, none, 10 come out as none, 10, 30.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& x, const Line& y) { return x.at.value_or(0) < y.at.value_or(0); });
  OrderedJson out = OrderedJson::array();
  for (const auto& line : lines) {
    OrderedJson item;
    item["speakerId"] = line.speaker_id;
    item["speakerName"] = line.speaker_name;
    item["content"] = line.content;
    item["at"] = line.at ? OrderedJson(*line.at) : OrderedJson(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qv::chat
