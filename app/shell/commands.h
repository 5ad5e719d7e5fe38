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

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/shell/events.h"
#include "app/shell/state.h"

namespace qv::shell {

// Request header names are lower case.
using Headers = std::map<std::string, std::string, std::less<>>;

// The arguments of one call: a JSON value (normally an object of named arguments) or raw bytes.
using Body = std::variant<Json, std::string>;

// What a call answers: a JSON value (key order kept) or the user's error sentence.
using Answer = Result<OrderedJson>;

// Answers one pending call. Copies share the answer: only the first call of any copy is
// delivered, later ones are dropped.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Deliver deliver);
  void operator()(Answer answer) const;
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// One call of a page, as the shell hands it over.
struct Invocation {
  std::string command;  // exactly as the page sent it
  Body body = Json(nullptr);
  Headers headers;
  std::string window;  // label of the calling window
  Responder respond;
};

// What every handler may reach besides its arguments.
struct DispatchContext {
  StateRegistry* state = nullptr;
  EventSink* events = nullptr;
  AsyncRuntime* runtime = nullptr;  // asynchronous commands run here
};

// The calling window.
class Caller {
 public:
  Caller(std::string_view label, const DispatchContext& context) : label_(label), context_(context) {}
  std::string_view label() const { return label_; }
  StateRegistry& state() const { return *context_.state; }
  EventSink& events() const { return *context_.events; }
  AsyncRuntime& runtime() const { return *context_.runtime; }

 private:
  std::string_view label_;
  DispatchContext context_;
};

// The request of a raw-body command, passed through unchanged.
class RawRequest {
 public:
  RawRequest(const Body& body, const Headers& headers) : body_(body), headers_(headers) {}
  bool is_raw() const { return std::holds_alternative<std::string>(body_); }
  // The raw bytes; empty when the body was JSON.
  std::string_view bytes() const;
  const Body& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  // A header's value; a value with a character other than tab or printable ASCII counts as
  // missing. `name` is lower case.
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  const Body& body_;
  const Headers& headers_;
};

// One call in progress, as the readers see it.
struct Call {
  std::string_view command;
  const Body& body;
  const Headers& headers;
  const Caller& caller;
};

// The shell's own error sentences.
std::string command_not_found_error(std::string_view command);
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view complaint);
std::string raw_body_argument_error(std::string_view command, std::string_view key);
std::string command_failed_error(std::string_view command);

// ---- argument reading -------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

std::string json_kind(const Json& value);  // "a string", "null", "a number", ...
std::string strip_json_complaint(std::string_view what);

template <class T>
Result<T> convert(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail("expected a string, found " + json_kind(v));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail("expected true or false, found " + json_kind(v));
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (!v.is_number_integer()) return fail("expected an integer, found " + json_kind(v));
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail("the integer is too large");
      return static_cast<T>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return fail("the integer is out of range");
    return static_cast<T>(i);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
      return fail("expected a non-negative integer, found " + json_kind(v));
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail("the integer is too large");
    return static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail("expected a number, found " + json_kind(v));
    return static_cast<T>(v.get<double>());
  } else {
    if (v.is_null()) return fail("expected a value, found null");
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      return fail(strip_json_complaint(e.what()));
    }
  }
}

// Reads the named argument `key` of type T (std::optional<X> for optional arguments).
template <class T>
Result<T> read_named(const Call& call, std::string_view key) {
  if (!std::holds_alternative<Json>(call.body)) return fail(raw_body_argument_error(call.command, key));
  const Json& body = std::get<Json>(call.body);
  const Json* value = nullptr;
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) value = &*it;
  }
  if constexpr (is_optional<T>::value) {
    if (value == nullptr || value->is_null()) return T{};
    auto inner = convert<typename is_optional<T>::inner>(*value);
    if (!inner) return fail(invalid_argument_error(call.command, key, inner.error().message));
    return T{std::move(inner).value()};
  } else {
    if (value == nullptr) return fail(missing_argument_error(call.command, key));
    auto out = convert<T>(*value);
    if (!out) return fail(invalid_argument_error(call.command, key, out.error().message));
    return out;
  }
}

std::string missing_state_error(std::string_view command, const char* type_name);

enum class Sort { caller, events, request, state, named };

template <class P>
constexpr Sort sort_of() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, Caller>) return Sort::caller;
  else if constexpr (std::is_same_v<D, EventSink>) return Sort::events;
  else if constexpr (std::is_same_v<D, RawRequest>) return Sort::request;
  else if constexpr (std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>)
    return Sort::state;
  else return Sort::named;
}

// Holds one parameter's value between reading and the call.
template <class P, Sort S = sort_of<P>()>
struct Slot;

template <class P>
struct Slot<P, Sort::caller> {
  const Caller* p = nullptr;
  std::optional<Error> fill(const Call& call, std::string_view) {
    p = &call.caller;
    return std::nullopt;
  }
  const Caller& get() { return *p; }
};

template <class P>
struct Slot<P, Sort::events> {
  EventSink* p = nullptr;
  std::optional<Error> fill(const Call& call, std::string_view) {
    p = &call.caller.events();
    return std::nullopt;
  }
  EventSink& get() { return *p; }
};

template <class P>
struct Slot<P, Sort::request> {
  std::optional<RawRequest> r;
  std::optional<Error> fill(const Call& call, std::string_view) {
    r.emplace(call.body, call.headers);
    return std::nullopt;
  }
  const RawRequest& get() { return *r; }
};

template <class P>
struct Slot<P, Sort::state> {
  using T = std::remove_reference_t<P>;
  T* p = nullptr;
  std::optional<Error> fill(const Call& call, std::string_view) {
    p = call.caller.state().template find<T>();
    if (p == nullptr) return fail(missing_state_error(call.command, typeid(T).name()));
    return std::nullopt;
  }
  T& get() { return *p; }
};

template <class P>
struct Slot<P, Sort::named> {
  using T = std::remove_cvref_t<P>;
  std::optional<T> v;
  std::optional<Error> fill(const Call& call, std::string_view key) {
    auto r = read_named<T>(call, key);
    if (!r) return std::move(r).error();
    v.emplace(std::move(r).value());
    return std::nullopt;
  }
  T&& get() { return std::move(*v); }
};

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <class Tuple>
struct named_count;
template <class... A>
struct named_count<std::tuple<A...>> {
  static constexpr std::size_t value = ((sort_of<A>() == Sort::named ? 1 : 0) + ... + 0);
};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {
  using inner = T;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
OrderedJson to_ordered(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, OrderedJson>) return std::forward<T>(value);
  else if constexpr (std::is_same_v<D, Json>) return OrderedJson(value);
  else return OrderedJson(Json(std::forward<T>(value)));
}

template <class R>
Answer to_answer(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, Answer>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<D, Result<void>>) {
    if (!r) return std::forward<R>(r).error();
    return OrderedJson(nullptr);
  } else if constexpr (is_result<D>::value) {
    if (!r) return std::forward<R>(r).error();
    return to_ordered(std::forward<R>(r).value());
  } else {
    return to_ordered(std::forward<R>(r));
  }
}

// Reads every slot in order; the first failure stops the reading.
template <class... Slots>
std::optional<Error> fill_all(std::tuple<Slots...>& slots, const Call& call, const std::vector<std::string>& keys) {
  std::optional<Error> err;
  std::size_t next_key = 0;
  std::apply(
      [&](auto&... slot) {
        [[maybe_unused]] auto one = [&](auto& s) {
          if (err) return;
          std::string_view key;
          if constexpr (std::remove_reference_t<decltype(s)>::kNamed) key = keys[next_key++];
          err = s.fill(call, key);
        };
        (one(slot), ...);
      },
      slots);
  return err;
}

template <class P>
struct SlotOf {
  struct type : Slot<P> {
    static constexpr bool kNamed = sort_of<P>() == Sort::named;
  };
};

template <class Tuple>
struct slots_of;
template <class... A>
struct slots_of<std::tuple<A...>> {
  using type = std::tuple<typename SlotOf<A>::type...>;
};

template <class F, class Slots>
decltype(auto) call_with(F& f, Slots& slots) {
  return std::apply([&](auto&... s) -> decltype(auto) { return f(s.get()...); }, slots);
}

template <class F>
Answer run_sync(F& f, const Call& call, const std::vector<std::string>& keys) {
  using Traits = fn_traits<F>;
  typename slots_of<typename Traits::args>::type slots;
  if (auto err = fill_all(slots, call, keys)) return std::move(*err);
  if constexpr (std::is_void_v<typename Traits::result>) {
    call_with(f, slots);
    return OrderedJson(nullptr);
  } else {
    return to_answer(call_with(f, slots));
  }
}

// F is copied into the coroutine frame so the task never refers to the registry entry.
template <class F>
Task<Answer> run_async(F f, const Call& call, std::vector<std::string> keys) {
  using Traits = fn_traits<F>;
  typename slots_of<typename Traits::args>::type slots;
  if (auto err = fill_all(slots, call, keys)) co_return std::move(*err);
  using Inner = typename is_task<typename Traits::result>::inner;
  if constexpr (std::is_void_v<Inner>) {
    co_await call_with(f, slots);
    co_return OrderedJson(nullptr);
  } else {
    co_return to_answer(co_await call_with(f, slots));
  }
}
}  // namespace detail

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

}  // namespace qv::shell
