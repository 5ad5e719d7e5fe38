#pragma once
// Commands: the named calls that pages make over the IPC. Each area registers its own
// commands with `register_commands(CommandRegistry&)`; app/program/command_areas.cpp calls
// every area in turn. The dispatcher finds a command by its exact name, reads the handler's
// parameters in declaration order and answers the caller exactly once.
//
// Registering with the typed helper:
//
//   Result<Json> secret_set(const Caller& caller, std::string key, std::optional<std::string> value);
//   Task<Result<Json>> chat_send(const Caller& caller, std::string companion_id, Json message);
//   Result<void> diarization_push(const RawRequest& request);
//
//   void register_commands(CommandRegistry& r) {
//     r.sync<&secret_set>("secret_set", {"key", "value"});
//     r.async<&chat_send>("chat_send", {"companionId", "message"});
//     r.sync<&diarization_push>("diarization_push");
//     r.sync_blocking<&ingest_file>("ingest_file", {"path"});
//   }
//
// Synchronous commands run one at a time, on the one thread that delivers invocations (the
// IPC's), so they must finish quickly. A synchronous command whose handler copies files or
// waits for a child process is registered with `sync_blocking`: it keeps its synchronous
// form, but runs on the async runtime's blocking pool and is answered from there.
//
// Handler parameters, by type:
// - `const Caller&`: the calling window (its label decided by the connection's token), with
//   the state registry, the event sink and the async runtime;
// - `EventSink&`: the shell's event sink;
// - `const RawRequest&`: the raw body and its headers (raw-body commands);
// - any other non-const lvalue reference `T&`: the managed state object of type T from the
//   state registry;
// - anything else is a named argument and takes the next key of the list, in order:
//     std::string (text), bool, signed integers (integer), unsigned integers (non-negative
//     integer), double/float (any number), Json (any value; null passed on as null),
//     std::vector<std::string>, std::vector<std::vector<double>>, and any record or list of
//     records that nlohmann can read (from_json);
//   std::optional<X> of any of these: a missing key and a null value both give nullopt.
// A handler returns Result<Json>, Result<OrderedJson> (key order kept, for records whose
// member order is part of their form), Result<T> (T convertible to Json), Result<void>
// (null), a plain value, or void (null); asynchronous handlers return Task<...> of the same.
// Extra members of the arguments object are ignored.
//
// Thread safety: register everything before serving; afterwards the registry is read-only
// and `dispatch` may be called from any thread at once.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ipc/call.h"
#include "app/ipc/command_binding.h"

namespace qv::ipc {

// ---- the registry -----------------------------------------------------------------------

enum class CommandKind { sync, async };

using SyncHandler = std::function<Answer(const Call&)>;
using AsyncHandler = std::function<Task<Answer>(const Call&)>;

struct CommandEntry {
  std::string name;
  CommandKind kind = CommandKind::sync;
  std::vector<std::string> keys;  // named argument keys, in declaration order
  SyncHandler sync;
  AsyncHandler async;
  bool blocking = false;  // sync: runs on the blocking pool, not the delivering thread
};

class CommandRegistry {
 public:
  // Typed registration of a function: `r.sync<&secret_set>("secret_set", {"key", "value"})`.
  template <auto F>
  void sync(std::string name, std::initializer_list<std::string_view> keys = {}) {
    sync(std::move(name), keys, F);
  }
  template <auto F>
  void async(std::string name, std::initializer_list<std::string_view> keys = {}) {
    async(std::move(name), keys, F);
  }
  template <auto F>
  void sync_blocking(std::string name, std::initializer_list<std::string_view> keys = {}) {
    sync_blocking(std::move(name), keys, F);
  }

  // Typed registration of any callable (a lambda may capture what it needs).
  template <class F>
  void sync(std::string name, std::initializer_list<std::string_view> keys, F fn) {
    add_typed_sync(std::move(name), keys, std::move(fn), false);
  }
  template <class F>
  void sync_blocking(std::string name, std::initializer_list<std::string_view> keys, F fn) {
    add_typed_sync(std::move(name), keys, std::move(fn), true);
  }
  template <class F>
  void async(std::string name, std::initializer_list<std::string_view> keys, F fn) {
    using Traits = detail::fn_traits<F>;
    static_assert(detail::is_task<typename Traits::result>::value, "an asynchronous handler returns Task<...>");
    auto entry = make_entry(std::move(name), CommandKind::async, keys,
                            detail::named_count<typename Traits::args>::value);
    if (!entry) return;
    entry->async = [fn = std::move(fn), keys = entry->keys](const Call& call) {
      return detail::run_async(fn, call, keys);
    };
    add(std::move(*entry));
  }

  // Untyped registration: the handler reads what it needs from the call itself.
  void add_sync(std::string name, SyncHandler handler);
  void add_async(std::string name, AsyncHandler handler);

  // Success, or the first registration fault (a duplicate name, a key list that does not
  // match the handler). The program refuses to start on a fault.
  Result<void> status() const;

  // The entry named exactly `name` (byte for byte), or null.
  std::shared_ptr<const CommandEntry> find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;

 private:
  template <class F>
  void add_typed_sync(std::string name, std::initializer_list<std::string_view> keys, F fn, bool blocking) {
    using Traits = detail::fn_traits<F>;
    static_assert(!detail::is_task<typename Traits::result>::value, "an asynchronous handler needs async()");
    auto entry = make_entry(std::move(name), CommandKind::sync, keys,
                            detail::named_count<typename Traits::args>::value);
    if (!entry) return;
    entry->blocking = blocking;
    entry->sync = [fn = std::move(fn), keys = entry->keys](const Call& call) mutable {
      return detail::run_sync(fn, call, keys);
    };
    add(std::move(*entry));
  }
  std::optional<CommandEntry> make_entry(std::string name, CommandKind kind,
                                         std::initializer_list<std::string_view> keys, std::size_t named);
  void add(CommandEntry entry);

  std::unordered_map<std::string, std::shared_ptr<const CommandEntry>> entries_;
  std::optional<Error> fault_;
};

// Runs one invocation. Returns false, without answering, when the name is no command; the
// caller then answers with `command_not_found_error`. Otherwise the invocation is answered
// exactly once: synchronous commands before this returns, on the calling thread; blocking
// synchronous ones and asynchronous ones later, from a detached task on `context.runtime`
// (the blocking ones on its blocking pool). An exception from a handler becomes
// `command_failed_error` and a log line.
bool dispatch(const CommandRegistry& registry, Invocation invocation, const DispatchContext& context);

// Whether `dispatch` runs this invocation's handler on the calling thread: a synchronous
// command that is not a blocking one.
bool runs_on_caller(const CommandEntry& entry);

}  // namespace qv::ipc
