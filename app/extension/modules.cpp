/*
 * Installs the program's modules one by one into shared registries and later runs the start steps
 * they left behind. Helpers called inside an install throw on a missing piece or a refused
 * registration, and the single-module install turns that throw into an ordinary error result.
 * Needs and start steps are only recorded during an install: needs are filled once the whole list
 * is in, and steps wait in a managed object until the setup runs them by phase.
 */
#include "app/extension/modules.h"

#include <cxxabi.h>

#include <cstdlib>

#include <fmt/format.h>

namespace qv::extension {

namespace {

// Thrown inside one install only, and caught by `Modules::install`: a missing piece is a
// broken wiring, and the install's straight-line code needs no check after each lookup.
struct InstallStopped {
  std::string sentence;
};

}  // namespace

// The demangler allocates its buffer with malloc, so the text is copied into a string before the
// buffer is freed. When demangling fails, the raw name is used and free receives null, which does
// nothing.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && readable != nullptr ? readable : type.name();
  std::free(readable);
  return out;
}

void ModuleStarts::add(std::string module, StartStep step, StartPhase phase) {
  steps_.push_back({std::move(module), std::move(step), phase});
}

// Phase outranks install order: if A adds an after_windows step and B then a before_recovery one,
// B's step runs first.
Result<void> ModuleStarts::run(const StartContext& context, std::vector<std::shared_ptr<void>>& running) const {
  if (auto r = run(context, running, StartPhase::before_recovery); !r) return r;
  return run(context, running, StartPhase::after_windows);
}

// On a failure, what earlier steps kept stays in `running`, so the caller still owns it.
Result<void> ModuleStarts::run(const StartContext& context, std::vector<std::shared_ptr<void>>& running,
                               StartPhase phase) const {
  for (const auto& [module, step, step_phase] : steps_) {
    if (step_phase != phase) continue;
    auto kept = step(context);
    if (!kept) return fail(fmt::format("the {} module did not start: {}", module, kept.error().message));
    if (*kept) running.push_back(std::move(*kept));
  }
  return ok();
}

std::vector<std::string> ModuleStarts::modules() const {
  std::vector<std::string> out;
  for (const auto& s : steps_) out.push_back(s.module);
  return out;
}

Modules::Modules(ipc::StateRegistry& state, ipc::CommandRegistry& commands, ToolFamilies& families,
                 TurnObservers& observers, AsyncRuntime* runtime)
    : state_(state),
      commands_(commands),
      families_(families),
      observers_(observers),
      runtime_(runtime),
      starts_(std::make_shared<ModuleStarts>()) {
  // A constructor cannot return a refusal, so it is kept here and every later install returns it
  // before running anything.
  managed_ = state_.manage(starts_);
}

Result<void> Modules::install(std::initializer_list<Entry> modules) {
  for (const auto& entry : modules)
    if (auto r = install(entry.name, entry.install); !r) return r;
  return resolve_needs();
}

Result<void> Modules::resolve_needs() {
  for (const auto& need : needs_)
    if (!need.point(state_, need.slot))
      return fail(fmt::format("the {} module needs {}, which no module manages", need.module, type_name(*need.type)));
  return ok();
}

Result<void> Modules::install(std::string_view name, Install install) {
  if (!managed_) return managed_;
  // Recorded needs, start steps and error sentences take the module's name from here, so it must
  // be set before the install runs.
  installing_ = std::string(name);
  try {
    install(*this);
  } catch (const InstallStopped& stopped) {
    installing_.clear();
    return fail(stopped.sentence);
  }
  installing_.clear();
  return ok();
}

void Modules::missing(const std::type_info& type) const {
  throw InstallStopped{
      fmt::format("the {} module needs {}, which no earlier module manages", installing_, type_name(type))};
}

void Modules::check(Result<void> registered) const {
  if (!registered) throw InstallStopped{fmt::format("the {} module: {}", installing_, registered.error().message)};
}

void Modules::add_family(std::unique_ptr<ToolFamily> family) { check(families_.add(std::move(family))); }

void Modules::add_observer(std::unique_ptr<TurnObserver> observer) { check(observers_.add(std::move(observer))); }

void Modules::at_start(StartStep step, StartPhase phase) { starts_->add(installing_, std::move(step), phase); }

}  // namespace qv::extension
