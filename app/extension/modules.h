#pragma once
// What an area hands the running program. Each area that takes part has one
// `install(Modules&)` in its `module.h`: it manages its long-lived state, registers its
// commands, tool families and turn observers, and names the start steps it needs. The
// program calls the areas in one explicit list, each after the areas whose pieces it
// requires (not in floor order):
//
//   Result<void> r = modules.install({{"decision", decision::install}, {"rooms", rooms::install}});
//
// Inside an install, `require<T>()` is a piece the area cannot run without; when no earlier
// module (or the program's own state) manages it, the install stops and the start fails with
// "the rooms module needs qv::chat::Chat, which no earlier module manages". A refused
// registration (a second object of one type, a family or observer name already there) stops
// it the same way.
//
// A lower area that needs a service of a higher one declares the service as a port (a small
// abstract class in its own header) and takes it with `need(slot)`: the higher module manages
// the implementation, and once the whole list is installed every slot points at it. A port
// nobody manages fails the start: "the channels module needs qv::channels::ChannelTurn, which
// no module manages".
//
//   struct ChannelsState { ChannelTurn* turn = nullptr; ... };   // lower area
//   m.need(state.turn);                                           // its install
//   m.manage<channels::ChannelTurn>(std::make_shared<Turns>(...)); // the higher module's
//
// Thread safety: installs run on one thread before anything is served; the start steps run
// once, on the event loop, in install order.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/core/result.h"
#include "app/extension/tools.h"
#include "app/extension/turn_observer.h"
#include "app/ipc/state.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::extension {

// What a start step reaches: the managed state, the windows' event sink and the runtime, all
// alive until exit (the sink and the runtime may be null in tests).
struct StartContext {
  ipc::StateRegistry* state = nullptr;
  ipc::EventSink* events = nullptr;
  AsyncRuntime* runtime = nullptr;
};

// A step of the start; what it returns keeps its work running (null for nothing to keep) and
// is released, newest first, when the program stops.
using StartStep = std::function<Result<std::shared_ptr<void>>(const StartContext&)>;

// When in the setup a start step runs: before the recovery of the tasks an earlier run left
// (what that recovery needs wired: the background tasks, the routines), or once the windows
// and the desktop are up (the rest).
enum class StartPhase : std::uint8_t { before_recovery, after_windows };

// The modules' start steps, in install order; managed state, so the setup finds them.
class ModuleStarts {
 public:
  void add(std::string module, StartStep step, StartPhase phase);
  // Runs the steps of `phase` in order, appending what each keeps to `running`; the first
  // failure stops the rest, with the module named.
  Result<void> run(const StartContext& context, std::vector<std::shared_ptr<void>>& running, StartPhase phase) const;
  // Both phases, one after the other.
  Result<void> run(const StartContext& context, std::vector<std::shared_ptr<void>>& running) const;
  std::vector<std::string> modules() const;

 private:
  struct Step {
    std::string module;
    StartStep step;
    StartPhase phase;
  };
  std::vector<Step> steps_;
};

class Modules {
 public:
  // Manages a `ModuleStarts` in `state` (refused when one is there already: see `status`).
  Modules(ipc::StateRegistry& state, ipc::CommandRegistry& commands, ToolFamilies& families,
          TurnObservers& observers, AsyncRuntime* runtime);
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  using Install = void (*)(Modules&);
  struct Entry {
    std::string_view name;
    Install install;
  };
  // Runs each install in order, then `resolve_needs`; the first that stops ends the list with
  // its sentence.
  Result<void> install(std::initializer_list<Entry> modules);
  // One install; its needs wait for `resolve_needs`.
  Result<void> install(std::string_view name, Install install);
  // Points every slot taken with `need` at what the state manages now.
  Result<void> resolve_needs();

  // ---- For an install ----

  // The managed object of type T; stops the install when there is none.
  template <class T>
  T& require() const {
    T* found = state_.find<T>();
    if (found == nullptr) missing(typeid(T));
    return *found;
  }
  // A piece the area does without: null when absent.
  template <class T>
  T* find() const {
    return state_.find<T>();
  }
  // Points `slot` at the managed T once every module is installed (`resolve_needs`); the
  // start fails when none is managed then. `slot` must live as long as the program's state
  // (a member of a managed object).
  template <class T>
  void need(T*& slot) {
    needs_.push_back({installing_, &typeid(T), &slot, &point<T>});
  }
  // Adds `value` as the one managed T; stops the install on a second one.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    T& kept = *value;
    check(state_.manage(std::move(value)));
    return kept;
  }
  void add_family(std::unique_ptr<ToolFamily> family);
  void add_observer(std::unique_ptr<TurnObserver> observer);
  void at_start(StartStep step, StartPhase phase = StartPhase::after_windows);
  // Stops the install when a registration of the area's own list was refused.
  void check(Result<void> registered) const;

  ipc::StateRegistry& state() const { return state_; }
  ipc::CommandRegistry& commands() const { return commands_; }
  // Null in tests that run no runtime: nothing is sent then.
  AsyncRuntime* runtime() const { return runtime_; }

 private:
  [[noreturn]] void missing(const std::type_info& type) const;

  ipc::StateRegistry& state_;
  ipc::CommandRegistry& commands_;
  ToolFamilies& families_;
  TurnObservers& observers_;
  AsyncRuntime* runtime_;
  std::shared_ptr<ModuleStarts> starts_;
  struct Need {
    std::string module;
    const std::type_info* type;
    void* slot;  // a T**
    bool (*point)(const ipc::StateRegistry&, void*);
  };
  template <class T>
  static bool point(const ipc::StateRegistry& state, void* slot) {
    T*& to = *static_cast<T**>(slot);
    to = state.find<T>();
    return to != nullptr;
  }
  std::vector<Need> needs_;
  Result<void> managed_;
  std::string installing_;
};

// The readable name of a type, "qv::chat::Chat".
std::string type_name(const std::type_info& type);

}  // namespace qv::extension
