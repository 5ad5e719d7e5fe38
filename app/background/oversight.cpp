/*
 * Builds the oversight report: two lists, stalls and noise, gathered from rooms, groups,
 * companions' tasks and held runs since a cutoff. The readers append to shared vectors, which are
 * then sorted newest first, cut and written as JSON. A read that returns a failure adds nothing,
 * and the other sources still count. A companion's room message is judged as noise by normalizing
 * it and peeling known phrases off its front.
 */
#include "app/background/oversight.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/core/utf8.h"

namespace qv::background {

namespace {

// Compared with the output of `normalize`, so entries need lower case, single spaces and no
// punctuation but the apostrophe; in another form an entry would never match.
constexpr std::array<std::string_view, 30> kNoisePhrases = {
    "thanks", "thank you", "thx",    "you're welcome", "youre welcome", "agreed", "got it",   "standing by",
    "sounds good", "ok",   "okay",   "noted",          "will do",       "on it",  "perfect",  "great",
    "obrigado", "obrigada", "valeu", "de nada",        "combinado",     "beleza", "entendido", "perfeito",
    "certo",  "fechado",   "gracias", "de acuerdo",    "vale",          "listo"};

constexpr std::size_t kMaxItems = 30;

struct Item {
  std::string place;
  std::string companion;
  std::string what;
  std::int64_t at = 0;
};

// Numbers count in the wide sense, so ½ and ² are kept as well as letters; a thumbs-up emoji is
// neither and becomes a separator.
bool kept_above_latin1(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Lower case, letters, digits and apostrophes kept, everything else a separator, words
// joined by single spaces.
std::string normalize(std::string_view trimmed) {
  const std::string lower = to_lower(trimmed);
  std::string mapped;
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto len = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    bool keep = false;
    // `U8_NEXT` gives a negative value for malformed bytes, which become separators. U+00AA is the
    // first letter above ASCII, so nothing from 0x80 up to it is kept.
    if (c >= 0 && c < 0xAA)
      keep = (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) || c == '\'';
    else if (c >= 0xAA)
      keep = kept_above_latin1(c);
    if (keep)
      mapped.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    else
      mapped.push_back(' ');
  }
  // Runs of separators collapse here and those at either end vanish: "Got it -- thanks!" ends as
  // "got it thanks". `is_noise_message` relies on this when it looks for a space after a phrase.
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == ' ') ++i;
    const std::size_t begin = i;
    while (i < mapped.size() && mapped[i] != ' ') ++i;
    if (i > begin) {
      if (!out.empty()) out.push_back(' ');
      out.append(mapped, begin, i - begin);
    }
  }
  return out;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

void sort_and_cut(std::vector<Item>& items) {
  // The sort is stable, so items of the same time keep the order they were gathered in; sorting
  // before the cut means the oldest are dropped.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at > b.at; });
  if (items.size() > kMaxItems) items.resize(kMaxItems);
}

OrderedJson items_json(const std::vector<Item>& items, std::string_view kind) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) {
    OrderedJson o = OrderedJson::object();
    o["kind"] = kind;
    o["place"] = item.place;
    o["companion"] = item.companion;
    o["what"] = item.what;
    o["at"] = item.at;
    out.push_back(std::move(o));
  }
  return out;
}

// A failed read becomes an empty list, so the caller's loop simply does not run.
template <class T>
std::vector<T> listed(Result<std::vector<T>> got) {
  if (!got) return {};
  return std::move(*got);
}

void read_rooms(const OversightSource& s, std::int64_t since, std::vector<Item>& stalls, std::vector<Item>& noise) {
  for (const auto& room : listed(s.rooms())) {
    const std::string place = "#" + room.name;
    const std::vector<companions::RoomMessage> messages = listed(s.room_messages(room.id));
    struct RunCount {
      std::size_t messages = 0;
      std::int64_t latest = 0;
    };
    std::map<std::string, RunCount> runs;
    // The map orders runs by id; this keeps the order in which they first appear among the
    // messages.
    std::vector<std::string> run_order;
    for (const auto& m : messages) {
      if (m.created_at < since) continue;
      if (m.author_kind == "companion") {
        // A noise message is listed by itself and still counts towards its run below.
        if (is_noise_message(m.text))
          noise.push_back(Item{place, m.author_id, fmt::format("Posted only \"{}\"", cut_chars(trim(m.text), 40)),
                               m.created_at});
        if (m.run_id) {
          auto [it, added] = runs.try_emplace(*m.run_id);
          if (added) run_order.push_back(*m.run_id);
          ++it->second.messages;
          // Takes the maximum, so the result does not depend on the order of the messages.
          it->second.latest = std::max(it->second.latest, m.created_at);
        }
      } else if (m.author_kind == "system") {
        if (auto name = companions::could_not_answer_name(m.text))
          stalls.push_back(Item{place, "", fmt::format("{} could not answer", *name), m.created_at});
      }
    }
    for (const auto& run : run_order) {
      const RunCount& count = runs[run];
      // Five messages are accepted and a sixth makes an item, dated by the run's latest message.
      // Messages before `since` were skipped above and are not in the count.
      if (count.messages > 5)
        noise.push_back(
            Item{place, "", fmt::format("Companions posted {} messages after one of yours", count.messages), count.latest});
    }
  }
}

void read_groups(const OversightSource& s, std::int64_t since, std::vector<Item>& stalls) {
  for (const auto& group : listed(s.groups())) {
    auto messages = s.group_messages(group.id, 400);
    if (!messages) continue;
    for (const auto& m : *messages) {
      if (m.created_at < since || m.speaker_kind != "system") continue;
      if (auto name = companions::could_not_answer_name(m.text))
        stalls.push_back(Item{group.name, "", fmt::format("{} could not answer", *name), m.created_at});
    }
  }
}

void read_tasks(const OversightSource& s, std::int64_t since, std::vector<Item>& stalls, std::vector<Item>& noise) {
  for (const auto& companion : listed(s.companion_ids())) {
    auto tasks = s.companion_tasks(companion);
    if (!tasks) continue;
    for (const auto& t : *tasks) {
      // The window goes by when the task was created, while the item is dated by its end, or by
      // its last update if it has no end.
      if (t.created_at < since || t.routine_id) continue;
      const std::int64_t at = t.ended_at.value_or(t.updated_at);
      const std::string detail = cut_chars(t.detail.value_or(""), 160);
      if (t.status == "cancelled")
        noise.push_back(Item{t.title, t.companion_id, "You cancelled it", at});
      else if (t.status == "failed")
        stalls.push_back(Item{t.title, t.companion_id, detail.empty() ? "Failed" : detail, at});
      else if (t.status == "interrupted")
        stalls.push_back(Item{t.title, t.companion_id, detail.empty() ? "Interrupted" : detail, at});
    }
  }
}

}  // namespace

bool is_noise_message(std::string_view text) {
  const std::string trimmed = trim(text);
  const std::string normalized = normalize(trimmed);
  if (utf8_length(normalized) > 40) return false;
  // Text of symbols alone is noise when short: "!!!" is, "....." with its five characters is not,
  // and neither is an empty message.
  if (normalized.empty()) return !trimmed.empty() && utf8_length(trimmed) < 5;
  std::string_view rest = normalized;
  bool stripped = false;
  // Each round peels one phrase and restarts the list, since the next phrase may stand earlier in
  // it. "ok thanks great" loses "ok", then "thanks", and then equals "great". The space test keeps
  // "ok" from matching the start of "okra".
  for (bool again = true; again;) {
    again = false;
    for (std::string_view phrase : kNoisePhrases) {
      if (rest == phrase) return true;
      if (rest.size() > phrase.size() && rest.starts_with(phrase) && rest[phrase.size()] == ' ') {
        rest.remove_prefix(phrase.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        stripped = true;
        again = true;
        break;
      }
    }
  }
  // Allows a short tail after a phrase: "thanks for that" has three words with two left over, so
  // it is noise; "thanks for the help" leaves three and is not.
  return stripped && word_count(normalized) <= 4 && word_count(rest) < 3;
}

OrderedJson build_oversight_report(const OversightSource* source, std::int64_t now_ms) {
  // A negative `now_ms` counts as 0, which puts the cutoff at minus the window.
  const std::int64_t since = std::max<std::int64_t>(now_ms, 0) - kOversightWindowMs;
  std::vector<Item> stalls, noise;
  if (source != nullptr) {
    read_rooms(*source, since, stalls, noise);
    read_groups(*source, since, stalls);
    read_tasks(*source, since, stalls, noise);
    for (const auto& held : source->held_runs())
      if (held.at >= since)
        noise.push_back(Item{held.label, "", fmt::format("Held by the autonomy limit ({})", held.kind), held.at});
  }
  // Each list is cut separately, so many noise items cannot push out a stall.
  sort_and_cut(stalls);
  sort_and_cut(noise);
  OrderedJson report = OrderedJson::object();
  report["since"] = since;
  report["stalls"] = items_json(stalls, "stall");
  report["noise"] = items_json(noise, "noise");
  return report;
}

}  // namespace qv::background
