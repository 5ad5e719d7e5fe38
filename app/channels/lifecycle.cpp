#include "app/channels/lifecycle.h"

#include "app/channels/follow_ups.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/channels/waiting_replies.h"
#include "app/core/log.h"

namespace qv::channels {

namespace {

void cancel(std::optional<ChannelRunnerEntry> entry) {
  if (entry && entry->task) entry->task->cancel();
}

// The first required field without a value makes the connection incomplete.
bool complete(const ChannelProvider& provider, const ChannelSettings& settings) {
  for (const auto& f : provider.fields) {
    if (!f.required) continue;
    switch (f.kind) {
      case ChannelFieldKind::text:
        if (!config_text(settings, f.key)) return false;
        break;
      case ChannelFieldKind::secret:
        if (!secret_text(settings, f.key)) return false;
        break;
      case ChannelFieldKind::number:
        if (!config_number(settings, f.key)) return false;
        break;
      case ChannelFieldKind::toggle:
        break;
    }
  }
  return true;
}

// Runs the runner until it ends or its stop flag is set, then removes its own entry.
Task<void> run_runner(ChannelRunner runner, RunnerContext context) {
  auto* channels = context.channels;
  const std::string id = context.connection_id;
  const auto generation = context.generation;
  auto stop = context.stop;
  try {
    Task<void> run = runner(std::move(context));
    co_await until_stopped(std::move(run), *stop);
  } catch (const std::exception& e) {
    log_line("channel runner of {} ended: {}", id, e.what());
  }
  unregister_channel_runner(*channels, id, generation);
}

// The secrets of a removed connection (its provider's secret fields, when it is known, then
// the internal ones and the older single entry); once they are gone its record ends.
Result<void> delete_removed_secrets(ChannelsState& state, Db& db, std::string_view id,
                                    const std::optional<std::string>& provider_id) {
  std::vector<std::string> keys;
  if (provider_id)
    if (const auto* p = find_channel_provider(*provider_id)) keys = collect_secret_field_keys(*p);
  for (auto key : INTERNAL_SECRET_KEYS) keys.emplace_back(key);
  if (auto r = delete_channel_secrets(state.credentials(), id, keys); !r) return r;
  if (auto r = db.run("DELETE FROM channel_removals WHERE connection_id=?1", id); !r)
    log_line("the removal of channel connection {} stays recorded: {}", id, r.error().message);
  return ok();
}

}  // namespace

void set_channel_status(ChannelsState& state, std::string_view id, std::string_view text) {
  state.status.report(id, text);
}

void set_channel_display(ChannelsState& state, std::string_view id, std::optional<std::string> qr,
                         std::optional<std::string> note) {
  state.display.set(id, std::move(qr), std::move(note));
}

void unregister_channel_runner(ChannelsState& state, std::string_view id, std::uint64_t generation) {
  (void)state.runners.unregister(id, generation);
}

void start_channel(ChannelsState& state, std::string_view id) {
  // Two starts of one connection never interleave: otherwise a start that read the record
  // before a save disabled it could enter its runner after the start that saw it disabled.
  auto serial = state.start_lock(id);
  std::lock_guard serialised(*serial);

  cancel(state.runners.take(id));
  state.ingress.remove_route(id);
  state.display.remove(id);

  auto found = find_channel_connection(state, id);
  if (!found || !*found) {
    state.status.retire(id);
    return;
  }
  const ChannelConnection& connection = **found;
  const ChannelProvider* provider = find_channel_provider(connection.provider);
  const ChannelRunner* runner = provider ? state.runner_catalogue.find(provider->id) : nullptr;
  // A provider without a runner in this build cannot run, whatever the catalogue says.
  const bool available = provider != nullptr && provider->available && runner != nullptr &&
                         state.runtime() != nullptr;
  const ChannelSettings settings =
      load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
  if (!available) {
    if (connection.enabled && provider != nullptr && provider->available && runner == nullptr)
      append_app_log(fmt::format("Channel provider {} has no transport runner in this build.", provider->id));
    state.status.settle(id, connection.enabled ? kStatusNotAvailable : kStatusOff);
    return;
  }
  if (!connection.enabled) {
    state.status.settle(id, kStatusOff);
    return;
  }
  if (!complete(*provider, settings)) {
    state.status.settle(id, kStatusNeedsSetup);
    return;
  }

  state.status.open(id, kStatusStarting);
  ChannelRunnerEntry entry{.generation = state.runners.next_generation(), .task = std::make_shared<RunnerTask>()};
  RunnerContext context{.channels = &state,
                        .runtime = state.runtime(),
                        .provider = connection.provider,
                        .connection_id = connection.id,
                        .generation = entry.generation,
                        .stop = entry.task->stop_flag()};
  // Entered before the task starts, so a runner that ends at once removes its own entry, and
  // a runner is never left running without one.
  cancel(state.runners.insert(id, entry));
  state.runtime()->spawn(run_runner(*runner, std::move(context)), "channel runner " + connection.id);
  // Replies that waited in the outbox when the connection last ran go out now, and messages
  // whose turn had not ended get it.
  resume_waiting_replies(state, connection.id);
  resume_pending_turns(state, connection);
}

DeleteOutcome delete_channel_connection(ChannelsState& state, std::string_view id) {
  DeleteOutcome out;
  auto db = state.store.open();
  if (!db) {
    out.result = std::move(db).error();
    return out;
  }
  std::optional<std::string> provider_id;
  {
    auto st = db->prepare("SELECT provider FROM channel_connections WHERE id=?1");
    if (!st) {
      out.result = std::move(st).error();
      return out;
    }
    st->bind(1, id);
    auto row = st->step();
    if (!row) {
      out.result = std::move(row).error();
      return out;
    }
    if (*row) provider_id = st->text(0);
  }
  {
    auto tx = Transaction::begin(*db);
    if (!tx) {
      out.result = std::move(tx).error();
      return out;
    }
    // The secrets go after the commit; until they are gone the removal stays recorded. An id
    // no secret can be kept under needs no record.
    if (is_connection_id(id))
      if (auto r = db->run("INSERT OR REPLACE INTO channel_removals (connection_id, provider, started_at) VALUES "
                           "(?1, ?2, ?3)",
                           id, provider_id, state.services.unix_s());
          !r) {
        out.result = std::move(r).error();
        return out;
      }
    for (const char* sql :
         {"DELETE FROM channel_connections WHERE id=?1", "DELETE FROM channel_pairings WHERE connection_id=?1",
          "DELETE FROM channel_allowed WHERE connection_id=?1", "DELETE FROM channel_outbox WHERE connection_id=?1",
          "DELETE FROM channel_takeover WHERE connection_id=?1",
          "DELETE FROM channel_operator_notes WHERE connection_id=?1",
          "DELETE FROM channel_pending_turns WHERE connection_id=?1"}) {
      if (auto r = db->run(sql, id); !r) {
        out.result = std::move(r).error();
        return out;
      }
    }
    if (auto r = tx->commit(); !r) {
      out.result = std::move(r).error();
      return out;
    }
  }
  out.rows_deleted = true;

  if (auto r = delete_removed_secrets(state, *db, id, provider_id); !r) {
    out.result = std::move(r).error();
    return out;
  }
  state.ingress.remove_route(id);
  state.status.retire(id);
  state.display.remove(id);
  return out;
}

void finish_cut_off_channel_removals(ChannelsState& state) {
  auto db = state.store.open();
  if (!db) {
    log_line("channel removals not read: {}", db.error().message);
    return;
  }
  // The connection's row goes in the removal's own transaction: a record beside a row still
  // there was never a committed removal, and goes without touching the connection's secrets.
  if (auto r = db->run("DELETE FROM channel_removals WHERE connection_id IN (SELECT id FROM channel_connections)"); !r) {
    log_line("channel removals not read: {}", r.error().message);
    return;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> removals;
  {
    auto st = db->prepare("SELECT connection_id, provider FROM channel_removals ORDER BY started_at, connection_id");
    if (!st) {
      log_line("channel removals not read: {}", st.error().message);
      return;
    }
    for (;;) {
      auto row = st->step();
      if (!row) {
        log_line("channel removals not read: {}", row.error().message);
        return;
      }
      if (!*row) break;
      removals.emplace_back(st->text(0), st->is_null(1) ? std::nullopt : std::optional<std::string>(st->text(1)));
    }
  }
  for (const auto& [id, provider] : removals) {
    if (auto r = delete_removed_secrets(state, *db, id, provider); !r) {
      log_line("the removal of channel connection {} that the last exit cut off is not finished: {}", id,
               r.error().message);
      continue;
    }
    log_line("the removal of channel connection {} that the last exit cut off was finished", id);
  }
}

}  // namespace qv::channels
