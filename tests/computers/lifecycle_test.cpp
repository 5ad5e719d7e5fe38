// Waking, sleeping, the wake before a turn's action, the status and the idle sleep of a
// companion's local computer, against the fake engine with the clock in the test's hands.
#include <gtest/gtest.h>

#include "app/computers/bridge_script.h"
#include "app/computers/containers.h"
#include "tests/computers/computer_fixture.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;
using test::ComputerFixture;
using test::kCompanion;
using Args = std::vector<std::string>;

// The names come from the functions the code under test uses, so the comparisons below follow the
// naming rule and do not pin its result.
const std::string kName = bot_container_name(kCompanion);
const std::string kNet = bot_network_name(kCompanion);
// A capture answer without an "error" key. The wakes below take such an answer as the sign that
// the desktop is ready, while an answer with "error" makes them ask again.
const Json kCaptured = {{"width", 1280}, {"height", 720}, {"png", "iVBORw0KGgo="}};

// The full argument list of a bridge call. The script travels as the argument of python's -c, and
// the action record is absent here because it goes in on stdin, which the tests check apart from
// the arguments.
Args exec_args() {
  return {"exec", "-i", "--user", "cua", "--env", "DISPLAY=:1", "--env", "HOME=/home/cua", kName,
          "/usr/bin/python3", "-c", std::string(desktop_bridge_script())};
}

// The whole path of a wake when nothing exists yet. The fake engine reports neither a container
// nor a network, so the wake has to make both before it can ask the desktop for a capture.
TEST(ComputerLifecycle, AFirstWakeBuildsTheImageCreatesTheNetworkAndRunsTheContainer) {
  ComputerFixture f;
  f.configure("podman");
  // The first inspect rule answers once ("times" 1) and says there is no container. The inspection
  // at the end, made for the returned status, falls through to the second rule and finds a running
  // one.
  f.engine().rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stderr", "Error: inspecting object: no such container x"}, {"exit", 125}, {"times", 1}},
      ComputerFixture::inspect_rule(true, "podman"),
      {{"args", {"build"}}},
      {{"args", {"network", "inspect"}}, {"stderr", "Error: unable to find network with name or ID x: network not found"}, {"exit", 125}},
      {{"args", {"network", "create"}}, {"stdout", kNet + "\n"}},
      {{"args", {"run"}}, {"stdout", "65dcfd9e\n"}},
      {{"args", {"exec"}}, {"stdout", kCaptured.dump()}},
  }));
  auto status = f.run(f.computers().run_lifecycle(std::string(kCompanion), "wake"));
  ASSERT_TRUE(status.ok()) << status.error().message;
  // The text is compared whole, so the order of the keys is held as well as their values. A local
  // runtime has no size, which is answered as null and not left out.
  EXPECT_EQ(status->dump(),
            R"({"companionId":"fixture-companion","enabled":true,"runtime":"podman","state":"running","problem":null,"humanControl":false,"size":null})");
  Args run = container_run_args(kCompanion);
  // The order matters: the image and the network have to exist before "run" names them, the
  // capture needs a running container, and the last inspection supplies the state in the answer.
  // Memory and memory-swap are both 4g, which leaves the container no swap. The image tag (v2) and
  // the desktop-version label (3) are separate numbers and need not match.
  const std::vector<Args> expected = {
      {"container", "inspect", kName},
      {"build", "--tag", "localhost/quonvelli/desktop:v2", "-"},
      {"network", "inspect", kNet},
      {"network", "create", "--driver", "bridge", "--label", "com.drevamon.quonvelli.computer=fixture-companion", kNet},
      {"run", "--detach", "--name", kName, "--label", "com.drevamon.quonvelli.computer=fixture-companion", "--label",
       "com.drevamon.quonvelli.desktop-version=3", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
       "--memory", "4g", "--memory-swap", "4g", "--cpus", "2", "--network", kNet, "--ipc", "private", "--cgroupns",
       "private", "--pids-limit", "512", "--shm-size", "256m", "--user", "cua", "--env", "DISPLAY=:1", "--env",
       "VNC_RESOLUTION=1280x720", "--env", "CUA_DRIVER_RS_TELEMETRY_ENABLED=0", "--volume", kName + "-home:/home/cua",
       "localhost/quonvelli/desktop:v2"},
      exec_args(),
      {"container", "inspect", kName},
  };
  EXPECT_EQ(f.engine().argvs(), expected);
  const auto calls = f.engine().calls();
  // Run 1 is the build. Its "-" makes the engine read the image description from stdin, so the
  // argument list alone would not show a wrong description.
  EXPECT_EQ(calls.at(1)["stdin"], std::string(desktop_image_description()));
  // Run 5 is the exec, and its stdin is the readiness capture.
  EXPECT_EQ(calls.at(5)["stdin"], R"({"action":"capture"})");
  for (const auto& c : calls) EXPECT_EQ(c["program"], "podman");
}

// A matching name is not enough to use a network. It must also carry this companion's owner label,
// or the creation stops before a container is attached to it.
TEST(ComputerLifecycle, ANetworkOfAnotherOwnerStopsTheCreation) {
  ComputerFixture f;
  f.configure("podman");
  Json network = test::fixture("podman_network.json");
  // One label in the fixture is changed and the rest is left as it was, so the refusal comes from
  // the owner comparison.
  network[0]["labels"][std::string(kOwnerLabel)] = "someone-else";
  f.engine().rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stderr", "Error: no such container"}, {"exit", 125}},
      {{"args", {"build"}}},
      {{"args", {"network", "inspect"}}, {"stdout", network.dump()}},
  }));
  auto status = f.run(f.computers().run_lifecycle(std::string(kCompanion), "wake"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "The network named for this bot does not carry this bot's label. No action was taken.");
  // The three runs are the container inspection, the build and the network inspection. The image
  // is built before the network is looked at, so the build counts even though the wake fails.
  EXPECT_EQ(f.engine().argvs().size(), 3u) << "no container is run";
}

// All three lookups exit with 1, so the exit code cannot tell a missing network from another
// failure and the error text has to decide. Taking any failure for "missing" would hide real
// engine errors behind a create.
TEST(ComputerLifecycle, NetworkLookupFailuresCreateTheNetworkOnlyForNotFound) {
  struct Case {
    std::string error;
    bool creates;
  };
  // "NOT FOUND" in capitals still counts as missing. The third text also speaks of no such
  // network, yet it is passed on as a plain failure, so that phrase alone does not lead to a
  // create.
  for (const Case& c : std::vector<Case>{{"Error: network x NOT FOUND", true},
                                        {"Error response from daemon: no such network: x", true},
                                        {"Error: No such network: x", false}}) {
    SCOPED_TRACE(c.error);
    ComputerFixture f;
    f.configure("docker");
    // The create is made to fail with a text of its own, so the final message shows which way was
    // taken: "docker: stop here" means the create was reached, and the lookup's own error means it
    // was not.
    f.engine().rules(Json::array({
        {{"args", {"container", "inspect"}}, {"stderr", "Error: No such container: x"}, {"exit", 1}},
        {{"args", {"build"}}},
        {{"args", {"network", "inspect"}}, {"stderr", c.error}, {"exit", 1}},
        {{"args", {"network", "create"}}, {"exit", 7}, {"stderr", "stop here"}},
    }));
    auto status = f.run(f.computers().run_lifecycle(std::string(kCompanion), "wake"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.creates ? "docker: stop here" : "docker: " + c.error);
  }
}

// A sleep inspects before it stops. The container must pass the isolation check even to be
// stopped, so one that fails it is left running and the caller gets the mismatch sentence.
TEST(ComputerLifecycle, SleepStopsAnIsolatedContainerAndRefusesAnotherOne) {
  ComputerFixture f;
  f.configure("docker");
  f.engine().rules(Json::array({ComputerFixture::inspect_rule(true), {{"args", {"stop"}}}}));
  // The hold is taken before the sleep, to show that a person's control does not block it and that
  // the sleep clears it.
  f.computers().take_hold(kCompanion, "t");
  auto slept = f.run(f.computers().run_lifecycle(std::string(kCompanion), "sleep"));
  ASSERT_TRUE(slept.ok()) << slept.error().message;
  // Run 0 is the inspection, so the stop is run 1. The engine gives the container 10 seconds to
  // exit before it kills it.
  EXPECT_EQ(f.engine().argvs().at(1), (Args{"stop", "--time", "10", kName}));
  EXPECT_FALSE(f.computers().human_control_active(kCompanion)) << "a sleep ends the hold";

  Json records = test::fixture("docker_inspect.json");
  // Sharing the host's process namespace is one setting that breaks the isolation check. The rest
  // of the fixture stays as it was.
  records[0]["HostConfig"]["PidMode"] = "host";
  // A stop rule is offered here too, so a wrongly sent stop would be answered and show up in the
  // count below.
  f.engine().rules(Json::array({{{"args", {"container", "inspect"}}, {"stdout", records.dump()}}, {{"args", {"stop"}}}}));
  auto refused = f.run(f.computers().run_lifecycle(std::string(kCompanion), "sleep"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, std::string(kIsolationMismatch));
  // The count runs on from the first sleep, which made three runs: the inspection, the stop and
  // the inspection for its status. The refused sleep adds its one inspection, and a stop would
  // make it five.
  EXPECT_EQ(f.engine().argvs().size(), 4u) << "nothing is stopped";

  // The action is matched exactly, so a capital letter is enough to refuse it.
  auto wrong = f.run(f.computers().run_lifecycle(std::string(kCompanion), "Sleep"));
  EXPECT_EQ(wrong.error().message, "Choose wake or sleep.");
  f.configure("docker", false);
  // The same wrong word now gets the answer for a computer that is off, which shows that the
  // enabled flag is checked before the word.
  auto off = f.run(f.computers().run_lifecycle(std::string(kCompanion), "Sleep"));
  EXPECT_EQ(off.error().message, "This bot's computer is turned off. The user's computer was not used.");
}

// A capture that answers with an error means "not yet" and is asked again. With two failures and
// then a good answer, the runs are inspect, start and three execs, five in all.
TEST(ComputerWake, AStoppedContainerStartsAndIsReadyAtItsThirdCapture) {
  ComputerFixture f;
  f.engine().rules(Json::array({
      ComputerFixture::inspect_rule(false),
      {{"args", {"start"}}},
      {{"args", {"exec"}}, {"stdout", R"({"error": "pgrep failed: "})"}, {"times", 2}},
      {{"args", {"exec"}}, {"stdout", kCaptured.dump()}},
  }));
  // The runtime is passed in by the caller, so this test needs no saved configuration. Unlike the
  // workspace wake, this one returns no status and so makes no closing inspection.
  auto woken = f.run(f.computers().wake_for_turn("docker", std::string(kCompanion)));
  ASSERT_TRUE(woken.ok()) << woken.error().message;
  const auto argvs = f.engine().argvs();
  ASSERT_EQ(argvs.size(), 5u);
  EXPECT_EQ(argvs[1], (Args{"start", kName}));
  EXPECT_EQ(f.log().at(0), "bot computer: waking the asleep computer of fixture-companion for its turn");
}

// Wakes for a turn that end in a refusal. The first three cases are decided by the inspection,
// while "never draws" does start the container and fails once its minute is used up.
TEST(ComputerWake, RefusalsComeBeforeAnyStart) {
  struct Case {
    std::string name;
    Json rules;
    std::string sentence;
  };
  // The fixture is turned into an older container by its version label together with its network.
  // The mode and the network list are changed as a pair so that they agree.
  Json old = test::fixture("docker_inspect.json");
  old[0]["Config"]["Labels"][std::string(kVersionLabel)] = "2";
  old[0]["HostConfig"]["NetworkMode"] = "bridge";
  old[0]["NetworkSettings"]["Networks"] = {{"bridge", Json::object()}};
  Json ported = test::fixture("docker_inspect.json");
  // The binding list for the port is empty, but the entry itself is enough to fail the isolation
  // check.
  ported[0]["HostConfig"]["PortBindings"] = {{"5901/tcp", Json::array()}};
  // The older container is refused here, although a wake from the workspace replaces it. A turn
  // may start what is asleep but does not remove and rebuild a container.
  const std::vector<Case> cases = {
      {"no container", Json::array({{{"args", {"container"}}, {"stderr", "Error: No such container: x"}, {"exit", 1}}}),
       "Create this bot's computer in the workspace first."},
      {"older design", Json::array({{{"args", {"container"}}, {"stdout", old.dump()}}}),
       "This bot's computer is still on the shared network. Wake it from the workspace to move it to its own."},
      {"isolation", Json::array({{{"args", {"container"}}, {"stdout", ported.dump()}}}), std::string(kIsolationMismatch)},
      {"never draws", Json::array({ComputerFixture::inspect_rule(false), {{"args", {"start"}}},
                                   {{"args", {"exec"}}, {"stdout", R"({"error": "blank"})"}}}),
       "The computer started but its desktop did not become ready within 60 seconds. Check the container runtime and "
       "refresh the Computer pane."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerFixture f;
    // In the last case the exec rule has no "times", so each capture fails until 60 seconds have
    // passed on the fixture's clock.
    f.engine().rules(c.rules);
    auto woken = f.run(f.computers().wake_for_turn("docker", std::string(kCompanion)));
    ASSERT_FALSE(woken.ok());
    EXPECT_EQ(woken.error().message, c.sentence);
  }
  ComputerFixture f;
  // A fresh fixture without rules: a runtime that is not run by a local engine succeeds at once,
  // with nothing inspected or started.
  EXPECT_TRUE(f.run(f.computers().wake_for_turn("instabox", std::string(kCompanion))).ok());
  EXPECT_TRUE(f.engine().calls().empty()) << "a cloud runtime asks no engine";
}

// How the bridge's stdout becomes a result. An "error" key turns into the failure message, text
// that is not JSON gives a fixed sentence, and another object is handed back as the answer.
TEST(ComputerExec, TheBridgeAnswerOrItsErrorComesBack) {
  struct Case {
    std::string stdout_text;
    std::string outcome;
  };
  // The traceback is replaced and not shown to the caller. The good answer loses its spaces
  // because it is parsed and dumped again, while its keys stay in the order the bridge wrote them.
  for (const Case& c : std::vector<Case>{{R"({"error": "Choose up or down."})", "Choose up or down."},
                                        {"Traceback (most recent call last):", "The desktop returned an invalid response."},
                                        {R"({"ok": true, "width": 1280, "height": 720})", R"({"ok":true,"width":1280,"height":720})"}}) {
    SCOPED_TRACE(c.stdout_text);
    ComputerFixture f;
    f.engine().rules(Json::array({{{"args", {"exec"}}, {"stdout", c.stdout_text}}}));
    // The direction is not one the bridge accepts, yet the record is sent as it is. The refusal in
    // the first case is the bridge's own answer, not a check made before the call.
    OrderedJson record{{"action", "scroll"}, {"direction", "left"}};
    auto answer = f.run(f.computers().exec("docker", std::string(kCompanion), record));
    // Success and failure share one column of the table: the dumped answer if there is one,
    // otherwise the error message.
    EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.outcome);
    EXPECT_EQ(f.engine().calls().at(0)["stdin"], record.dump());
  }
}

// Reading the status succeeds even when the computer cannot be used. Trouble with the engine or
// the configuration is reported in "state" and "problem", so that a pane can still show it; an
// unknown companion is the failure tested at the end.
TEST(ComputerStatus, AnswersEachStateWithItsProblem) {
  struct Case {
    std::string name;
    // The saved runtime and its enabled flag. Without a value, the companion has no computer
    // configured at all.
    std::optional<std::pair<std::string, bool>> row;
    Json rules;
    std::string state;
    // Held as Json so that "no problem" (null) and a sentence can be compared in the same way,
    // through their dumps.
    Json problem;
    Json size = nullptr;
  };
  Json old = test::fixture("docker_inspect.json");
  old[0]["Config"]["Labels"][std::string(kVersionLabel)] = "2";
  old[0]["HostConfig"]["NetworkMode"] = "bridge";
  old[0]["NetworkSettings"]["Networks"] = {{"bridge", Json::object()}};
  // The cases with an empty rule list are answered from the saved row alone. "Docker" with a
  // capital is not a known runtime, so it gives "unavailable" before an engine is chosen. The
  // older container reads as sleeping with a hint, because the next wake replaces it.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, Json::array(), "off", nullptr},
      {"off daytona", std::pair{"daytona-linux", false}, Json::array(), "off", nullptr, "medium"},
      {"running", std::pair{"docker", true}, Json::array({ComputerFixture::inspect_rule(true)}), "running", nullptr},
      {"stopped", std::pair{"docker", true}, Json::array({ComputerFixture::inspect_rule(false)}), "sleeping", nullptr},
      {"older design", std::pair{"docker", true}, Json::array({{{"args", {"container"}}, {"stdout", old.dump()}}}),
       "sleeping", "Wake the computer to move it to its own network. Existing files and profiles are kept."},
      {"missing", std::pair{"docker", true},
       Json::array({{{"args", {"container"}}, {"stderr", "Error: No such container: x"}, {"exit", 1}}}), "missing", nullptr},
      {"engine down", std::pair{"docker", true},
       Json::array({{{"args", {"container"}}, {"stderr", "Cannot connect to the Docker daemon"}, {"exit", 1}}}),
       "unavailable", "docker: Cannot connect to the Docker daemon"},
      {"unknown runtime", std::pair{"Docker", true}, Json::array(), "unavailable",
       "Choose InstaBox, Daytona, Docker or Podman."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerFixture f;
    if (c.row) f.configure(c.row->first, c.row->second);
    f.engine().rules(c.rules);
    auto status = f.run(f.computers().read_status(std::string(kCompanion)));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ((*status)["state"], c.state);
    EXPECT_EQ((*status)["problem"].dump(), c.problem.dump());
    EXPECT_EQ((*status)["size"].dump(), c.size.dump());
    // The runtime is null just for the companion without a row. A computer that is switched off,
    // or whose runtime is unknown, still names what was saved.
    EXPECT_EQ((*status)["runtime"].is_null(), !c.row.has_value());
  }
  ComputerFixture f;
  // A companion that does not exist is an error and not the state "off", which is what an existing
  // one without a row gets.
  auto gone = f.run(f.computers().read_status("gone"));
  EXPECT_EQ(gone.error().message, "Companion no longer exists.");
}

// ---- Idle sleep ------------------------------------------------------------------------------

bool stopped(const ComputerFixture& f) {
  // The cast is needed because engine() is not const. The loop reads the recorded runs and changes
  // nothing.
  for (const auto& a : const_cast<ComputerFixture&>(f).engine().argvs())
    if (!a.empty() && a[0] == "stop") return true;
  return false;
}

// A running local computer for the idle tests. Time stays frozen during the setup, so the first
// uses happen at a known moment and setup time does not count as idle time.
struct IdleFixture : ComputerFixture {
  // The clock stands still until the test lets it tick.
  IdleFixture() : ComputerFixture({}, true) {
    ticking = false;
    configure("docker");
    // The inspection has no "times", so it goes on reporting a running container. Whether the
    // computer was put to sleep is therefore read from the recorded "stop", not from its state.
    engine().rules(Json::array({inspect_rule(true), {{"args", {"stop"}}}, {{"args", {"exec"}}, {"stdout", R"({"ok": true})"}}}));
  }
  // One use of the computer, which also puts it under the idle watcher. It returns nothing because
  // ASSERT_TRUE needs a void function; a failure here leaves this helper but not the test that
  // called it.
  void use() {
    auto used = run(computers().exec("docker", std::string(kCompanion), OrderedJson{{"action", "capture"}}));
    ASSERT_TRUE(used.ok());
  }
};

// The lower bound shows that the computer is not stopped early. The upper one allows 15 seconds
// past the limit for the watcher to notice.
TEST(IdleSleep, AComputerUsedOnceSleepsAfter120To135Seconds) {
  IdleFixture f;
  // Both uses happen before the clock ticks, so they share this start time and the measured span
  // is pure idle time.
  const auto start = f.now();
  f.use();
  f.use();
  f.ticking = true;
  ASSERT_TRUE(f.eventually([&] { return stopped(f); }));
  const auto slept_after = f.now() - start;
  EXPECT_GE(slept_after, 120s);
  EXPECT_LE(slept_after, 135s);
  EXPECT_TRUE(f.eventually([&] { return !f.computers().watched(kCompanion); }));
  const auto log = f.log();
  // The second use must join the watcher of the first. Two watchers would be able to log the sleep
  // twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "bot computer slept after 120 s without use"), 1) << "one watcher";
}

// A turn counts as use for as long as its guard lives, even when no action reaches the computer.
TEST(IdleSleep, ARunningTurnKeepsItAwakeUpTo1200SecondsAndItsEndRestartsTheClock) {
  IdleFixture f;
  // The guard sits behind a pointer so that the test can end the turn halfway, with reset().
  auto turn = std::make_unique<bots::DeviceUseGuard>(f.uses(), std::string(kCompanion));
  f.use();
  const auto start = f.now();
  f.ticking = true;
  // 600 seconds is five times the idle limit, so a watcher that looked at the last action alone
  // would have stopped the computer long before this point.
  ASSERT_TRUE(f.eventually([&] { return f.now() - start >= 600s; }));
  EXPECT_FALSE(stopped(f)) << "asleep during a turn after 10 minutes";
  turn.reset();
  // By now the last action is at least 600 seconds old. If the idle time were counted from it, the
  // stop would come at once and not 120 seconds after the turn.
  const auto ended = f.now();
  ASSERT_TRUE(f.eventually([&] { return stopped(f); }));
  EXPECT_GE(f.now() - ended, 120s) << "the turn's end restarts the idle clock";
}

TEST(IdleSleep, APersonHoldingControlKeepsItAwake) {
  IdleFixture f;
  // A hold lapses if it is not renewed, so it is taken again at each wait, as a workspace that
  // keeps its control would do.
  f.on_wait = [&] { f.computers().take_hold(kCompanion, "workspace-token"); };
  f.use();
  f.ticking = true;
  const int before = f.waits();
  // Staying awake cannot be waited for as an event, so the test lets 40 more waits go by and then
  // looks for a stop.
  ASSERT_TRUE(f.eventually([&] { return f.waits() > before + 40; }));
  EXPECT_FALSE(stopped(f));
}

// The idle check and the stop are separated by the wait for the companion's lock. A use that falls
// into that gap must count, so the watcher has to check again once it holds the lock.
TEST(IdleSleep, ARequestThatCameWhileTheWatcherAwaitedTheLockKeepsItAwake) {
  IdleFixture f;
  f.use();
  std::shared_ptr<AsyncMutex> lock = f.computers().lock_of(kCompanion);
  // The test takes the lock in the place of a running request, which keeps the watcher from going
  // on to its stop.
  auto held = f.run(lock->lock());
  f.ticking = true;
  // Past the limit, the watcher finds the computer idle and waits for the lock.
  ASSERT_TRUE(f.eventually([&] { return lock->waiting() > 0; }));
  // With the clock frozen again, the use recorded next stays fresh and cannot grow old while the
  // test looks on.
  f.ticking = false;
  // The request that holds the lock is recorded before it lets go.
  f.use();
  // The use had to be recorded before this release. In the other order the watcher could take the
  // lock first and rightly find the computer idle.
  held.release();
  const int before = f.waits();
  // Waits for whichever comes first, a stop or ten more waits of the watcher, so a wrong stop ends
  // the wait quickly and a right decision does not hang the test.
  ASSERT_TRUE(f.eventually([&] { return stopped(f) || f.waits() > before + 10; }));
  EXPECT_FALSE(stopped(f)) << "the computer just used was stopped";
  // Once time moves on, the same computer must still go to sleep: the late use postpones the stop
  // and does not end the watching.
  f.ticking = true;
  EXPECT_TRUE(f.eventually([&] { return stopped(f); })) << "it still sleeps later";
}

}  // namespace
}  // namespace qv::computers

namespace qv::computers {
namespace {

// The checks of a tool call, met one after another: a saved configuration, the enabled flag, then
// a person's hold. A call that passes them wakes the computer before its own record is sent.
TEST(ComputerTools, ACallIsRefusedWhileOffOrHeldAndWakesTheComputerFirst) {
  test::ComputerFixture f;
  auto call = [&](OrderedJson record) {
    auto r = f.run(f.computers().run_tool_action(std::string(test::kCompanion), std::move(record)));
    return r ? r->dump() : r.error().message;
  };
  // "command" stands before "action" on purpose. The comparison at the end is on the dumped text,
  // so it would fail if the keys were sorted on the way.
  const OrderedJson terminal{{"command", "id"}, {"action", "terminal"}};
  EXPECT_EQ(call(terminal), "This bot's computer is not configured.");
  f.configure("docker", false);
  EXPECT_EQ(call(terminal), "This bot's computer is turned off. The user's computer was not used.");
  f.configure("docker");
  f.computers().take_hold(test::kCompanion, "person");
  EXPECT_EQ(call(terminal), "The user has control of this bot's computer. Wait for them to release it.");
  EXPECT_TRUE(f.engine().calls().empty()) << "refused before the computer is asked";
  // The hold was taken once and not renewed, and after 16 seconds it no longer blocks the call.
  f.advance(16s);
  // One exec rule answers both the readiness capture and the command. The capture passes because
  // the answer has no "error".
  f.engine().rules(Json::array({test::ComputerFixture::inspect_rule(false), {{"args", {"start"}}},
                                {{"args", {"exec"}}, {"stdout", R"({"output": "uid=1000(cua)\n", "exitCode": 0, "timedOut": false})"}}}));
  EXPECT_EQ(call(terminal), R"({"output":"uid=1000(cua)\n","exitCode":0,"timedOut":false})");
  const auto argvs = f.engine().argvs();
  ASSERT_EQ(argvs.size(), 4u) << "inspect, start, the readiness capture, the command";
  EXPECT_EQ(argvs[1].at(0), "start");
  EXPECT_EQ(f.engine().calls().back()["stdin"], terminal.dump());
}

// The desktop tool is no way to the terminal, a file transfer or the sign-in's typing: such a
// call meets the same checks as any other, wakes the computer, and only then is refused.
TEST(ComputerTools, TheDesktopToolRefusesWhatIsNoDesktopActionOnceTheComputerIsAwake) {
  for (const std::string action : {"terminal", "upload", "download", "secret_type"}) {
    SCOPED_TRACE(action);
    test::ComputerFixture f;
    const OrderedJson record{{"action", action}, {"command", "id"}};
    auto call = [&] {
      // The last argument marks the call as coming from the desktop tool. The test above leaves it
      // out, and there the terminal action is carried out.
      auto r = f.run(f.computers().run_tool_action(std::string(test::kCompanion), record, true));
      return r ? r->dump() : r.error().message;
    };
    f.configure("docker", false);
    EXPECT_EQ(call(), "This bot's computer is turned off. The user's computer was not used.");
    f.configure("docker");
    f.computers().take_hold(test::kCompanion, "person");
    EXPECT_EQ(call(), "The user has control of this bot's computer. Wait for them to release it.");
    EXPECT_TRUE(f.engine().calls().empty());
    f.advance(16s);
    f.engine().rules(Json::array({test::ComputerFixture::inspect_rule(false), {{"args", {"start"}}},
                                  {{"args", {"exec"}}, {"stdout", R"({"width": 1280, "height": 800})"}}}));
    EXPECT_EQ(call(), "This operation is not a desktop action.");
    const auto argvs = f.engine().argvs();
    // A fourth run would be the refused record reaching the bridge. The comparison of stdin below
    // confirms that the last exec was the readiness capture.
    ASSERT_EQ(argvs.size(), 3u) << "inspect, start, the readiness capture; the record is never sent";
    EXPECT_EQ(argvs[1].at(0), "start");
    EXPECT_NE(f.engine().calls().back()["stdin"], record.dump());
  }
}

}  // namespace
}  // namespace qv::computers

namespace qv::computers {
namespace {

// What a workspace wake does depends on its first inspection. A running container is just asked
// for a capture, a stopped one is started first, and one of an older design is removed and created
// again.
TEST(ComputerLifecycle, AWakeStartsOnlyWhatIsStoppedAndReplacesAnOlderDesign) {
  const std::string name = bot_container_name(test::kCompanion);
  Json old = test::fixture("docker_inspect.json");
  old[0]["Config"]["Labels"][std::string(kVersionLabel)] = "2";
  old[0]["HostConfig"]["NetworkMode"] = "bridge";
  old[0]["NetworkSettings"]["Networks"] = {{"bridge", Json::object()}};
  struct Case {
    std::string name;
    Json inspect;
    std::vector<std::string> firsts;  // the first word of each engine run after the inspection
  };
  // Each list ends with the capture and the inspection for the status. The older design shows
  // "network" once, because the lookup finds a network with the right owner label and no create
  // follows.
  const std::vector<Case> cases = {
      {"running", test::ComputerFixture::inspect_rule(true), {"exec", "container"}},
      {"stopped", test::ComputerFixture::inspect_rule(false), {"start", "exec", "container"}},
      {"older design", {{"args", {"container", "inspect"}}, {"stdout", old.dump()}},
       {"rm", "build", "network", "run", "exec", "container"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ComputerFixture f;
    f.configure("docker");
    Json first = c.inspect;
    // The case's container is seen by the first inspection alone. Later ones find the running
    // container, as they would after a real start or re-creation.
    first["times"] = 1;
    f.engine().rules(Json::array({first, test::ComputerFixture::inspect_rule(true), {{"args", {"rm"}}},
                                  {{"args", {"build"}}},
                                  {{"args", {"network", "inspect"}}, {"stdout", R"([{"Labels": {"com.drevamon.quonvelli.computer": "fixture-companion"}}])"}},
                                  {{"args", {"run"}}},
                                  {{"args", {"start"}}},
                                  {{"args", {"exec"}}, {"stdout", R"({"width": 1, "height": 1, "png": ""})"}}}));
    // The person holds control before the wake. That does not refuse a wake from the workspace,
    // and the hold outlasts it unless the container is replaced.
    f.computers().take_hold(test::kCompanion, "person");
    auto status = f.run(f.computers().run_lifecycle(std::string(test::kCompanion), "wake"));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ((*status)["state"], "running");
    std::vector<std::string> firsts;
    const auto argvs = f.engine().argvs();
    // Starts at 1 because run 0 is the same inspection in all cases.
    for (std::size_t i = 1; i < argvs.size(); ++i) firsts.push_back(argvs[i].at(0));
    EXPECT_EQ(firsts, c.firsts);
    if (c.name == "older design") {
      // The removal names the container and nothing else. The home directory is a named volume,
      // which the engine keeps, so files survive the re-creation.
      EXPECT_EQ(argvs[1], (std::vector<std::string>{"rm", "--force", name}));
      EXPECT_FALSE(f.computers().human_control_active(test::kCompanion)) << "the re-creation ends the hold";
    } else {
      EXPECT_TRUE(f.computers().human_control_active(test::kCompanion));
    }
  }
}

}  // namespace
}  // namespace qv::computers

namespace qv::computers {
namespace {

// The time limit must also cut off a capture that is still running. If it were checked just
// between captures, a hanging one could hold the turn far beyond the minute.
TEST(ComputerWake, TheCaptureRunningWhenTheMinutePassesIsAbandoned) {
  test::ComputerFixture f;
  // The first capture fails at once, which leads to a wait, and the second one hangs for 30
  // seconds before it would give a good answer.
  f.engine().rules(Json::array({
      test::ComputerFixture::inspect_rule(false),
      {{"args", {"start"}}},
      {{"args", {"exec"}}, {"stdout", R"({"error": "blank"})"}, {"times", 1}},
      {{"args", {"exec"}}, {"sleep", 30}, {"stdout", R"({"width": 1, "height": 1, "png": ""})"}},
  }));
  // After the first failed capture, 58 of the 60 s have gone.
  f.on_wait = [&f] {
    // The jump is made at the first wait and not again, which leaves about two seconds of the
    // minute for the second capture.
    if (f.waits() == 1) f.advance(57s);
  };
  // This is the real clock, not the fixture's. The fixture's time was pushed forward, so real time
  // alone can show whether the 30-second capture was waited for; 15 seconds lies well below that.
  const auto started = std::chrono::steady_clock::now();
  auto woken = f.run(f.computers().wake_for_turn("docker", std::string(test::kCompanion)));
  ASSERT_FALSE(woken.ok());
  EXPECT_EQ(woken.error().message, std::string(kNotReady));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the hanging capture ran on";
}

}  // namespace
}  // namespace qv::computers
