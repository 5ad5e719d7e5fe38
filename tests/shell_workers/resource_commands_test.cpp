// The resource commands through the real dispatcher, with the real snapshot of this process.
#include <unistd.h>

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/shell/workers/resource_commands.h"
#include "tests/support/recording_sink.h"

namespace qv::shell::workers {
namespace {

// The engines as a test sets them; an unset reading reads as nothing running.
struct FakeEngines {
  std::function<SpeechEngineStatus()> speech;
  std::function<Result<void>()> release_speech;
  std::function<bool()> diarization;
  std::function<Task<std::vector<BrowserEngineStatus>>()> browsers;
  std::function<Task<void>(std::string)> close_browser;
  std::function<std::vector<DeviceEngineStatus>()> computers;
  std::function<Task<Result<void>>(std::string)> sleep_computer;
  std::function<std::vector<DeviceEngineStatus>()> phones;
  std::function<Task<void>(std::string)> stop_phone;
};

struct FakeSpeechEngine : SpeechEngine {
  explicit FakeSpeechEngine(const FakeEngines& e) : e(e) {}
  SpeechEngineStatus status() const override { return e.speech ? e.speech() : SpeechEngineStatus{}; }
  Result<void> release() override { return e.release_speech ? e.release_speech() : ok(); }
  bool diarization() const override { return e.diarization && e.diarization(); }
  const FakeEngines& e;
};

struct FakeBrowserEngines : BrowserEngines {
  explicit FakeBrowserEngines(const FakeEngines& e) : e(e) {}
  Task<std::vector<BrowserEngineStatus>> running() const override {
    if (!e.browsers) co_return std::vector<BrowserEngineStatus>{};
    co_return co_await e.browsers();
  }
  Task<void> close(std::string companion) override {
    if (e.close_browser) co_await e.close_browser(std::move(companion));
  }
  const FakeEngines& e;
};

struct FakeComputerEngines : ComputerEngines {
  explicit FakeComputerEngines(const FakeEngines& e) : e(e) {}
  std::vector<DeviceEngineStatus> readings() const override { return e.computers ? e.computers() : std::vector<DeviceEngineStatus>{}; }
  Task<Result<void>> sleep(std::string companion) override {
    if (!e.sleep_computer) co_return ok();
    co_return co_await e.sleep_computer(std::move(companion));
  }
  const FakeEngines& e;
};

struct FakePhoneEngines : PhoneEngines {
  explicit FakePhoneEngines(const FakeEngines& e) : e(e) {}
  std::vector<DeviceEngineStatus> readings() const override { return e.phones ? e.phones() : std::vector<DeviceEngineStatus>{}; }
  Task<void> stop(std::string companion) override {
    if (e.stop_phone) co_await e.stop_phone(std::move(companion));
  }
  const FakeEngines& e;
};

struct Commands {
  AsyncRuntime runtime{2, 1};
  ipc::StateRegistry state;
  test::RecordingSink sink;
  ipc::CommandRegistry registry;
  std::shared_ptr<ResourceState> resources = std::make_shared<ResourceState>();
  FakeEngines engines;
  Commands() {
    workers::register_commands(registry);
    EXPECT_TRUE(state.manage(resources).ok());
  }
  // Manages the fake ports over `engines`, which the test may change afterwards.
  void manage_engines() {
    EXPECT_TRUE(state.manage<SpeechEngine>(std::make_shared<FakeSpeechEngine>(engines)).ok());
    EXPECT_TRUE(state.manage<BrowserEngines>(std::make_shared<FakeBrowserEngines>(engines)).ok());
    EXPECT_TRUE(state.manage<ComputerEngines>(std::make_shared<FakeComputerEngines>(engines)).ok());
    EXPECT_TRUE(state.manage<PhoneEngines>(std::make_shared<FakePhoneEngines>(engines)).ok());
  }

  ipc::Answer call(const std::string& command, std::string window, Json args = Json::object()) {
    std::promise<ipc::Answer> answer;
    auto got = answer.get_future();
    ipc::Invocation inv{command, std::move(args), {}, std::move(window),
                   ipc::Responder([&answer](ipc::Answer a) { answer.set_value(std::move(a)); })};
    EXPECT_TRUE(dispatch(registry, std::move(inv), ipc::DispatchContext{&state, &sink, &runtime}));
    return got.get();
  }
};

TEST(ResourceCommands, OnlySettingsAndWorkspaceMayCall) {
  Commands c;
  int released = 0;
  auto& engines = c.engines;
  engines.release_speech = [&released]() -> Result<void> {
    ++released;
    return ok();
  };
  c.manage_engines();
  for (const char* window : {"island", "transcript", "Settings", "secure-login", ""}) {
    auto snap = c.call("resources_snapshot", window);
    ASSERT_FALSE(snap) << window;
    EXPECT_EQ(snap.error().message, "Only Settings reads resource use.") << window;
    auto rel = c.call("resources_release", window, {{"kind", "speech"}, {"id", ""}});
    ASSERT_FALSE(rel) << window;
    EXPECT_EQ(rel.error().message, "Only Settings reads resource use.") << window;
  }
  EXPECT_EQ(released, 0);
  EXPECT_TRUE(c.call("resources_release", "workspace", {{"kind", "speech"}, {"id", ""}}));
  EXPECT_EQ(released, 1);
}

TEST(ResourceCommands, WithNoEngineTheSnapshotHoldsTheProcessTreeAndEmptyEngines) {
  Commands c;
  auto answer = c.call("resources_snapshot", "settings");
  ASSERT_TRUE(answer) << answer.error().message;
  const OrderedJson& reply = *answer;
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.begin().key(), "system");

  const auto& system = reply["system"];
  std::vector<std::string> keys;
  for (auto it = system.begin(); it != system.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cores", "hostTotal", "hostAvailable", "processes"}));
  EXPECT_GE(system["cores"].get<std::uint64_t>(), 1u);
  ASSERT_FALSE(system["processes"].empty());
  const auto& own = system["processes"][0];
  keys.clear();
  for (auto it = own.begin(); it != own.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "parent", "name", "kind", "role", "cpu", "privateBytes",
                                            "workingSet", "ageMs"}));
  EXPECT_EQ(own["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(own["kind"], "core");
  EXPECT_GT(own["workingSet"].get<std::uint64_t>(), 0u);

  EXPECT_EQ(reply["engines"].dump(),
            R"({"speech":{"loaded":false,"released":false},"diarization":false,"browsers":[],"computers":[],"phones":[]})");
}

TEST(ResourceCommands, TheEnginesAsTheirAreasReportThem) {
  Commands c;
  auto& engines = c.engines;
  engines.speech = [] { return SpeechEngineStatus{.loaded = true, .model = "whisper-small", .gpu = true, .idle_seconds = 7}; };
  engines.diarization = [] { return true; };
  engines.browsers = []() -> Task<std::vector<BrowserEngineStatus>> {
    co_return std::vector<BrowserEngineStatus>{{"ana", "starting", 0, 120}, {"bo", "running", 42, 1200}};
  };
  engines.computers = [] { return std::vector<DeviceEngineStatus>{{.id = "ana", .idle_seconds = 3, .sleep_after_seconds = 1200}}; };
  engines.phones = [] {
    return std::vector<DeviceEngineStatus>{{.id = "bo", .ready = true, .idle_seconds = 0, .sleep_after_seconds = 120}};
  };
  c.manage_engines();
  auto answer = c.call("resources_snapshot", "workspace");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["engines"].dump(),
            R"({"speech":{"loaded":true,"mode":"whisper-small","gpu":true,"idleSeconds":7,"releaseAfterSeconds":300},)"
            R"("diarization":true,"browsers":[{"id":"ana","state":"starting","idleSeconds":0,"quitAfterSeconds":120},)"
            R"({"id":"bo","state":"running","idleSeconds":42,"quitAfterSeconds":1200}],)"
            R"("computers":[{"id":"ana","idleSeconds":3,"sleepAfterSeconds":1200}],)"
            R"("phones":[{"id":"bo","ready":true,"idleSeconds":0,"sleepAfterSeconds":120}]})");

  engines.speech = [] { return SpeechEngineStatus{.loaded = true, .model = "m"}; };
  auto unknown_idle = c.call("resources_snapshot", "settings");
  ASSERT_TRUE(unknown_idle);
  EXPECT_EQ((*unknown_idle)["engines"]["speech"].dump(),
            R"({"loaded":true,"mode":"m","gpu":false,"idleSeconds":null,"releaseAfterSeconds":300})");
  engines.speech = [] { return SpeechEngineStatus{.released = true}; };
  auto released = c.call("resources_snapshot", "settings");
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["engines"]["speech"].dump(), R"({"loaded":false,"released":true})");
}

TEST(ResourceCommands, ReleaseGoesToTheEngineOfItsKind) {
  Commands c;
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  auto& engines = c.engines;
  engines.release_speech = [&]() -> Result<void> {
    note("speech");
    return fail("The native speech worker stopped unexpectedly.");
  };
  engines.close_browser = [&](std::string id) -> Task<void> {
    note("browser " + id);
    co_return;
  };
  engines.sleep_computer = [&](std::string id) -> Task<Result<void>> {
    note("computer " + id);
    co_return fail("The bot computer could not be reached.");
  };
  engines.stop_phone = [&](std::string id) -> Task<void> {
    note("phone " + id);
    co_return;
  };
  c.manage_engines();

  struct Case {
    std::string kind;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"speech", "The native speech worker stopped unexpectedly."},
      {"browser", std::nullopt},
      {"computer", "The bot computer could not be reached."},
      {"phone", std::nullopt},
      {"Browser", "Unknown engine."},
      {"phones", "Unknown engine."},
      {"", "Unknown engine."},
  };
  for (const auto& k : cases) {
    auto answer = c.call("resources_release", "settings", {{"kind", k.kind}, {"id", "ana"}});
    if (k.error) {
      ASSERT_FALSE(answer) << k.kind;
      EXPECT_EQ(answer.error().message, *k.error) << k.kind;
    } else {
      ASSERT_TRUE(answer) << k.kind << ": " << answer.error().message;
      EXPECT_TRUE(answer->is_null());
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"speech", "browser ana", "computer ana", "phone ana"}));

  auto missing = c.call("resources_release", "settings", {{"kind", "phone"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, ipc::missing_argument_error("resources_release", "id"));
  EXPECT_EQ(calls.size(), 4u);
}

TEST(ResourceCommands, WithoutTheEngineAreasReleasesFindNothingToFree) {
  Commands c;
  for (const char* kind : {"speech", "browser", "phone"})
    EXPECT_TRUE(c.call("resources_release", "settings", {{"kind", kind}, {"id", "ana"}})) << kind;
  auto computer = c.call("resources_release", "settings", {{"kind", "computer"}, {"id", "ana"}});
  ASSERT_FALSE(computer);
  EXPECT_EQ(computer.error().message, "This build has no bot computers to put to sleep.");
}

TEST(ResourceCommands, ASecondSnapshotSoonAfterCarriesCpuFigures) {
  Commands c;
  ASSERT_TRUE(c.call("resources_snapshot", "settings"));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto second = c.call("resources_snapshot", "settings");
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["system"]["processes"][0]["cpu"].is_number()) << (*second)["system"].dump();
}

}  // namespace
}  // namespace qv::shell::workers
