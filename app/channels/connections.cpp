/*
 * Joins the stored rows of `channel_connections` with live data: which secrets exist, status,
 * display, priority and waiting replies. The listing reads all rows first, then the waiting
 * counts, and converts the rows under the status lock. `find_channel_connection` and
 * `channel_key_facts` work from that same listing, so they pay its full cost and share its
 * failures. `load_connection_state` goes to the database directly and reads just the adapter
 * state.
 */
#include "app/channels/connections.h"

#include "app/channels/catalog.h"
#include "app/channels/qr.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/channels/waiting_replies.h"
#include "app/platform/credentials.h"
#include "app/settings/stored_keys.h"

namespace qv::channels {

namespace {

// The columns as read, with `config` still JSON text. Holding them here lets the query finish
// before any lock is taken or credential looked up.
struct ConnectionRow {
  std::string id;
  std::string provider;
  std::string name;
  std::string companion_id;
  bool enabled = false;
  std::string config;
};

// Runs while the listing holds the status lock, so the status is read through the passed `status`
// function rather than through `state.status`.
ChannelConnection connection_from_row(const ChannelsState& state, ConnectionRow row,
                                      const std::function<std::optional<std::string>(std::string_view)>& status,
                                      bool secrets_in_memory, std::size_t waiting_replies) {
  ChannelConnection c;
  c.config = parse_stored_object(row.config);
  // Only the names of secrets found are recorded, not their values. A provider missing from the
  // catalogue leaves the list empty, as its secret fields are unknown.
  if (const auto* p = find_channel_provider(row.provider))
    for (const auto& key : collect_secret_field_keys(*p))
      if (channel_secret_present(state.credentials(), row.id, key)) c.secrets_present.push_back(key);
  std::optional<ChannelDisplay> display;
  // Display and priority are read for enabled rows alone, so a connection switched off shows no
  // leftover address, note or QR code.
  if (row.enabled) display = state.display.get(row.id);
  // A reported status wins even for a disabled row; the fallback applies when the registry has
  // none. The notes below are then appended to either text.
  c.status = status(row.id).value_or(row.enabled ? "Starting" : "Off");
  if (waiting_replies > 0) c.status += waiting_replies_note(waiting_replies);
  if (secrets_in_memory) c.status += kSecretsInMemoryNote;
  if (row.enabled) c.priority = state.priority.get(row.id);
  if (display) {
    c.endpoint = display->endpoint;
    c.note = display->note;
    if (display->qr) c.qr_svg = qr_svg(*display->qr);
  }
  // The moves come last because the lookups above still need `row.id` and `row.provider`.
  c.id = std::move(row.id);
  c.provider = std::move(row.provider);
  c.name = std::move(row.name);
  c.companion_id = std::move(row.companion_id);
  c.enabled = row.enabled;
  return c;
}

}  // namespace

OrderedJson parse_stored_object(std::string_view text) {
  auto parsed = parse_ordered_json_or_discarded(text);
  // Text that does not parse is not an object either, so this one test covers malformed text,
  // arrays and plain values; callers can look up members without a type check.
  if (!parsed.is_object()) return OrderedJson::object();
  return parsed;
}

OrderedJson connection_to_json(const ChannelConnection& c) {
  // Absent optionals are written as null, so the set of keys is the same for every connection.
  return OrderedJson{{"id", c.id},
                     {"provider", c.provider},
                     {"name", c.name},
                     {"companionId", c.companion_id},
                     {"enabled", c.enabled},
                     {"config", c.config},
                     {"secretsPresent", c.secrets_present},
                     {"status", c.status},
                     {"priority", json_or_null(c.priority)},
                     {"endpoint", json_or_null(c.endpoint)},
                     {"qrSvg", json_or_null(c.qr_svg)},
                     {"note", json_or_null(c.note)}};
}

Result<std::vector<ChannelConnection>> list_channel_connections(const ChannelsState& state) {
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  std::vector<ConnectionRow> rows;
  {
    // The cached statement is confined to this block, so it is out of use before the credential
    // store and the registries are asked.
    auto cached = db->cached(
        "SELECT id, provider, name, companion_id, enabled, config FROM channel_connections ORDER BY name, id");
    if (!cached) return std::move(cached).error();
    Statement& st = **cached;
    for (;;) {
      // A step has three outcomes: a failure, which drops the rows read so far, no further row, or
      // a row to read.
      auto more = st.step();
      if (!more) return std::move(more).error();
      if (!*more) break;
      // Column numbers follow the SELECT's order, so a column added there must be matched here and
      // in `ConnectionRow`.
      rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4) != 0, st.text(5)});
    }
  }
  std::vector<ChannelConnection> out;
  out.reserve(rows.size());
  // Asking where secrets live opens the secret service; with no connection nothing needs it.
  const bool in_memory = !rows.empty() && state.credentials().place() == platform::kMemoryPlace;
  // Taken before the status lock, which the listing holds alone.
  const auto waiting = state.waiting_replies.waiting_by_connection();
  // One hold covers all rows, so their statuses come from the same moment.
  state.status.hold([&](const auto& status) {
    for (auto& row : rows) {
      // Looked up before the call below, which moves the row and its id away. A connection without
      // an entry counts as 0 waiting.
      const auto w = waiting.find(row.id);
      out.push_back(connection_from_row(state, std::move(row), status, in_memory, w == waiting.end() ? 0 : w->second));
    }
  });
  return out;
}

Result<std::optional<ChannelConnection>> find_channel_connection(const ChannelsState& state, std::string_view id) {
  auto list = list_channel_connections(state);
  if (!list) return std::move(list).error();
  // An unknown id is a success holding none; just a failed listing is an error.
  return take_connection_by_id(*list, id);
}

std::optional<ChannelConnection> take_connection_by_id(std::vector<ChannelConnection>& list, std::string_view id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->id == id) {
      // The record is moved out before `erase`, which invalidates the iterator, so the loop must
      // return right after.
      auto out = std::move(*it);
      list.erase(it);
      return out;
    }
  return std::nullopt;
}

Result<OrderedJson> load_connection_state(const ChannelsStore& store, std::string_view id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare("SELECT state FROM channel_connections WHERE id=?1");
  if (!st) return std::move(st).error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  // A missing row is kept apart from an empty or unreadable state, which reads as {}.
  // `wxcrypt_save_seen` therefore stops here for a deleted connection instead of saving.
  if (!*row) return fail("This channel connection no longer exists.");
  return parse_stored_object(st->text(0));
}

Result<std::vector<settings::ChannelKeyFacts>> channel_key_facts(const ChannelsState& state) {
  ASSIGN_OR_RETURN(auto listed, list_channel_connections(state));
  std::vector<settings::ChannelKeyFacts> out;
  for (const auto& c : listed) {
    settings::ChannelKeyFacts facts{.id = c.id, .name = c.name, .provider_label = std::nullopt, .secret_labels = {}};
    // Null for a provider the catalogue lacks. Such a connection has no `secrets_present` either,
    // so its entry carries no label and no secrets.
    const auto* provider = find_channel_provider(c.provider);
    if (provider) facts.provider_label = std::string(provider->label);
    for (const auto& key : c.secrets_present) {
      std::optional<std::string> label;
      if (provider)
        for (const auto& f : provider->fields)
          if (f.key == key) label = std::string(f.label);
      // Pushed even when no field matched, so the labels stay in step with `secrets_present`, one
      // per secret.
      facts.secret_labels.push_back(std::move(label));
    }
    out.push_back(std::move(facts));
  }
  return out;
}

}  // namespace qv::channels
