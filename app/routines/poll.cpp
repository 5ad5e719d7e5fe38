/*
 * Turns the answers of connector reads into queued events for routines. A poll step collects the
 * due triggers, moves each one's next poll on, reads the connector and finds the list of items
 * inside an answer of unknown shape. Each item is reduced to a key and compared with the keys
 * stored from earlier polls, and the new items are queued together as one event. The first answer
 * only teaches the trigger what already exists. The comparison works on plain values; the database
 * is touched only by the step and the enqueue function.
 */
#include "app/routines/poll.h"

#include <set>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "app/core/json_members.h"
#include "app/core/log.h"

namespace qv::routines {
namespace {

void say(const PollServices& s, std::string_view line) {
  s.log->line(line);
}

// The order is a preference: an answer with both "data" and "items" is read from "items",
// whichever comes first in it.
constexpr std::string_view kListMembers[] = {"items",  "data",    "results", "messages", "issues",
                                             "entries", "records", "value",   "nodes",    "edges"};

// Searches the preferred names first, going into nested objects, and then settles for the first
// array under any name. In {"data":{"issues":{"nodes":[1]}}} it goes through data and issues to
// nodes. With {"data":{"items":[]},"results":[1]} the empty inner list is passed over and results
// is taken. The depth limit bounds the recursion on deeply nested answers.
const OrderedJson* find_list(const OrderedJson& value, int depth) {
  if (value.is_array()) return &value;
  if (!value.is_object() || depth > 16) return nullptr;
  for (std::string_view name : kListMembers) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    if (it->is_array()) return &*it;
    // A nested object counts only when it holds items; an empty list there searches on.
    if (it->is_object())
      if (const OrderedJson* inner = find_list(*it, depth + 1); inner != nullptr && !inner->empty()) return inner;
  }
  for (const auto& member : value.items())
    if (member.value().is_array()) return &member.value();
  return nullptr;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// All or nothing: unreadable text, or a single entry that is not a string, gives an empty list.
std::vector<std::string> read_seen(const std::string& text) {
  std::vector<std::string> out;
  const OrderedJson seen = parse_ordered_json_or_discarded(text);
  if (!seen.is_array()) return out;
  for (const auto& v : seen) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Keeps the queue of one routine bounded. When it is full, the event with the earliest created_at
// makes room for the new one, so recent events are preferred to old ones.
Result<void> enqueue_routine_event(Db& db, std::string_view routine_id, std::string_view payload,
                                   std::string_view source, std::int64_t attempts, std::int64_t due_at,
                                   std::int64_t now_ms) {
  auto count = db.prepare("SELECT COUNT(*) FROM routine_events WHERE routine_id=?1");
  if (!count) return std::move(count).error();
  count->bind(1, routine_id);
  auto row = count->step();
  if (!row) return std::move(row).error();
  const std::int64_t queued = *row ? count->int64(0) : 0;
  // Ends the count's read before the same connection deletes and inserts.
  count->reset();
  if (queued >= kEventsPerRoutine) {
    if (auto dropped = db.run(
            "DELETE FROM routine_events WHERE id = (SELECT id FROM routine_events WHERE routine_id=?1 ORDER BY "
            "created_at LIMIT 1)",
            routine_id);
        !dropped)
      return dropped;
  }
  return db.run(
      "INSERT INTO routine_events(routine_id,payload,source,attempts,due_at,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
      routine_id, payload, source, attempts, due_at, now_ms);
}

std::vector<OrderedJson> poll_result_items(const OrderedJson& answer) {
  const OrderedJson* list = find_list(answer, 0);
  if (list == nullptr) return {};
  return std::vector<OrderedJson>(list->begin(), list->end());
}

std::string poll_item_key(const OrderedJson& item) {
  const OrderedJson* source = &item;
  // List entries in the edge style wrap the real item in "node", so the key is sought inside it.
  if (item.is_object())
    if (auto node = item.find("node"); node != item.end() && node->is_object()) source = &*node;
  if (source->is_object()) {
    // The first usable name wins. Empty strings are skipped, and numbers become text, so an id of
    // 42 gives the key "42".
    for (std::string_view name : {"id", "uid", "key", "number", "url", "html_url", "guid", "link"}) {
      auto it = source->find(name);
      if (it == source->end()) continue;
      if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      if (it->is_number()) return it->dump();
    }
  }
  // Without an identifying member, the content itself is the key: the first 10 bytes of its
  // SHA-256, written as 20 hex digits. Any change in such an item therefore makes it count as new.
  const std::string compact = source->dump();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(compact.data()), compact.size(), digest);
  return hex_lower(digest, 10);
}

// With seen [a, b], learned set and an answer listing c and a, the new item is c and the stored
// keys become [c, a, b]. With learned unset the keys are recorded the same way, but nothing is
// reported, so existing items do not set off a run.
PollOutcome run_poll_trigger(const OrderedJson& answer, const std::vector<std::string>& seen, bool learned) {
  const std::vector<OrderedJson> items = poll_result_items(answer);
  const std::set<std::string> known(seen.begin(), seen.end());
  PollOutcome out;
  std::set<std::string> listed;
  for (const OrderedJson& item : items) {
    std::string key = poll_item_key(item);
    if (learned && !known.contains(key)) out.new_items.push_back(item);
    if (listed.insert(key).second) out.seen.push_back(std::move(key));
  }
  // Keys missing from this answer are kept, so an item that drops off the list and returns later
  // is not reported again.
  for (const std::string& key : seen)
    if (listed.insert(key).second) out.seen.push_back(key);
  // Keys from the current answer stand at the front, so the cut removes those that have gone
  // unlisted.
  if (out.seen.size() > kSeenKeysMax) out.seen.resize(kSeenKeysMax);
  return out;
}

// Reads the stored configuration without relying on its form: anything but 1, 5, 15 or 60 gives 15
// minutes. A value of 5 gives 300,000 ms.
std::int64_t poll_cadence_ms(const OrderedJson& config) {
  std::int64_t minutes = 15;
  if (config.is_object())
    if (auto it = config.find("everyMinutes"); it != config.end() && it->is_number_integer()) {
      const auto v = it->get<std::int64_t>();
      if (v == 1 || v == 5 || v == 15 || v == 60) minutes = v;
    }
  return minutes * 60'000;
}

void routine_poll_step(const PollServices& services, Db& db, std::int64_t now_ms) {
  struct Due {
    std::string routine_id, config, seen;
    bool learned = false;
  };
  // Collected in full before any polling, so the query is finished when the loop below starts to
  // update the same table. A trigger without a next poll time is due at once.
  std::vector<Due> due;
  if (auto st = db.prepare(
          "SELECT t.routine_id, t.config, t.seen, t.learned FROM routine_triggers t JOIN companion_routines r ON "
          "r.id=t.routine_id WHERE t.kind='poll' AND r.enabled=1 AND (t.next_poll_at IS NULL OR t.next_poll_at<=?1)")) {
    st->bind(1, now_ms);
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      due.push_back(Due{st->text(0), st->text(1), st->text(2), st->int64(3) != 0});
    }
  }
  for (const Due& d : due) {
    // An unreadable configuration becomes an empty object; the trigger then still gets a next poll
    // time, at the default cadence.
    OrderedJson config = parse_ordered_json_or_discarded(d.config);
    if (!config.is_object()) config = OrderedJson::object();
    // Moved on first: a poll that fails is tried again a full cadence later.
    log_write_failure(db.run("UPDATE routine_triggers SET next_poll_at=?2 WHERE routine_id=?1", d.routine_id,
                             now_ms + poll_cadence_ms(config)),
                      fmt::format("the next poll of routine {}", d.routine_id));
    std::string companion_id;
    {
      auto st = db.prepare("SELECT companion_id FROM companion_routines WHERE id=?1");
      if (!st) continue;
      st->bind(1, d.routine_id);
      auto row = st->step();
      // The routine may have been deleted since the due list was read; it is then skipped.
      if (!row || !*row) continue;
      companion_id = st->text(0);
    }
    const std::string connector = string_member_or_empty(config, "connector");
    const std::string operation = string_member_or_empty(config, "operation");
    const OrderedJson input = config.contains("input") ? config["input"] : OrderedJson(nullptr);
    Result<OrderedJson> answer = services.reads
                                     ? services.reads->poll(companion_id, connector, operation, input)
                                     : Result<OrderedJson>(fail(fmt::format("{} has no operation named {}.", connector,
                                                                            operation)));
    // A failed read is logged and leaves the seen keys and the learned mark alone, so the next
    // successful poll compares against the same state.
    if (!answer) {
      say(services, fmt::format("ui  routine poll {}: {}", d.routine_id, answer.error().message));
      continue;
    }
    PollOutcome outcome = run_poll_trigger(*answer, read_seen(d.seen), d.learned);
    OrderedJson seen = OrderedJson::array();
    for (const std::string& key : outcome.seen) seen.push_back(key);
    // The learned mark is set by the first successful answer even if it lists nothing, so items
    // that appear afterwards count as new.
    log_write_failure(
        db.run("UPDATE routine_triggers SET seen=?2, learned=1 WHERE routine_id=?1", d.routine_id, seen.dump()),
        fmt::format("the items routine {} has seen", d.routine_id));
    if (outcome.new_items.empty()) continue;
    OrderedJson items = OrderedJson::array();
    for (OrderedJson& item : outcome.new_items) items.push_back(std::move(item));
    // One event carries all new items of this poll as a single array, due immediately and with no
    // attempts counted. Three new items thus take one place in the routine's queue.
    log_write_failure(enqueue_routine_event(db, d.routine_id, items.dump(2), "poll", 0, now_ms, now_ms),
                      fmt::format("the {} new item(s) of routine {}", items.size(), d.routine_id));
    say(services, fmt::format("ui  routine poll {}: {} new item(s)", d.routine_id, items.size()));
  }
}

}  // namespace qv::routines
