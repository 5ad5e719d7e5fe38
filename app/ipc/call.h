#pragma once
// One call of a page as the dispatcher hands it to a handler: its body and headers, the
// calling window and what every handler may reach, how it is answered, and the
// dispatcher's own error sentences.
//
// Thread safety: `Responder` copies may be called from any thread; the rest are values.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"

namespace qv::ipc {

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
  // The request's JSON text as it arrived (text frames only), so an argument can be read
  // again with its key order.
  std::string source;
};

// A named argument whose object gives each of its keys once. The parsed body keeps only the
// last of a repeated key, so the request's text is read again for repeats, refused with the
// complaint "duplicate field `{key}`"; any other value is passed on as it is.
struct UniqueKeyObject {
  Json value;
};

// A named record argument whose objects give each of their keys once, at every depth (its
// own, its records' and those of its lists): the request's text is read again for a key that
// one of them gives twice, refused with the same complaint; any other value is passed on as
// it is.
struct UniqueKeyRecord {
  Json value;
};

// A named argument passed on as it is, with the request's text, for a record whose own reader
// reads it again from the text by rules of its own (where a key given twice is refused, and
// where it is not). Empty text: the call came without one.
struct ArgumentWithText {
  Json value;
  std::string request;
};

// The same, with the members in the order the request's text gives them (for records whose
// member order is part of what is stored), and the request's text, where a record nested in
// it is checked for repeats too (`repeated_key_at`).
struct UniqueKeyOrderedObject {
  OrderedJson value;
  std::string request;
};

// The first key given twice in the object at `path` of a request's text, the keys from the
// request's top ({"args", argument, member}); none when there is none or no such object.
std::optional<std::string> repeated_key_at(std::string_view request, std::initializer_list<std::string_view> path);
// The first key given twice in the object at `path` or in any object inside it, at any depth.
std::optional<std::string> repeated_key_within(std::string_view request,
                                               std::initializer_list<std::string_view> path);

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

// The arguments of a call's request text read with their key order kept: parsed once, on the
// first ordered argument asked for, whatever number of them the command reads.
class OrderedArguments {
 public:
  explicit OrderedArguments(std::string_view source) : source_(source) {}
  OrderedArguments(const OrderedArguments&) = delete;
  OrderedArguments& operator=(const OrderedArguments&) = delete;
  // The request's "args" object; null when the text holds none.
  const OrderedJson* args();
  // How many times the text was parsed (at most once).
  int parses() const { return parses_; }

 private:
  std::string_view source_;
  std::optional<OrderedJson> args_;
  int parses_ = 0;
};

// One call in progress, as the readers see it.
struct Call {
  std::string_view command;
  const Body& body;
  const Headers& headers;
  const Caller& caller;
  std::string_view source = {};
  // The ordered reading of `source`, shared by the call's readers; null: each reads it anew.
  OrderedArguments* ordered = nullptr;
};

// The shell's own error sentences.
std::string command_not_found_error(std::string_view command);
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view complaint);
std::string raw_body_argument_error(std::string_view command, std::string_view key);
std::string command_failed_error(std::string_view command);
// Logs which managed state `command` found missing; the user is told the part has not started.
std::string missing_state_error(std::string_view command, const char* type_name);

}  // namespace qv::ipc
