/*
 * Connects the names of the channel commands to the functions that do the work. Each entry gives a
 * command name, its argument names and a handler whose last parameters stand in the same order as
 * those names. The handlers hold almost no logic: they pass on the caller's window label, the
 * state and the arguments. `channel_save` does more, checking and parsing its draft before it
 * awaits the save.
 */
#include "app/channels/commands.h"
#include "app/channels/gate.h"
#include "app/channels/save.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/settings/settings.h"
#include "app/companions/settings_view.h"

namespace qv::channels {

// The commands that read the store or the credential store run on the blocking pool.
void register_commands(ipc::CommandRegistry& r) {
  // Needs neither the caller nor any state.
  r.sync("channel_catalog", {}, [] { return channel_catalog(); });
  r.sync_blocking("channel_list", {}, [](const ipc::Caller& caller, ChannelsState& state) {
    return channel_list(caller.label(), state);
  });
  r.async("channel_save", {"draft"},
          [](const ipc::Caller& caller, ChannelsState& state, settings::Shared& shared,
             ipc::UniqueKeyOrderedObject value) -> Task<Result<OrderedJson>> {
            // A key given twice anywhere in the draft, its config and secrets included.
            if (auto repeated = ipc::repeated_key_within(value.request, {"args", "draft"}))
              co_return fail(ipc::invalid_argument_error("channel_save", "draft", "duplicate field `" + *repeated + "`"));
            // A draft that does not parse is refused as the same kind of error as a repeated
            // field, an invalid `draft` argument, with the parser's own message.
            auto draft = parse_channel_draft(value.value);
            if (!draft) co_return fail(ipc::invalid_argument_error("channel_save", "draft", draft.error().message));
            // A function and not a copy, so the save sees the settings as they are when it asks,
            // even if they change while it is suspended. It refers to `shared`, which must outlive
            // the save.
            std::function<settings::Settings()> live = [&shared] { return shared.settings(); };
            // An own copy of the label, so the save does not depend on the caller's text while it
            // is suspended.
            std::string window(caller.label());
            ChannelDraft parsed = std::move(*draft);
            auto saved = co_await channel_save(std::move(window), state, std::move(live), std::move(parsed));
            co_return saved;
          });
  r.sync_blocking("channel_remove", {"id"}, [](const ipc::Caller& caller, ChannelsState& state, std::string id) {
    return channel_remove(caller.label(), state, id);
  });
  r.sync_blocking("channel_guard_get", {}, [](const ipc::Caller& caller, ChannelsState& state) {
    return channel_guard_get(caller.label(), state.store);
  });
  r.sync_blocking("channel_guard_set", {"guard"}, [](const ipc::Caller& caller, ChannelsState& state, ipc::UniqueKeyRecord guard) {
    return channel_guard_set(caller.label(), state.store, guard.value);
  });
  r.sync_blocking("channel_senders", {}, [](const ipc::Caller& caller, ChannelsState& state) {
    return channel_senders(caller.label(), state.store);
  });
  // Names and parameters are matched by position. Connection id and sender id are both strings, so
  // swapping them in one place only would still compile and mix the two up.
  r.sync_blocking("channel_sender_role", {"connectionId", "senderId", "role"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string connection_id, std::string sender_id,
                     std::string role) {
                    return channel_sender_role(caller.label(), state.store, connection_id, sender_id, role);
                  });
  r.sync_blocking("channel_sender_remove", {"connectionId", "senderId"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string connection_id, std::string sender_id) {
                    return channel_sender_remove(caller.label(), state.store, connection_id, sender_id);
                  });
  r.sync_blocking("channel_pairings", {}, [](const ipc::Caller& caller, ChannelsState& state) {
    return channel_pairings(caller.label(), state);
  });
  // The role is optional and is handed on as none when it is not given.
  r.sync_blocking("channel_pairing_decide", {"code", "approve", "role"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string code, bool approve,
                     std::optional<std::string> role) {
                    return channel_pairing_decide(caller.label(), state, code, approve, role);
                  });
  r.sync_blocking("primary_companion_get", {},
                  [](ChannelsState& state) { return primary_companion_get(state.store); });
  // The companion settings are worked out once from the settings at the time of the call, unlike
  // the live function given to `channel_save`. A missing id is passed on as none.
  r.sync_blocking("primary_companion_set", {"companionId"},
                  [](const ipc::Caller& caller, ChannelsState& state, companions::CompanionsStore& companion_store,
                     settings::Shared& shared, std::optional<std::string> companion_id) {
                    return primary_companion_set(caller.label(), state.store, companion_store,
                                                 companions::companion_settings(shared.settings()), caller.events(),
                                                 companion_id);
                  });
}

}  // namespace qv::channels
