#pragma once
// A value or a user-facing failure. Expected failures travel as values; exceptions stay
// inside a module and never cross its public functions.

#include <string>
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

template <class T>
class [[nodiscard]] Result {
 public:
  // Default-constructed results are failures; they exist only because some plumbing
  // (std::future, asio::use_future) needs a default before the real result arrives.
  Result() : v_(std::in_place_index<1>, Error("The operation produced no result.")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }
inline Error fail(std::string message, std::string code = {}) { return Error(std::move(message), std::move(code)); }

}  // namespace qv
