#pragma once
// A value or a user-facing failure. Expected failures travel as values; exceptions stay
// inside a module and never cross its public functions.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

struct Error {
  std::string message;  // a full English sentence meant for the user
  std::string code;     // "QV-E..." where the failure has one, else empty

  Error() = default;
  explicit Error(std::string msg, std::string c = {}) : message(std::move(msg)), code(std::move(c)) {}
  bool operator==(const Error&) const = default;
};

// What a default-constructed result fails with. An error type other than `Error`
// specialises this next to its own definition.
template <class E>
struct NoResult {
  static E error() { return E("The operation produced no result."); }
};

// A value or a failure of type `E`. An `E` derived from `Error` (a richer failure) converts
// to the plain `Result<T>` of callers that only show its sentence.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Default-constructed results are failures; they exist only because some plumbing
  // (std::future, asio::use_future) needs a default before the real result arrives.
  Result() : v_(std::in_place_index<1>, NoResult<E>::error()) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}
  template <class F>
    requires(!std::is_same_v<F, E> && std::is_base_of_v<E, F>)
  Result(const Result<T, F>& other) : v_(from(other)) {}
  template <class F>
    requires(!std::is_same_v<F, E> && std::is_base_of_v<E, F>)
  Result(Result<T, F>&& other) : v_(from(std::move(other))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  template <class R>
  static std::variant<T, E> from(R&& other) {
    if (other.ok()) return std::variant<T, E>(std::in_place_index<0>, std::forward<R>(other).value());
    return std::variant<T, E>(std::in_place_index<1>, E(std::forward<R>(other).error()));
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E err) : err_(std::move(err)), ok_(false) {}
  template <class F>
    requires(!std::is_same_v<F, E> && std::is_base_of_v<E, F>)
  Result(const Result<void, F>& other) : err_(other.ok() ? E() : E(other.error())), ok_(other.ok()) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }
inline Error fail(std::string message, std::string code = {}) { return Error(std::move(message), std::move(code)); }

}  // namespace qv

// Early return of a failure, for functions whose result a `qv::Error` converts to:
//     RETURN_IF_ERROR(save(db, page));               // a Result<void> or any Result<T>
//     ASSIGN_OR_RETURN(auto db, open_pages_db());    // declares `db` as the value
//     ASSIGN_OR_RETURN(page, load_page(*db, id));    // assigns to an existing `page`
// The CO_ forms do the same with co_return inside coroutines. `expr` runs exactly once.
#define QV_RESULT_CONCAT_INNER(a, b) a##b
#define QV_RESULT_CONCAT(a, b) QV_RESULT_CONCAT_INNER(a, b)
#define QV_RESULT_TEMP QV_RESULT_CONCAT(qv_result_, __LINE__)

#define RETURN_IF_ERROR(expr)                                     \
  do {                                                            \
    if (auto qv_result_ = (expr); !qv_result_) return std::move(qv_result_).error(); \
  } while (false)
#define CO_RETURN_IF_ERROR(expr)                                  \
  do {                                                            \
    if (auto qv_result_ = (expr); !qv_result_) co_return std::move(qv_result_).error(); \
  } while (false)

#define QV_ASSIGN_OR_RETURN_IMPL(keyword, temp, lhs, expr) \
  auto temp = (expr);                                      \
  if (!temp) keyword std::move(temp).error();              \
  lhs = std::move(temp).value()
#define ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(return, QV_RESULT_TEMP, lhs, expr)
#define CO_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(co_return, QV_RESULT_TEMP, lhs, expr)
