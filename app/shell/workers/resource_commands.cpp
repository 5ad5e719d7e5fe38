/*
 * Builds the replies to the two resource commands by turning plain status values into ordered
 * JSON. Both commands first pass the window check, then look up the managed ports through the
 * caller's state. A reading measures the processes on the blocking side of the runtime and then
 * adds the engines' status; a release picks one port by its kind string and awaits the outcome.
 * Exceptions from the process reading and the speech release are caught and become ordinary error
 * results.
 */
#include "app/shell/workers/resource_commands.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/shell/resources/resources.h"

namespace qv::shell::workers {

namespace {

OrderedJson process_json(const resources::ProcessUsage& p) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = p.pid;
  j["parent"] = p.parent;
  j["name"] = p.name;
  j["kind"] = p.kind;
  j["role"] = p.role;
  j["cpu"] = finite_or_null(p.cpu);
  j["privateBytes"] = p.private_bytes;
  j["workingSet"] = p.working_set;
  j["ageMs"] = p.age_ms;
  return j;
}

OrderedJson system_json(const resources::ResourceSnapshot& s) {
  OrderedJson processes = OrderedJson::array();
  for (const auto& p : s.processes) processes.push_back(process_json(p));
  OrderedJson j = OrderedJson::object();
  j["cores"] = s.cores;
  j["hostTotal"] = s.host_total;
  j["hostAvailable"] = s.host_available;
  j["processes"] = std::move(processes);
  return j;
}

// The shape depends on `loaded`: an unloaded engine gives only `loaded` and `released`, a loaded
// one gives the remaining fields and no `released`. A reader has to test `loaded` first.
OrderedJson speech_json(const SpeechEngineStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["loaded"] = s.loaded;
  if (!s.loaded) {
    j["released"] = s.released;
    return j;
  }
  j["mode"] = s.model;
  j["gpu"] = s.gpu;
  j["idleSeconds"] = json_or_null(s.idle_seconds);
  j["releaseAfterSeconds"] = kSpeechReleaseAfterSeconds;
  return j;
}

// For computers the `ready` key is left out altogether rather than written as false.
OrderedJson device_json(const DeviceEngineStatus& d, bool phone) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.id;
  if (phone) j["ready"] = d.ready;
  j["idleSeconds"] = d.idle_seconds;
  j["sleepAfterSeconds"] = d.sleep_after_seconds;
  return j;
}

Task<OrderedJson> engines_json(const ipc::StateRegistry& state) {
  const auto* speech = state.find<SpeechEngine>();
  OrderedJson j = OrderedJson::object();
  // Without a port a default-constructed status is formatted instead, so the `speech` key is
  // present either way.
  j["speech"] = speech_json(speech ? speech->status() : SpeechEngineStatus{});
  j["diarization"] = speech ? speech->diarization() : false;

  OrderedJson browsers = OrderedJson::array();
  if (const auto* engines = state.find<BrowserEngines>()) {
    auto reading = engines->running();
    for (const auto& b : co_await std::move(reading)) {
      OrderedJson one = OrderedJson::object();
      one["id"] = b.id;
      one["state"] = b.state;
      one["idleSeconds"] = b.idle_seconds;
      one["quitAfterSeconds"] = b.quit_after_seconds;
      browsers.push_back(std::move(one));
    }
  }
  j["browsers"] = std::move(browsers);

  OrderedJson computers = OrderedJson::array();
  if (const auto* engines = state.find<ComputerEngines>())
    for (const auto& c : engines->readings()) computers.push_back(device_json(c, false));
  j["computers"] = std::move(computers);

  OrderedJson phones = OrderedJson::array();
  if (const auto* engines = state.find<PhoneEngines>())
    for (const auto& p : engines->readings()) phones.push_back(device_json(p, true));
  j["phones"] = std::move(phones);
  co_return j;
}

std::string stopped_unexpectedly(std::string_view what, const std::exception& e) {
  return fmt::format("The {} stopped unexpectedly: {}", what, e.what());
}

}  // namespace

Result<void> require_resources_window(std::string_view label) {
  if (label == "settings" || label == "workspace") return ok();
  return fail(std::string(kResourcesWindowRefusal));
}

Task<Result<OrderedJson>> resources_snapshot(const ipc::Caller& caller) {
  if (auto allowed = require_resources_window(caller.label()); !allowed) co_return std::move(allowed).error();
  // May be null; the measurement below then brings its own tables.
  auto* state = caller.state().find<ResourceState>();

  // Held outside the try block so that the result survives it. The optional starts empty because
  // there is no reading to put in it yet.
  std::optional<Result<resources::ResourceSnapshot>> taken;
  try {
    auto measure = [state] {
      // Managed tables carry over from one reading to the next, while the `fresh` ones begin empty
      // and vanish with the call. The lambda keeps only the raw pointer, so the state must live
      // until the blocking work is done.
      if (state) return resources::take_resource_snapshot({}, state->tables());
      resources::SnapshotTables fresh;
      return resources::take_resource_snapshot({}, fresh);
    };
    taken.emplace(co_await caller.runtime().run_blocking(std::move(measure)));
  } catch (const std::exception& e) {
    co_return fail(stopped_unexpectedly("resource reading", e));
  }
  // Tests the inner result, not the optional, which is filled by now because the catch branch has
  // already returned. An error reported by the measurement itself leaves here.
  if (!*taken) co_return std::move(*taken).error();

  OrderedJson reply = OrderedJson::object();
  reply["system"] = system_json(taken->value());
  reply["engines"] = co_await engines_json(caller.state());
  co_return reply;
}

// The kind is matched exactly, and `id` plays no part for speech. A missing port counts as success
// for speech, browsers and phones, but is an error for computers. A kind that matches no branch
// falls through to the unknown-engine refusal.
Task<Result<void>> resources_release(const ipc::Caller& caller, std::string kind, std::string id) {
  if (auto allowed = require_resources_window(caller.label()); !allowed) co_return std::move(allowed).error();
  const auto& state = caller.state();

  if (kind == "speech") {
    auto* speech = state.find<SpeechEngine>();
    if (speech == nullptr) co_return ok();  // nothing can be loaded, so nothing is
    try {
      // Awaited inside the try block, so an exception from the release reaches the catch below; a
      // plain error result is returned as it is.
      co_return co_await caller.runtime().run_blocking([speech] { return speech->release(); });
    } catch (const std::exception& e) {
      co_return fail(stopped_unexpectedly("speech release", e));
    }
  }
  if (kind == "browser") {
    if (auto* browsers = state.find<BrowserEngines>()) {
      // `id` is moved into the call and must not be read afterwards. The reply waits for the close
      // to finish.
      auto closing = browsers->close(std::move(id));
      co_await std::move(closing);
    }
    co_return ok();
  }
  if (kind == "computer") {
    auto* computers = state.find<ComputerEngines>();
    if (computers == nullptr) co_return fail(std::string(kNoBotComputers));
    auto sleeping = computers->sleep(std::move(id));
    // Unlike the browser and phone branches, this one hands the port's own result to the caller.
    co_return co_await std::move(sleeping);
  }
  if (kind == "phone") {
    if (auto* phones = state.find<PhoneEngines>()) {
      auto stopping = phones->stop(std::move(id));
      co_await std::move(stopping);
    }
    co_return ok();
  }
  co_return fail(std::string(kUnknownEngine));
}

void register_commands(ipc::CommandRegistry& registry) {
  registry.async<&resources_snapshot>("resources_snapshot");
  // The names stand for the parameters after `caller`, in the same order as in the function's
  // signature.
  registry.async<&resources_release>("resources_release", {"kind", "id"});
}

}  // namespace qv::shell::workers
