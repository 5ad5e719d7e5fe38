/*
 * Turns an ordinary C++ function into a command handler that takes a Call and gives an Answer. The
 * parameter types are sorted at compile time and each gets a slot; fill_all fills the slots left
 * to right from the call, and call_with hands them to the function. Named parameters pass through
 * read_named and convert, which check the JSON's type and range and word the complaint. run_sync
 * and run_async tie these steps together and send the result through to_answer. Some slots only
 * point into the call, so the call must outlive the run.
 */
#pragma once
// The typed binding behind `CommandRegistry`'s templates: reads a handler's parameters from
// a call in declaration order and turns what it returns into an answer. Only commands.h
// includes this; handlers never name anything in it.

#include <concepts>
#include <cstdint>
#include <limits>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/ipc/call.h"

namespace qv::ipc {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

std::string json_kind(const Json& value);  // "a string", "null", "a number", ...
// The named argument read from the request's text with its key order kept; none when the
// text holds no such argument. The call's form reads the text once for all its arguments.
std::optional<OrderedJson> ordered_argument(std::string_view source, std::string_view key);
std::optional<OrderedJson> ordered_argument(OrderedArguments& arguments, std::string_view key);
std::optional<OrderedJson> ordered_argument(const Call& call, std::string_view key);
// The first key given twice at the top of the named argument's object in the request's text;
// none when there is none or the text holds no such argument.
std::optional<std::string> repeated_argument_key(std::string_view source, std::string_view key);
// The same in any object of the argument's value, at any depth.
std::optional<std::string> repeated_argument_key_within(std::string_view source, std::string_view key);
std::string strip_json_complaint(std::string_view what);

// Checks one JSON value against T and converts it; for an integer T both the text "5" and the
// number 1.0 are refused. The bool branch must come before the integer ones, because
// std::is_integral_v<bool> is true. A failure holds the bare complaint, to which read_named adds
// the command and the key.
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
    // The parser holds non-negative integers as unsigned, and these are compared unsigned:
    // 9223372036854775808 read as int64_t would turn negative and pass for a 64-bit T. For
    // int32_t, 3000000000 is above 2147483647 and fails here.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail("the integer is too large");
      return static_cast<T>(u);
    }
    auto i = v.get<std::int64_t>();
    // The limits are widened to 64 bits before the cast narrows the value, so -129 fails for
    // int8_t instead of wrapping to 127.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return fail("the integer is out of range");
    return static_cast<T>(i);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // A value set from C++ code can be non-negative and still held as signed, so only a negative
    // one is refused. Read as uint64_t, -1 would become 18446744073709551615.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
      return fail("expected a non-negative integer, found " + json_kind(v));
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail("the integer is too large");
    return static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail("expected a number, found " + json_kind(v));
    return static_cast<T>(v.get<double>());
  } else {
    // Null is refused before T's own from_json runs, so the outcome does not depend on how that
    // reader treats null.
    if (v.is_null()) return fail("expected a value, found null");
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      // A value of the wrong shape thus becomes an answer that names the argument; left to escape,
      // the exception would end as command_failed_error.
      return fail(strip_json_complaint(e.what()));
    }
  }
}

// Reads the named argument `key` of type T (std::optional<X> for optional arguments).
template <class T>
Result<T> read_named(const Call& call, std::string_view key) {
  // Named arguments exist only in a JSON body, so a raw body fails here even when the argument is
  // optional.
  if (!std::holds_alternative<Json>(call.body)) return fail(raw_body_argument_error(call.command, key));
  const Json& body = std::get<Json>(call.body);
  // Stays null when the body is not an object or lacks the key, and both count as missing. A key
  // that is present with a null value still gives a pointer.
  const Json* value = nullptr;
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) value = &*it;
  }
  if constexpr (std::is_same_v<T, UniqueKeyObject>) {
    if (value == nullptr) return fail(missing_argument_error(call.command, key));
    // A parsed object holds each key once, so a repeat shows only in the request's text. With no
    // text there is nothing to search and the parsed value is taken as it is.
    if (value->is_object() && !call.source.empty())
      if (auto repeated = repeated_argument_key(call.source, key))
        return fail(invalid_argument_error(call.command, key, "duplicate field `" + *repeated + "`"));
    return UniqueKeyObject{*value};
  } else if constexpr (std::is_same_v<T, UniqueKeyRecord>) {
    if (value == nullptr) return fail(missing_argument_error(call.command, key));
    // Lists are searched as well as objects: [{"a":1,"a":2}] is refused for its field a.
    if (value->is_structured() && !call.source.empty())
      if (auto repeated = repeated_argument_key_within(call.source, key))
        return fail(invalid_argument_error(call.command, key, "duplicate field `" + *repeated + "`"));
    return UniqueKeyRecord{*value};
  } else if constexpr (std::is_same_v<T, ArgumentWithText>) {
    if (value == nullptr) return fail(missing_argument_error(call.command, key));
    return ArgumentWithText{*value, std::string(call.source)};
  } else if constexpr (std::is_same_v<T, UniqueKeyOrderedObject>) {
    if (value == nullptr) return fail(missing_argument_error(call.command, key));
    if (value->is_object() && !call.source.empty())
      if (auto repeated = repeated_argument_key(call.source, key))
        return fail(invalid_argument_error(call.command, key, "duplicate field `" + *repeated + "`"));
    // The key order is taken from the text. Without text, or when the argument is not found there,
    // the parsed value is used with its keys in the order Json holds them.
    if (!call.source.empty())
      if (auto ordered = ordered_argument(call, key))
        return UniqueKeyOrderedObject{std::move(*ordered), std::string(call.source)};
    return UniqueKeyOrderedObject{OrderedJson(*value), std::string(call.source)};
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    // Objects keep the order the caller gave their keys.
    if (value == nullptr) return fail(missing_argument_error(call.command, key));
    if (!call.source.empty())
      if (auto ordered = ordered_argument(call, key)) return std::move(*ordered);
    return OrderedJson(*value);
  } else if constexpr (is_optional<T>::value) {
    // A missing key and a null both give nullopt, even for std::optional<Json>; a handler that
    // must tell them apart takes a plain Json, which fails when missing and keeps the null.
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

enum class Sort { caller, events, request, state, named };

// Decides where a parameter's value comes from. Constness matters: a non-const T& is looked up as
// managed state, while T and const T& are both named arguments and use up a key.
template <class P>
constexpr Sort sort_of() {
  using D = std::remove_cvref_t<P>;
  // The three special types are tested before the reference test, since EventSink& is itself a
  // non-const lvalue reference and would otherwise be looked up as state.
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
  // Borrowed from the state registry, not owned. When no T is found, fill fails and the handler is
  // not called.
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
  // Moves the value out, so get may be called once per run. A parameter taken by const reference
  // refers to the slot itself, which therefore has to live until the handler is done.
  T&& get() { return std::move(*v); }
};

// A callable object is described by its operator(), which must be a single, non-template one for
// its address to be taken. The cases below reduce functions and member functions to the function
// pointer form.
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
  // For (const Caller&, std::string, std::optional<std::string>) this is 0 + 1 + 1 = 2, the number
  // of keys make_entry demands. The closing 0 covers a handler without parameters.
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

// Anything but OrderedJson goes through Json first, so a record needs only a conversion to Json,
// but its keys then take Json's order.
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
    // Result<void> also satisfies is_result, so it is handled first: it has no value to convert,
    // and its success is answered with null.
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
          // Only named slots advance the key index. For (const Caller&, std::string, Store&, int)
          // with keys {"a", "b"}, the string reads "a" and the int reads "b". The index is not
          // checked here; make_entry has already matched the key count to the handler.
          if constexpr (std::remove_reference_t<decltype(s)>::kNamed) key = keys[next_key++];
          err = s.fill(call, key);
        };
        (one(slot), ...);
      },
      slots);
  return err;
}

// Adds to each slot the flag by which fill_all knows whether the slot takes a key.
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
  // C++ leaves the order of the get calls open, which does no harm as each touches only its own
  // slot.
  return std::apply([&](auto&... s) -> decltype(auto) { return f(s.get()...); }, slots);
}

// f is the copy held by the registry entry, so what a mutable lambda changes in itself remains for
// later calls.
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
  // The slots live in the coroutine frame, so reference parameters stay valid while the handler is
  // suspended. The call is held by reference only, and the awaiting caller must keep it alive.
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

}  // namespace qv::ipc
