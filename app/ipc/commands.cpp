/*
 * Takes an invocation from its command name to a single delivered answer, and holds the registry
 * that this relies on. Registration fills the registry and remembers the first fault; dispatch
 * then finds the entry and runs it on the calling thread, on the blocking pool or as a coroutine.
 * Whichever way is taken, exceptions from the handler become error answers, and the Responder lets
 * only the first answer through. The remaining code words the errors and goes back to the
 * request's text for what parsed JSON loses, namely key order and repeated keys.
 */
#include "app/ipc/commands.h"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/json_requests.h"
#include "app/core/log.h"

namespace qv::ipc {

// The state is shared, so copies of a Responder count as one: an answer through one copy closes
// the others too.
Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Responder::operator()(Answer answer) const {
  // The exchange claims the right to answer and tests it in one step, so a second answer is
  // dropped silently. A Responder without state does nothing.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(answer));
}

// Turns true when an answer is claimed, which is just before deliver runs.
bool Responder::answered() const { return state_ && state_->done.load(); }

// A JSON body gives an empty view, the same as an empty raw body. The view points into the body
// and copies nothing.
std::string_view RawRequest::bytes() const {
  if (const auto* raw = std::get_if<std::string>(&body_)) return *raw;
  return {};
}

std::optional<std::string_view> RawRequest::header(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  // One byte other than a tab or printable ASCII makes the whole header count as absent: a value
  // with "é" in UTF-8 (0xc3 0xa9) gives nullopt. An empty value passes and gives an empty view.
  for (unsigned char c : it->second)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string_view(it->second);
}

std::string command_not_found_error(std::string_view command) {
  return fmt::format("Command \"{}\" was not found.", command);
}
std::string missing_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("Command \"{}\" is missing the argument \"{}\".", command, key);
}
// Adds the final full stop itself, so the complaint should come without one.
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view complaint) {
  return fmt::format("The argument \"{}\" of command \"{}\" is invalid: {}.", key, command, complaint);
}
std::string raw_body_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("Command \"{}\" reads the argument \"{}\" from JSON, but the call sent a raw body.", command,
                     key);
}
std::string command_failed_error(std::string_view command) {
  return fmt::format("Command \"{}\" failed unexpectedly.", command);
}

namespace {

// Walks a request's text for the first key that one object gives twice: in the object at
// `path` (the keys from the request's top), and with `deeper`, in every object inside it too.
// Builds nothing, and stops at the first repeat.
class RepeatFinder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The path's strings are only viewed, so their text must outlive the finder.
  RepeatFinder(std::initializer_list<std::string_view> path, bool deeper) : path_(path), deeper_(deeper) {}
  const std::optional<std::string>& repeated() const { return repeated_; }

  // These callbacks are driven by the parser; true means go on. Plain values hold no keys and are
  // passed over.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // With the path {"args", "m"}, the text {"args":{"m":{"a":1,"b":2,"a":3}}} stops at the second
  // "a". The key is copied into seen before it may be moved into top.key, so the order of the two
  // steps matters.
  bool key(string_t& k) {
    Level& top = levels_.back();
    if (top.checked && !top.seen.insert(k).second) {
      repeated_ = k;
      return false;
    }
    // Only a key on the way to the path decides where the value it names lies.
    if (top.matched >= 0 && static_cast<std::size_t>(top.matched) < path_.size()) top.key = std::move(k);
    return true;
  }
  // Broken text ends the walk without an exception, and no repeat is reported.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr int kOff = -1;
  // One level for each object or list now open. Each has its own set of seen keys, so
  // [{"a":1},{"a":2}] holds no repeat.
  struct Level {
    int matched;   // how many keys of the path lead here; kOff when off the path
    bool inside;   // at or below the path's value
    bool checked;  // its keys are looked at
    std::string key;
    std::set<std::string, std::less<>> seen;
  };

  bool open(bool object) {
    int matched = kOff;
    bool inside = false;
    if (levels_.empty()) {
      matched = 0;
    } else {
      const Level& parent = levels_.back();
      inside = parent.inside;
      // A child stays on the path only if its parent is on it and the parent's current key is the
      // next one wanted. Below the path's value matching ends, and inside alone is handed down.
      if (!inside && parent.matched >= 0 && static_cast<std::size_t>(parent.matched) < path_.size() &&
          parent.key == path_[static_cast<std::size_t>(parent.matched)])
        matched = parent.matched + 1;
    }
    const bool at_path = matched == static_cast<int>(path_.size());
    inside = inside || at_path;
    // Lists have no keys and are not checked themselves, but they pass inside on, so with deeper_
    // the objects in a list are checked. An empty path makes the top object the one at the path.
    levels_.push_back({matched, inside, object && (at_path || (inside && deeper_)), {}, {}});
    return true;
  }
  bool close() {
    levels_.pop_back();
    if (!levels_.empty()) levels_.back().key.clear();
    return true;
  }

  std::vector<std::string_view> path_;
  bool deeper_;
  std::vector<Level> levels_;
  std::optional<std::string> repeated_;
};

// The parser's verdict is ignored because a found repeat also stops it early; only the finder's
// result counts.
std::optional<std::string> find_repeat(std::string_view request, std::initializer_list<std::string_view> path,
                                       bool deeper) {
  // Only the keys are of use; the text already passed the IPC's own reading.
  RepeatFinder finder(path, deeper);
  (void)sax_parse_request<Json>(request, finder);
  return finder.repeated();
}

}  // namespace

// Gives none as well when the path leads nowhere or to something other than an object.
std::optional<std::string> repeated_key_at(std::string_view request, std::initializer_list<std::string_view> path) {
  return find_repeat(request, path, false);
}

std::optional<std::string> repeated_key_within(std::string_view request,
                                               std::initializer_list<std::string_view> path) {
  return find_repeat(request, path, true);
}

// Parses on the first call and keeps the outcome, even a failed one. An empty args_ means not read
// yet, while a discarded value means read but without an args object, so bad text is not parsed
// again. The pointer refers to the kept value, and the first call writes without a lock, so an
// instance belongs to one call.
const OrderedJson* OrderedArguments::args() {
  if (!args_) {
    ++parses_;
    OrderedJson parsed = std::move(read_ordered_request(source_).value);
    OrderedJson found(OrderedJson::value_t::discarded);
    if (parsed.is_object())
      if (auto args = parsed.find("args"); args != parsed.end() && args->is_object()) found = std::move(*args);
    args_ = std::move(found);
  }
  return args_->is_discarded() ? nullptr : &*args_;
}

namespace detail {
std::optional<OrderedJson> ordered_argument(std::string_view source, std::string_view key) {
  OrderedArguments once(source);
  return ordered_argument(once, key);
}

std::optional<OrderedJson> ordered_argument(OrderedArguments& arguments, std::string_view key) {
  const OrderedJson* args = arguments.args();
  if (args == nullptr) return std::nullopt;
  auto value = args->find(key);
  if (value == args->end()) return std::nullopt;
  // A copy, since later parameters of the same call may read from the kept parse.
  return *value;
}

std::optional<OrderedJson> ordered_argument(const Call& call, std::string_view key) {
  // With the shared reader, three ordered parameters cost one parse of the text; without it each
  // lookup parses anew.
  if (call.ordered != nullptr) return ordered_argument(*call.ordered, key);
  return ordered_argument(call.source, key);
}

std::optional<std::string> repeated_argument_key(std::string_view source, std::string_view key) {
  return ipc::repeated_key_at(source, {"args", key});
}

std::optional<std::string> repeated_argument_key_within(std::string_view source, std::string_view key) {
  return ipc::repeated_key_within(source, {"args", key});
}

// The words fit after "found": the number 5 given for a string reads "expected a string, found an
// integer".
std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a fractional number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "binary data";
  }
}

// Turns "[json.exception.out_of_range.403] key 'name' not found" into "key 'name' not found".
// Final full stops go because invalid_argument_error adds its own; a text without "] " keeps its
// start.
std::string strip_json_complaint(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  while (!what.empty() && what.back() == '.') what.remove_suffix(1);
  return std::string(what);
}

}  // namespace detail

// The type name goes to the log only; the page gets a sentence without it.
std::string missing_state_error(std::string_view command, const char* type_name) {
  log_line("ui  command {}: no managed state {}", command, type_name);
  return fmt::format("Command \"{}\" needs a part of the program that has not started.", command);
}

std::optional<CommandEntry> CommandRegistry::make_entry(std::string name, CommandKind kind,
                                                        std::initializer_list<std::string_view> keys,
                                                        std::size_t named) {
  // This check is what lets fill_all index the keys unchecked. A handler with two named parameters
  // and the list {"key"} sets the fault "lists 1 argument keys but its handler reads 2", and
  // nothing is registered. Only the first fault is kept.
  if (keys.size() != named) {
    if (!fault_)
      fault_ = fail(fmt::format("Command \"{}\" lists {} argument keys but its handler reads {}.", name, keys.size(),
                                named));
    return std::nullopt;
  }
  CommandEntry entry;
  entry.name = std::move(name);
  entry.kind = kind;
  for (auto k : keys) entry.keys.emplace_back(k);
  return entry;
}

void CommandRegistry::add(CommandEntry entry) {
  if (entry.name.empty()) {
    if (!fault_) fault_ = fail("A command was registered without a name.");
    return;
  }
  // The name is copied before the entry is moved away, as both the map key and the fault text need
  // it. On a duplicate, emplace leaves the earlier entry in place.
  auto name = entry.name;
  auto [it, inserted] = entries_.emplace(name, std::make_shared<const CommandEntry>(std::move(entry)));
  if (!inserted && !fault_) fault_ = fail(fmt::format("Command \"{}\" is registered twice.", name));
}

// No keys are recorded and blocking stays false, so such a handler runs on the thread that calls
// dispatch.
void CommandRegistry::add_sync(std::string name, SyncHandler handler) {
  CommandEntry entry;
  entry.name = std::move(name);
  entry.kind = CommandKind::sync;
  entry.sync = std::move(handler);
  add(std::move(entry));
}

void CommandRegistry::add_async(std::string name, AsyncHandler handler) {
  CommandEntry entry;
  entry.name = std::move(name);
  entry.kind = CommandKind::async;
  entry.async = std::move(handler);
  add(std::move(entry));
}

Result<void> CommandRegistry::status() const {
  if (fault_) return *fault_;
  return ok();
}

// The shared pointer lets a running command hold its entry on its own account.
std::shared_ptr<const CommandEntry> CommandRegistry::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  // The map has no useful order, so sorting makes the list the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// What was thrown is written to the log; the caller learns only that the command failed.
Error handler_threw(std::string_view command, const char* what) {
  log_line("ui  command {} threw: {}", command, what);
  return fail(command_failed_error(command));
}

Answer run_sync_entry(const CommandEntry& entry, const Invocation& inv, const DispatchContext& context) {
  // The caller and the ordered arguments live in this stack frame, so a synchronous handler must
  // not keep pointers to them after it returns.
  Caller caller(inv.window, context);
  OrderedArguments ordered(inv.source);
  Call call{inv.command, inv.body, inv.headers, caller, inv.source, &ordered};
  try {
    return entry.sync(call);
  } catch (const std::exception& e) {
    return handler_threw(entry.name, e.what());
  } catch (...) {
    return handler_threw(entry.name, "an unknown exception");
  }
}

// The parameters are taken by value so that they live in the coroutine frame. The work refers to
// them from the pool's thread, which holds because this coroutine waits until the work is done.
Task<void> run_blocking_entry(std::shared_ptr<const CommandEntry> entry, Invocation inv, DispatchContext context) {
  auto work = [&entry, &inv, &context] { return run_sync_entry(*entry, inv, context); };
  Answer answer = co_await context.runtime->run_blocking(work);
  inv.respond(std::move(answer));
}

Task<void> run_async_entry(std::shared_ptr<const CommandEntry> entry, Invocation inv, DispatchContext context) {
  // These locals stay in the coroutine frame across the await, which is what the reference held by
  // run_async needs.
  Caller caller(inv.window, context);
  OrderedArguments ordered(inv.source);
  Call call{inv.command, inv.body, inv.headers, caller, inv.source, &ordered};
  std::optional<Answer> answer;
  try {
    answer.emplace(co_await entry->async(call));
  } catch (const std::exception& e) {
    answer.emplace(handler_threw(entry->name, e.what()));
  } catch (...) {
    answer.emplace(handler_threw(entry->name, "an unknown exception"));
  }
  // Answering comes after the try block, so an exception thrown while delivering is not taken for
  // one from the handler.
  inv.respond(std::move(*answer));
}
}  // namespace

bool runs_on_caller(const CommandEntry& entry) { return entry.kind == CommandKind::sync && !entry.blocking; }

// An unknown name returns false and leaves the Responder unused, so the caller can still answer.
bool dispatch(const CommandRegistry& registry, Invocation inv, const DispatchContext& context) {
  auto entry = registry.find(inv.command);
  if (!entry) return false;
  if (runs_on_caller(*entry)) {
    Answer answer = run_sync_entry(*entry, inv, context);
    inv.respond(std::move(answer));
    return true;
  }
  // Copied now because the invocation and the entry are moved into the task below, while the
  // completion callback still needs both.
  auto respond = inv.respond;
  auto name = entry->name;
  // Only blocking and asynchronous commands get this far; those that run on the calling thread
  // work without a runtime.
  if (context.runtime == nullptr) {
    respond(handler_threw(name, "no async runtime"));
    return true;
  }
  auto task = entry->kind == CommandKind::sync ? run_blocking_entry(std::move(entry), std::move(inv), context)
                                               : run_async_entry(std::move(entry), std::move(inv), context);
  // In the runtime's task group, so a stop cancels the command and lets it unwind.
  context.runtime->spawn(std::move(task), [respond, name](std::exception_ptr ep) {
    // Covers a task that ended by an exception before it answered, so the page is not left
    // waiting. The Responder would drop a second answer anyway, but the check also keeps a false
    // failure out of the log.
    if (ep && !respond.answered()) respond(handler_threw(name, "the task ended early"));
  });
  return true;
}

}  // namespace qv::ipc
