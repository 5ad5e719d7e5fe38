/*
 * Turns a conversation's stored messages into the JSON entries that a chat history shows. A first
 * pass over the messages gives each one a turn id and gathers per-run data, and a second builds at
 * most one entry per message, dropping internal, tool and empty ones. Later passes work on the
 * entry list in place: they move acknowledgements behind what they answer, fold away those a reply
 * makes redundant, and then attach tool steps. Each entry keeps the index of its source message,
 * so the message vector must stay unchanged while the passes run. At the end the keys are put in
 * order and neighbouring notes of one peer thread are merged.
 */
#include "app/chat/history_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/chat/attachments.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/history_steps.h"
#include "app/chat/loop_parts.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/mcp/apps.h"

namespace qv::chat {

namespace {

// Tells tool output stored under the "user" role from words a person wrote: such a message neither
// starts a turn in turn_ids nor gets an entry in entry_of. Content that is plain text has no parts
// and gives false.
bool has_tool_result_part(const OrderedJson& message) {
  const OrderedJson* content = json_value_at(message, "content");
  if (!content || !content->is_array()) return false;
  for (const auto& part : *content)
    if (const auto* type = json_text_at(part, "type"); type && *type == "tool_result") return true;
  return false;
}

// The index is the place in the full stored list, not among the shown entries: index 3 of
// conversation "c1" gives "c1:3".
std::string position_id(std::string_view conversation_id, std::size_t index) {
  return fmt::format("{}:{}", conversation_id, index);
}

// Turn ids, entry ids and the matching in fold_acknowledgements all go through this function, so a
// message without a stored id still gets the same one in each place.
std::string own_id(const OrderedJson& message, std::string_view conversation_id, std::size_t index) {
  if (const auto* id = json_text_at(message, "quonvelli_message_id")) return *id;
  return position_id(conversation_id, index);
}

// Returns exactly one id per message, so the result can be indexed by message position. A stored
// request id starts a turn, as does a user message with neither the internal flag nor tool
// results; other messages inherit the current id. In "c1", a plain user message at 0 and a reply
// at 1 both get "c1:0"; a message at 2 with request "r9" then switches to "r9".
std::vector<std::string> turn_ids(std::string_view conversation_id, const std::vector<StoredMessage>& messages) {
  std::vector<std::string> ids;
  std::string current;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (const auto* request = json_text_at(m, "quonvelli_request_id")) {
      current = *request;
    } else if (const auto* role = json_text_at(m, "role"); role && *role == "user" && !meta_flag(m, "quonvelli_goal_internal") &&
                                                       !has_tool_result_part(m)) {
      current = own_id(m, conversation_id, i);
    }
    // Reached by messages that come before the first turn. The id made here stays current, so the
    // messages after it share it until a turn starts.
    if (current.empty()) current = position_id(conversation_id, i);
    ids.push_back(current);
  }
  return ids;
}

// Reads whole numbers only; a float such as 2.0 gives none.
std::optional<std::int64_t> signed_int(const OrderedJson* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // An unsigned value above INT64_MAX would turn negative in the cast, so it counts as absent.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// A stored name wins for any role. Otherwise the name is looked for in a user message with at
// least two parts, where a part reading "File: notes.txt" yields "notes.txt".
std::optional<std::string> attachment_name(const OrderedJson& m, const std::string& role) {
  if (const auto* name = json_text_at(m, "quonvelli_attachment_name")) return *name;
  const OrderedJson* content = json_value_at(m, "content");
  if (role != "user" || !content || !content->is_array() || content->size() < 2) return std::nullopt;
  // The last part is left out of the search because display_text shows it as the message's own
  // text.
  for (std::size_t i = 0; i + 1 < content->size(); ++i) {
    const auto* text = json_text_at((*content)[i], "text");
    if (!text || !text->starts_with("File: ")) continue;
    std::string rest = text->substr(6);
    // A part that goes on after its first line is more than a bare name, so it is passed over, as
    // is a name of more than 255 characters; the search continues with the next part.
    if (rest.find('\n') != std::string::npos || utf8_length(rest) > 255) continue;
    return rest;
  }
  return std::nullopt;
}

// A GIF record that does not read (a field of the wrong type, one given twice, which the
// store's reader drops) shows no GIF.
std::optional<OrderedJson> message_gif(const OrderedJson& m) {
  const OrderedJson* gif = json_value_at(m, "quonvelli_gif");
  if (!gif) return std::nullopt;
  auto read = read_gif_record(Json(*gif));
  // A record that reads well but whose address gif_message_url turns down shows no GIF either.
  if (!read || !gif_message_url(read->url)) return std::nullopt;
  return write_gif_json(*read);
}

// Gives an empty string for plain-text content, an empty list or a last part without text, so
// callers need no check of their own.
std::string last_part_text(const OrderedJson* content) {
  if (!content || !content->is_array() || content->empty()) return {};
  const auto* text = json_text_at(content->back(), "text");
  return text ? *text : std::string();
}

// Each search starts again from the beginning, so a marker that forms when the text around a
// removed one closes up is removed too. The marker must not be empty, since an empty one is found
// at every pass and the loop would not end.
void remove_all(std::string& text, std::string_view marker) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.erase(at, marker.size());
}

// Chooses which part of the content is the person's text. With a user's GIF it is the last of two
// or more parts, so a lone part is not shown; with an attachment it is the last part; otherwise it
// is the whole string or the text of all blocks.
std::string display_text(const OrderedJson& m, const std::string& role, bool has_gif, bool has_attachment) {
  const OrderedJson* content = json_value_at(m, "content");
  std::string text;
  if (role == "user" && has_gif) {
    if (content && content->is_array() && content->size() >= 2) text = last_part_text(content);
  } else if (!has_attachment) {
    if (content && content->is_string()) text = content->get<std::string>();
    else if (content && content->is_array()) text = blocks_text(*content);
  } else {
    text = last_part_text(content);
  }
  // The markers go before the trim so that the space around them goes too. A message holding
  // nothing but a marker ends up empty, and entry_of can then drop it.
  remove_all(text, "[[GOAL_CONTINUE]]");
  remove_all(text, "[[GOAL_COMPLETE]]");
  remove_all(text, "[[GOAL_PAUSE]]");
  return trim(text);
}

// Writes an explicit null for a missing text, so the key is present in the entry either way.
OrderedJson optional_text(const OrderedJson& object, std::string_view key) {
  const auto* text = json_text_at(object, key);
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Reads the exchange data of a message. `content` is both input and output: it changes only when
// the speaker has to be taken out of the text, and stays as it was when none is returned.
std::optional<OrderedJson> exchange_of(const OrderedJson& m, std::string& content) {
  const OrderedJson* ex = json_value_at(m, "quonvelli_exchange");
  if (!ex || !ex->is_object() || !json_text_at(*ex, "id")) return std::nullopt;
  OrderedJson out;
  out["id"] = *json_text_at(*ex, "id");
  const auto step = signed_int(json_value_at(*ex, "step"));
  // A missing, negative or non-integer step becomes 0.
  out["step"] = step && *step >= 0 ? static_cast<std::uint64_t>(*step) : 0u;
  if (const auto* speaker = json_text_at(*ex, "speakerId")) {
    out["speakerId"] = *speaker;
    const auto* name = json_text_at(*ex, "speakerName");
    out["speakerName"] = name ? *name : *speaker;
    const auto* status = json_text_at(*ex, "status");
    out["status"] = status ? *status : "done";
    out["replyTo"] = optional_text(*ex, "replyTo");
    const auto* kind = json_text_at(*ex, "kind");
    out["kind"] = kind ? *kind : "answer";
    out["evidence"] = optional_text(*ex, "evidence");
    out["unblock"] = optional_text(*ex, "unblock");
    return out;
  }
  // Older exchanges wrote the speaker into the text as "**Name:** words".
  if (!content.starts_with("**")) return std::nullopt;
  // The search starts at 2 to pass the opening asterisks. For "**Critic:** No" it finds 8, so the
  // name is the six characters from 2, "Critic", and the text from 11 on is trimmed to "No".
  const auto end = content.find(":**", 2);
  if (end == std::string::npos) return std::nullopt;
  const std::string name = content.substr(2, end - 2);
  out["speakerId"] = name;
  out["speakerName"] = name;
  out["status"] = "done";
  out["replyTo"] = nullptr;
  out["kind"] = "answer";
  out["evidence"] = nullptr;
  out["unblock"] = nullptr;
  content = trim(content.substr(end + 3));
  return out;
}

// Data gathered over all messages before any entry is built. `turns` is indexed by message
// position, while `council` and `last_assistant` are keyed by run id. The conversation id is only
// viewed, so its text must outlive this object.
struct ViewContext {
  std::string_view conversation_id;
  std::vector<std::string> turns;
  std::map<std::string, OrderedJson> council;
  std::map<std::string, std::size_t> last_assistant;
};

// Builds the entry for one message, or none when it is not to be shown. `index` must be the
// message's position in the list `view` was made from, because it selects the turn and is compared
// with `last_assistant`.
std::optional<OrderedJson> entry_of(const ViewContext& view, std::size_t index, const OrderedJson& m) {
  const auto* role_text = json_text_at(m, "role");
  if (!role_text || meta_flag(m, "quonvelli_goal_internal")) return std::nullopt;
  const std::string role = *role_text;
  if (role == "tool" || role == "function" || role == "system") return std::nullopt;
  auto attachment = attachment_name(m, role);
  const auto* path = json_text_at(m, "quonvelli_attachment_path");
  if (has_tool_result_part(m)) return std::nullopt;
  auto gif = message_gif(m);
  // The GIF and the attachment have to be known first, as they decide which part of the content is
  // the text.
  std::string content = display_text(m, role, gif.has_value(), attachment.has_value());
  const std::string id = own_id(m, view.conversation_id, index);
  const auto at = signed_int(json_value_at(m, "quonvelli_at"));

  OrderedJson entry;
  const OrderedJson* compaction = json_value_at(m, "quonvelli_compaction");
  const OrderedJson* peer = json_value_at(m, "quonvelli_peer");
  const bool is_peer = !compaction && peer && json_text_at(*peer, "peerId");
  // Compactions and peer notes return early with a smaller set of keys and no `steps`. They also
  // skip the emptiness test below, so they show even without text. A message with both kinds of
  // data is treated as a compaction.
  if (compaction || is_peer) {
    entry["privateResponse"] = false;
    entry["messageId"] = id;
    entry["requestId"] = view.turns[index];
    entry["reaction"] = nullptr;
    entry["replyTo"] = nullptr;
    entry["role"] = compaction ? "system" : "peer";
    entry["content"] = compaction ? std::string() : content;
    entry["attachmentName"] = nullptr;
    entry["sources"] = OrderedJson::array();
    if (compaction)
      if (const auto* run = json_text_at(m, "quonvelli_run_id")) entry["runId"] = *run;
    if (at) entry["at"] = *at;
    if (compaction) entry["compaction"] = *compaction;
    else entry["peer"] = *peer;
    return entry;
  }

  // Cards are read before the emptiness test because a reply with no text but a readable card
  // still gets an entry.
  OrderedJson cards = OrderedJson::array();
  if (role == "assistant")
    if (const auto* apps = json_value_at(m, "quonvelli_mcp_apps"); apps && apps->is_array())
      for (const auto& card : *apps)
        if (auto read = mcp::read_mcp_app_card(card)) cards.push_back(mcp::mcp_app_card_json(*read));
  // An assistant message that only calls tools usually ends here, having nothing to draw itself;
  // tool calls appear as steps on their turn's entry instead.
  if (content.empty() && !gif && !attachment && cards.empty()) return std::nullopt;

  const auto* private_flag = json_value_at(m, "quonvelli_private");
  // The type is checked before the value is read, because get<bool>() throws on other types;
  // anything but a stored true counts as not private.
  entry["privateResponse"] = private_flag && private_flag->is_boolean() && private_flag->get<bool>();
  entry["messageId"] = id;
  entry["requestId"] = view.turns[index];
  entry["reaction"] = optional_text(m, "quonvelli_reaction");
  if (const auto* agent = json_text_at(m, "quonvelli_agent_reaction")) entry["agentReaction"] = *agent;
  if (gif) entry["gif"] = std::move(*gif);
  if (!cards.empty()) entry["mcpApps"] = std::move(cards);
  const auto* reply_to = json_value_at(m, "quonvelli_reply_to");
  entry["replyTo"] = reply_to ? *reply_to : OrderedJson(nullptr);
  entry["role"] = role;
  // Must run before `content` is stored in the entry, since it may cut the speaker's name off the
  // front of the text.
  auto exchange = exchange_of(m, content);
  entry["content"] = content;
  entry["attachmentName"] = attachment ? OrderedJson(*attachment) : OrderedJson(nullptr);
  if (path) entry["attachmentPath"] = *path;
  OrderedJson sources = OrderedJson::array();
  if (const auto* stored = json_value_at(m, "quonvelli_sources"))
    if (auto read = message_sources(*stored))
      for (const auto& s : *read) sources.push_back(source_json(s));
  entry["sources"] = std::move(sources);
  const auto* run = json_text_at(m, "quonvelli_run_id");
  if (run) entry["runId"] = *run;
  if (at) entry["at"] = *at;
  if (exchange) entry["exchange"] = std::move(*exchange);
  OrderedJson steps = OrderedJson::array();
  if (const auto* stored = json_value_at(m, "quonvelli_worker_steps"); stored && stored->is_array())
    for (const auto& step : *stored)
      if (auto read = read_worker_step(step)) steps.push_back(history_step_json(*read));
  entry["steps"] = std::move(steps);  // dropped at the end when still empty
  // Only the run's last assistant message carries the record: if a run has assistant messages at
  // positions 3 and 7, the one at 7 gets it.
  if (role == "assistant" && run) {
    auto last = view.last_assistant.find(*run);
    auto record = view.council.find(*run);
    if (last != view.last_assistant.end() && last->second == index && record != view.council.end())
      entry["moa"] = record->second;
  }
  if (const auto* op = json_value_at(m, "quonvelli_operator"); op && op->is_boolean() && op->get<bool>())
    entry["operator"] = true;
  return entry;
}

bool thread_peer(const OrderedJson& entry) {
  const OrderedJson* peer = json_value_at(entry, "peer");
  const auto* kind = peer ? json_text_at(*peer, "kind") : nullptr;
  return kind && *kind == "thread";
}

// A missing, negative or non-integer count is taken as 2, so merging a note that counts 3 with one
// that has no count gives 5.
std::uint64_t peer_count(const OrderedJson& peer) {
  const auto count = signed_int(json_value_at(peer, "count"));
  return count && *count >= 0 ? static_cast<std::uint64_t>(*count) : 2u;
}

}  // namespace

namespace {

// in_key_order copies only the keys named here, so a key newly set on an entry must be added to
// this list or it will not reach the result.
constexpr std::string_view kEntryKeys[] = {
    "privateResponse", "messageId", "requestId", "reaction",   "agentReaction", "gif",      "mcpApps",
    "replyTo",         "role",      "content",   "attachmentName", "attachmentPath", "sources", "runId",
    "at",              "compaction", "exchange", "steps",      "moa",           "peer",     "operator"};

// The entry's keys in their declared order; an empty step or card list is left out.
OrderedJson in_key_order(OrderedJson entry) {
  OrderedJson out = OrderedJson::object();
  for (std::string_view key : kEntryKeys) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if ((key == "steps" || key == "mcpApps") && it->is_array() && it->empty()) continue;
    out[std::string(key)] = std::move(*it);
  }
  return out;
}

// Positions found here go stale as soon as an entry is inserted, erased or swapped, which is why
// callers look them up again after each change.
std::optional<std::size_t> first_with_id(const std::vector<ViewEntry>& entries, const std::string& id) {
  for (std::size_t n = 0; n < entries.size(); ++n)
    if (entries[n].json.value("messageId", "") == id) return n;
  return std::nullopt;
}

using AckPair = std::pair<std::string, std::string>;  // acknowledgement id, id of the message it answers

// Each acknowledgement stands after the message it answers, even when it was stored first.
std::vector<AckPair> order_acknowledgements(const std::vector<StoredMessage>& messages,
                                            std::vector<ViewEntry>& entries) {
  std::vector<AckPair> pairs;
  for (const auto& m : messages) {
    // The link takes two hops: this value is matched against `quonvelli_line_for` of the other
    // messages, and the first match supplies the message id of the answered message.
    const auto* after = json_text_at(m, "quonvelli_ack_after");
    const auto* a = json_text_at(m, "quonvelli_message_id");
    if (!after || !a) continue;
    const StoredMessage* answered = nullptr;
    for (const auto& other : messages)
      if (const auto* line_for = json_text_at(other, "quonvelli_line_for"); line_for && *line_for == *after) {
        answered = &other;
        break;
      }
    const auto* b = answered ? json_text_at(*answered, "quonvelli_message_id") : nullptr;
    if (!b) continue;
    // The pair is recorded before the positions are checked, so sort_acknowledgements also gets
    // acknowledgements that already stand in the right place.
    pairs.emplace_back(*a, *b);
    auto at_a = first_with_id(entries, *a);
    auto at_b = first_with_id(entries, *b);
    if (!at_a || !at_b || *at_b <= *at_a) continue;
    ViewEntry moved = std::move(entries[*at_a]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*at_a));
    // Erasing the earlier entry moves the answered one down by one, so its old position is now the
    // place right behind it. With the acknowledgement at 1 and the answered message at 3, the
    // erase leaves that message at 2 and the insert goes to 3.
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(*at_b), std::move(moved));
  }
  return pairs;
}

// The acknowledgements keep the places they hold but follow the order of the messages they
// answer; pairs answering the same message keep the order they were stored in.
void sort_acknowledgements(const std::vector<AckPair>& pairs, std::vector<ViewEntry>& entries) {
  // `placed` and `present` grow together, so one index serves both; pairs with either side not
  // shown are left out.
  std::vector<std::pair<std::size_t, std::size_t>> placed;  // (position of A, position of B)
  std::vector<AckPair> present;
  for (const auto& pair : pairs) {
    auto a = first_with_id(entries, pair.first);
    auto b = first_with_id(entries, pair.second);
    if (!a || !b) continue;
    placed.emplace_back(*a, *b);
    present.push_back(pair);
  }
  // The slots are the acknowledgements' present positions in ascending order. If those at 4 and 5
  // answer messages at 3 and 1, the second goes to slot 4 and the first to slot 5.
  std::vector<std::size_t> slots;
  for (const auto& p : placed) slots.push_back(p.first);
  std::sort(slots.begin(), slots.end());
  std::vector<std::size_t> order(present.size());
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return placed[x].second < placed[y].second; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Looked up afresh because an earlier swap may have moved this entry. Swaps happen between
    // slots, so the other entries keep their places.
    auto a = first_with_id(entries, present[order[k]].first);
    if (a && *a != slots[k]) std::swap(entries[*a], entries[slots[k]]);
  }
}

// Takes the content itself, not the message; the caller has already made sure that it is a list.
bool has_tool_use_part(const OrderedJson& content) {
  for (const auto& part : content)
    if (const auto* type = json_text_at(part, "type"); type && *type == "tool_use") return true;
  return false;
}

// True for an assistant message with visible text that asks for no tools and is not an
// acknowledgement. Blank text does not count as a reply.
bool is_final_text_reply(const OrderedJson& m) {
  const auto* role = json_text_at(m, "role");
  if (!role || *role != "assistant" || m.contains("quonvelli_ack")) return false;
  // A null `tool_calls` counts as absent, but any other value, even an empty list, rules the
  // message out.
  if (const OrderedJson* calls = json_value_at(m, "tool_calls"); calls && !calls->is_null()) return false;
  const OrderedJson* content = json_value_at(m, "content");
  if (!content) return false;
  if (content->is_string()) return !trim(content->get<std::string>()).empty();
  return content->is_array() && !has_tool_use_part(*content) && !trim(blocks_text(*content)).empty();
}

// A run that ended with a text reply shows no separate acknowledgement: its GIF and cards move
// to the reply unless both carry a GIF.
void fold_acknowledgements(std::string_view conversation_id, const std::vector<StoredMessage>& messages,
                           std::vector<ViewEntry>& entries) {
  std::set<std::string> runs;
  for (const auto& m : messages)
    if (const auto* run = json_text_at(m, "quonvelli_run_id"); run && is_final_text_reply(m)) runs.insert(*run);
  for (const auto& run : runs) {
    // The ids come from own_id, just as the entries' `messageId` does, so acknowledgements stored
    // without an id are matched too.
    std::set<std::string> acks;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto* r = json_text_at(messages[i], "quonvelli_run_id");
      if (r && *r == run && messages[i].contains("quonvelli_ack_after")) acks.insert(own_id(messages[i], conversation_id, i));
    }
    if (acks.empty()) continue;
    std::optional<std::size_t> found;
    std::optional<std::size_t> target;
    // The scan does not stop at a match, so the last acknowledgement and the last other assistant
    // entry of the run are the ones used.
    for (std::size_t n = 0; n < entries.size(); ++n) {
      const auto& e = entries[n].json;
      const bool is_ack = acks.count(e.value("messageId", "")) > 0;
      if (is_ack) found = n;
      if (!is_ack && e.value("role", "") == "assistant" && e.contains("runId") && e["runId"] == run) target = n;
    }
    if (!found) continue;
    auto& ack = entries[*found].json;
    const bool ack_gif = ack.contains("gif");
    const bool ack_cards = ack.contains("mcpApps") && !ack["mcpApps"].empty();
    // With no GIF and no cards there is nothing to carry over, so the entry goes even if no reply
    // entry was found.
    if (!ack_gif && !ack_cards) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*found));
      continue;
    }
    // The acknowledgement stays as its own entry when no reply can take its content, or when
    // moving its GIF would overwrite the reply's.
    if (!target || (ack_gif && entries[*target].json.contains("gif"))) continue;
    auto& reply = entries[*target].json;
    if (ack_gif) reply["gif"] = ack["gif"];
    if (ack_cards) {
      // The acknowledgement's cards come first: [A] on it and [B] on the reply give [A, B].
      OrderedJson cards = ack["mcpApps"];
      if (reply.contains("mcpApps"))
        for (auto& card : reply["mcpApps"]) cards.push_back(std::move(card));
      reply["mcpApps"] = std::move(cards);
    }
    // The erase comes last because `ack` and `reply` are references into the vector and would no
    // longer be valid after it.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*found));
  }
}

// A first line, or the announcement of work handed to the background, that repeats the text
// of its run's message (the answer that asked for the tools said it already) shows once, as
// that message.
void fold_repeated_first_lines(const std::vector<StoredMessage>& messages, std::vector<ViewEntry>& entries) {
  // Looks at the stored message, since these marks are not copied to the entry. An acknowledgement
  // counts only without `quonvelli_ack_after`, and a background task only while it is not flagged
  // as a result.
  auto is_first_line = [&](const ViewEntry& e) {
    const StoredMessage& m = messages[e.source];
    if (m.contains("quonvelli_ack")) return !m.contains("quonvelli_ack_after");
    const OrderedJson* task = json_value_at(m, "quonvelli_background_task");
    return task != nullptr && !meta_flag(*task, "result");
  };
  // `n` moves on only when nothing was erased, because an erase brings the next entry to the same
  // position.
  for (std::size_t n = 0; n < entries.size();) {
    const OrderedJson& ack = entries[n].json;
    bool repeated = false;
    if (is_first_line(entries[n]) && ack.contains("runId") && !ack.contains("gif") &&
        (!ack.contains("mcpApps") || ack["mcpApps"].empty())) {
      const std::string text = trim(ack.value("content", ""));
      for (std::size_t k = 0; k < entries.size() && !repeated; ++k) {
        const OrderedJson& other = entries[k].json;
        // The other entry must not be a first line itself, or two equal ones would each count as a
        // repeat and could both vanish. Only the other entry's text goes through replace_dashes,
        // and an empty text matches nothing.
        repeated = k != n && !is_first_line(entries[k]) && other.value("role", "") == "assistant" &&
                   other.contains("runId") && other["runId"] == ack["runId"] && !text.empty() &&
                   replace_dashes(trim(other.value("content", ""))) == text;
      }
    }
    if (repeated)
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(n));
    else
      ++n;
  }
}

}  // namespace

std::vector<OrderedJson> build_history_view(std::string_view conversation_id,
                                            const std::vector<StoredMessage>& messages,
                                            std::span<const extension::McpConnectionNames> mcp_connections) {
  // The two maps start empty and are filled by the loop below, which must finish before the first
  // entry_of call. Later messages overwrite earlier ones, so each run keeps its latest record and
  // its last assistant position.
  ViewContext view{conversation_id, turn_ids(conversation_id, messages), {}, {}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* run = json_text_at(messages[i], "quonvelli_run_id");
    if (!run) continue;
    if (const auto* record = json_value_at(messages[i], "quonvelli_moa")) view.council[*run] = *record;
    if (const auto* role = json_text_at(messages[i], "role"); role && *role == "assistant") view.last_assistant[*run] = i;
  }
  std::vector<ViewEntry> entries;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (auto entry = entry_of(view, i, messages[i])) entries.push_back({std::move(*entry), i});
  // The order of these passes matters: sorting needs the pairs found here, and steps are attached
  // after the folding so that they land on entries that remain.
  const auto pairs = order_acknowledgements(messages, entries);
  sort_acknowledgements(pairs, entries);
  fold_acknowledgements(conversation_id, messages, entries);
  fold_repeated_first_lines(messages, entries);
  attach_reply_steps(messages, view.turns, mcp_connections, entries);

  std::vector<OrderedJson> out;
  for (auto& item : entries) {
    OrderedJson entry = in_key_order(std::move(item.json));
    // Consecutive notes of one peer thread show as one line with their summed count.
    if (!out.empty() && thread_peer(entry) && thread_peer(out.back()) &&
        entry["peer"]["peerId"] == out.back()["peer"]["peerId"]) {
      // The earlier note stays and keeps its own id; only its count and, where the later note has
      // one, its time change. The comparison is with the last entry already put out, so anything
      // shown in between starts a new line.
      auto& last = out.back();
      last["peer"]["count"] = peer_count(last["peer"]) + peer_count(entry["peer"]);
      if (entry.contains("at")) last["at"] = entry["at"];
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<OrderedJson> thread_history_json(Chat& chat, std::string_view thread_key) {
  if (!chat.store.is_open()) return fail(std::string(kChatStorageUnavailable));
  auto conversation = current_conversation_id(chat, thread_key);
  if (!conversation) return std::move(conversation).error();
  // Without an active conversation the thread key stands in as the id, and messages without an id
  // of their own are then named "{thread key}:{position}".
  const std::string id = conversation->value_or(std::string(thread_key));
  // Held in a local so that the connection names stay alive while the callback reads them.
  const auto saved = chat.mcp_connections.snapshot();
  std::vector<OrderedJson> entries;
  read_cached_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    // The view is built inside the callback, while the messages are at hand; the entries are JSON
    // values of their own and are used after it returns.
    entries = build_history_view(id, messages, *saved);
  });
  OrderedJson out = OrderedJson::array();
  for (auto& entry : entries) out.push_back(std::move(entry));
  return out;
}

}  // namespace qv::chat
