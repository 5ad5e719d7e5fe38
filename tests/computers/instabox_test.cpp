// A companion's InstaBox machine against a loopback HTTPS InstaBox whose exec endpoint runs
// the commands for real: the client, the machine check, operation polling, commands with
// their clamped time limits, the bridge install and run, the wake and the pause.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/computers/bridge_script.h"
#include "app/computers/commands.h"
#include "app/computers/instabox.h"
#include "app/computers/pause.h"
#include "app/core/base64.h"
#include "app/platform/sha256.h"
#include "tests/computers/computer_fixture.h"
#include "tests/support/instabox_peer.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;
using test::ComputerFixture;
using test::kCompanion;
using qv::test::InstaBoxPeer;
using qv::test::RawReply;
using qv::test::RawRequest;
using Lines = std::vector<std::string>;

const std::string kId(kCompanion);
// The name the client derives from the companion's id. The peer files its machines under it, so a
// lookup finds just what a test stored for this companion.
const std::string kName = instabox_machine_name(kId);

// Cloud access whose HTTP options come from the loopback peer, so the client's requests reach it
// and not the public service.
CloudAccess served(const InstaBoxPeer& peer) {
  CloudAccess a;
  a.http = peer.options();
  return a;
}

// A record that passes every part of the machine check as it stands. Tests copy it and damage one
// field, so a refusal can be traced to that field alone.
Json machine(const std::string& id, const std::string& state, bool ready = true) {
  return {{"id", id},
          {"state", state},
          {"metadata", {{"com.drevamon.quonvelli.computer", cloud_owner_label(kId)}}},
          {"template", {{"id", "agent-browser"}}},
          {"runtime", {{"ready", ready}}}};
}

// The peer is declared before the fixture because the fixture's constructor takes the peer's
// options. Members are destroyed in reverse, so the fixture is gone before the peer it talks to.
struct Served {
  InstaBoxPeer peer;
  std::unique_ptr<ComputerFixture> f;
  Served() : f(std::make_unique<ComputerFixture>(served(peer))) { f->set_key("instabox-api-key", "ik"); }
  const CloudAccess& cloud() { return f->computers().cloud(); }
};

// Binary mode keeps the bytes as they are for comparison with the script. A file that cannot be
// opened reads as an empty string, so a missing file fails the comparison with a non-empty text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstaBoxClient, RefusalsAndHeaders) {
  CloudAccess a;
  struct Case {
    const char* name;
    int status;
    Json body;
    std::string message;
  };
  // The error code decides before the status: a 404 with quota_exceeded gives the quota sentence,
  // while a 404 with an unknown code falls back to the sentence for 404 and drops the message "m".
  // A null body, as after an HTML answer, must still give a full sentence.
  const std::vector<Case> cases = {
      {"conflict without message", 409, {{"error", {{"code", "operation_conflict"}}}},
       "Another change to this InstaBox machine is running. Try again in a moment. (InstaBox refused the request.)"},
      {"404 unknown code", 404, {{"error", {{"code", "zzz"}, {"message", "m"}}}},
       "InstaBox does not know this machine any more."},
      {"404 quota", 404, {{"error", {{"code", "quota_exceeded"}, {"message", "m"}}}},
       "Your InstaBox account reached a limit: m"},
      {"asleep", 409, {{"error", {{"code", "machine_not_running"}, {"message", "m"}}}},
       "This bot's computer is asleep. Wake it from the workspace."},
      {"revoked", 401, {{"error", {{"code", "api_key_revoked"}, {"message", "m"}}}},
       "InstaBox rejected the API key. Create a key on instabox.dev and paste it in the Computer card. (m)"},
      {"html", 500, nullptr, "InstaBox: InstaBox refused the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instabox_error_message(a, c.status, c.body), c.message);
  }

  // The debug variable is set before the first request, because the log line checked below belongs
  // to that first GET.
  Served s;
  s.f->set_env("QUONVELLI_INSTABOX_DEBUG", "1");
  auto send = [&](std::string method) {
    InstaBoxRequest r;
    r.method = std::move(method);
    r.path = "/v1/usage";
    return s.f->run(instabox_request(s.cloud(), std::move(r)));
  };
  ASSERT_TRUE(send("GET").ok());
  ASSERT_TRUE(send("POST").ok());
  ASSERT_TRUE(send("POST").ok());
  // PUT is refused before anything is sent, which is why the peer counts three requests after four
  // calls.
  EXPECT_EQ(send("PUT").error().message, "InstaBox: unsupported method.");
  const auto sent = s.peer.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("X-API-Key"), "ik");
  EXPECT_FALSE(sent[0].header("Idempotency-Key"));
  // Each POST carries a fresh key of 32 characters, even when two calls are otherwise equal. A
  // shared key could make the service treat the second change as a repeat of the first. The GET
  // changes nothing and goes without one.
  ASSERT_TRUE(sent[1].header("Idempotency-Key") && sent[2].header("Idempotency-Key"));
  EXPECT_EQ(sent[1].header("Idempotency-Key")->size(), 32u);
  EXPECT_NE(sent[1].header("Idempotency-Key"), sent[2].header("Idempotency-Key"));
  EXPECT_EQ(s.f->log().at(0), "instabox GET /v1/usage -> 200 ");

  // This fixture has no stored key, and its environment variable holds only a space and a tab.
  // Blank text must count as no key, and the peer's request count stays at 3 because the refusal
  // comes before any connection is used.
  ComputerFixture bare(served(s.peer));
  bare.set_env("INSTABOX_API_KEY", " \t");
  InstaBoxRequest r{"GET", "/v1/usage", std::nullopt, 20s};
  EXPECT_EQ(bare.run(instabox_request(bare.computers().cloud(), std::move(r))).error().message,
            "Add your InstaBox API key in the Computer card first.");
  EXPECT_EQ(s.peer.requests().size(), 3u);
}

TEST(InstaBoxMachines, TheNamedMachineMustBeTheBotsOwn) {
  Json plain = machine("m1", "running");
  plain["metadata"]["com.drevamon.quonvelli.computer"] = kId;
  Json no_template = machine("m1", "running");
  no_template.erase("template");
  Json other_template = machine("m1", "running");
  other_template["template"]["id"] = "desktop";
  Json no_metadata = machine("m1", "running");
  no_metadata.erase("metadata");
  Json no_state = machine("m1", "running");
  no_state.erase("state");
  Json no_runtime = machine("m1", "running");
  no_runtime.erase("runtime");
  const std::string label = "The InstaBox machine named for this bot does not carry this bot's label. No action was taken.";
  const std::string tmpl =
      "The InstaBox machine named for this bot was not created from the agent-browser template. No action was taken.";
  const std::string bad = "InstaBox returned an unexpected machine description.";
  struct Case {
    const char* name;
    std::optional<Json> machine;
    std::string expect;
  };
  // The owner label may be the derived label or the plain companion id. A missing runtime only
  // means not ready, but a missing state makes the record unreadable. The array row gives the same
  // fields by position: id, state, metadata, template, runtime. The id "../m1" must be refused
  // because ids become part of later request paths.
  const std::vector<Case> cases = {
      {"owner label", machine("m1", "running"), "m1 running ready"},
      {"plain companion id", plain, "m1 running ready"},
      {"no runtime", no_runtime, "m1 running not ready"},
      {"none", std::nullopt, "none"},
      {"no template", no_template, tmpl},
      {"other template", other_template, tmpl},
      {"no metadata", no_metadata, label},
      {"no state", no_state, bad},
      {"an id that would change later paths", machine("../m1", "running"), bad},
      {"as an array", Json::array({"m2", "stopped", {{"com.drevamon.quonvelli.computer", kId}}, {{"id", "agent-browser"}},
                                   nullptr}),
       "m2 stopped not ready"},
  };
  EXPECT_EQ(kName.size(), 34u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    // Without a stored record the peer has no machine of this name, and the lookup must then
    // succeed with no value, shown as "none", and not fail.
    if (c.machine) s.peer.put_machine(kName, *c.machine);
    auto found = s.f->run(find_instabox_machine(s.cloud(), kId));
    // Folds the three outcomes into one string, so that a row needs one expected text: the error's
    // message, "none", or the id, state and readiness of the machine found.
    const std::string got =
        !found ? found.error().message
               : (*found ? (*found)->id + " " + (*found)->state + ((*found)->ready ? " ready" : " not ready") : "none");
    EXPECT_EQ(got, c.expect);
    // One lookup by name is the whole traffic. A refused machine must not be touched by any
    // further request.
    EXPECT_EQ(s.peer.lines(), (Lines{"GET /v1/machines/" + kName}));
  }

  // A field named twice makes the description unreadable, at any level of the record; the
  // library alone would keep the last value and read these as a machine.
  const std::string owner = R"("metadata":{"com.drevamon.quonvelli.computer":")" + cloud_owner_label(kId) + R"("})";
  // These rows are raw text because a Json object cannot hold the same field twice. The first row
  // has every field once and passes, which shows that the refusals of the others come from the
  // repeated field and not from the way the text is put together.
  const struct {
    const char* name;
    std::string text;
    std::string expect;
  } repeats[] = {
      {"each field once", R"({"id":"m1","state":"running",)" + owner + R"(,"template":{"id":"agent-browser"},"runtime":{"ready":true}})",
       "m1 running ready"},
      {"the state twice", R"({"id":"m1","state":"stopped","state":"running",)" + owner +
                              R"(,"template":{"id":"agent-browser"},"runtime":{"ready":true}})",
       bad},
      {"the template's id twice", R"({"id":"m1","state":"running",)" + owner +
                                      R"(,"template":{"id":"desktop","id":"agent-browser"},"runtime":{"ready":true}})",
       bad},
      {"the runtime's ready twice", R"({"id":"m1","state":"running",)" + owner +
                                        R"(,"template":{"id":"agent-browser"},"runtime":{"ready":false,"ready":true}})",
       bad},
      {"the id twice", R"({"id":"m0","id":"m1","state":"running",)" + owner +
                           R"(,"template":{"id":"agent-browser"},"runtime":{"ready":true}})",
       bad},
  };
  for (const auto& c : repeats) {
    SCOPED_TRACE(c.name);
    Served s;
    // Replaces only the answer to the machine lookup. An empty result leaves the request to the
    // peer's own handling.
    s.peer.intercept([text = c.text](const RawRequest& r) -> std::optional<RawReply> {
      if (r.method == "GET" && r.target == "/v1/machines/" + kName) return RawReply::text(200, text);
      return std::nullopt;
    });
    auto found = s.f->run(find_instabox_machine(s.cloud(), kId));
    const std::string got =
        !found ? found.error().message
               : (*found ? (*found)->id + " " + (*found)->state + ((*found)->ready ? " ready" : " not ready") : "none");
    EXPECT_EQ(got, c.expect);
  }
}

TEST(InstaBoxMachines, OperationsArePolledUntilTheyEnd) {
  struct Case {
    const char* name;
    Json answer;
    std::vector<Json> polls;  // answers of the polls, the last repeated
    std::string expect;
    std::size_t gets;
  };
  // An answer with an id but no state is polled, while one that already says succeeded needs no
  // request. An answer without a usable id cannot be followed and fails at once. Zero in the last
  // column leaves the number of polls unchecked, since the rows that never finish poll as often as
  // their time allows.
  const std::vector<Case> cases = {
      {"succeeded at once", {{"id", "op1"}, {"state", "succeeded"}}, {}, "ok", 0},
      {"queued then succeeded", {{"id", "op1"}}, {{{"id", "op1"}, {"state", "running"}}, {{"id", "op1"}, {"state", "succeeded"}}},
       "ok", 2},
      {"failed", {{"id", "op1"}}, {{{"state", "failed"}, {"error", {{"message", "disk"}}}}},
       "InstaBox could not start this computer: disk", 1},
      {"still working", {{"id", "op1"}}, {{{"state", "queued"}}},
       "InstaBox is still working on start this computer (queued). Try again in a moment.", 0},
      {"still working with a phase", {{"id", "op1"}}, {{{"state", "running"}, {"phase", "booting"}}},
       "InstaBox is still working on start this computer (running, booting). Try again in a moment.", 0},
      {"no id", {{"state", "queued"}}, {}, "InstaBox returned no operation for this change.", 0},
      {"an id that would change the path", {{"id", "../machines/x"}}, {}, "InstaBox returned no operation for this change.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    auto polls = std::make_shared<std::vector<Json>>(c.polls);
    // The position lives behind a shared pointer so that it carries on from one request to the
    // next, whatever copies of the handler exist.
    auto at = std::make_shared<std::size_t>(0);
    s.peer.intercept([polls, at](const RawRequest& r) -> std::optional<RawReply> {
      // The check for an empty list must come first: size() - 1 would wrap around to a huge number
      // and the index would read past the end.
      if (!r.target.starts_with("/v1/operations/") || polls->empty()) return std::nullopt;
      // Gives the answers in order and then repeats the last. With two answers the polls read
      // index 0, 1, 1 and so on, so an operation can stay queued for as long as the client keeps
      // asking.
      const Json& next = (*polls)[std::min(*at, polls->size() - 1)];
      ++*at;
      return RawReply::text(200, next.dump());
    });
    auto done = s.f->run(wait_instabox_operation(s.cloud(), c.answer, "start this computer", 5));
    EXPECT_EQ(done ? std::string("ok") : done.error().message, c.expect);
    // Any other path fails here, including one built from "../machines/x". Rows without polls pass
    // with no lines at all.
    for (const auto& line : s.peer.lines()) EXPECT_EQ(line, "GET /v1/operations/op1");
    if (c.gets != 0) {
      EXPECT_EQ(s.peer.lines().size(), c.gets);
    }
  }
}

TEST(InstaBoxCommands, TimeLimitsAreClampedAndFailuresBounded) {
  Served s;
  s.peer.put_machine(kName, machine("m1", "running"));
  struct Case {
    const char* name;
    unsigned limit;
    Json answer;
    unsigned sent_limit;
    std::string expect;
  };
  // A limit of 0 is sent as 1 and 900 as 600. Exit code 0 wins over the timedOut flag, so the
  // second row still returns its output. A missing exit code is a failure, and error text that is
  // only white space is left out of the sentence. Of 2000 error characters 400 are kept.
  const std::vector<Case> cases = {
      {"zero", 0, {{"stdout", "out"}, {"exitCode", 0}}, 1, "out"},
      {"above 600", 900, {{"stdout", "out"}, {"exitCode", 0}, {"timedOut", true}}, 600, "out"},
      {"no exit code", 30, {{"stdout", " "}, {"stderr", "\n"}}, 30, "The InstaBox machine refused the command."},
      {"long error", 30, {{"stderr", std::string(2000, 'e')}, {"exitCode", 2}}, 30,
       "The InstaBox machine refused the command: " + std::string(400, 'e')},
      {"timed out", 30, {{"stderr", "x"}, {"exitCode", 124}, {"timedOut", true}}, 30,
       "The InstaBox machine took too long and the command was stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = c.answer;
    s.peer.intercept([answer](const RawRequest& r) -> std::optional<RawReply> {
      if (r.target.ends_with("/exec")) return RawReply::text(200, answer.dump());
      return std::nullopt;
    });
    InstaBoxCommand cmd{"m1", "true", std::nullopt, c.limit};
    auto out = s.f->run(instabox_exec(s.cloud(), cmd));
    EXPECT_EQ(out ? *out : out.error().message, c.expect);
    // Reads the limit from the request that went out, since the returned text cannot show what was
    // sent. The field stdin must be absent, not null or empty, when the command has no input.
    Json body = Json::parse(s.peer.requests().back().body);
    EXPECT_EQ(body["timeoutSeconds"], c.sent_limit);
    EXPECT_FALSE(body.contains("stdin"));
  }
}

TEST(InstaBoxBridge, InstallsOnceRunsTheBridgeAndReadsCapturesInPieces) {
  Served s;
  s.peer.put_machine(kName, machine("m1", "running"));
  ASSERT_TRUE(s.f->run(install_instabox_desktop(s.cloud(), "m1")).ok());
  // The peer runs commands for real with its files under this folder, so the installed bridge can
  // be checked on disk.
  const auto dir = s.peer.home() / "machine" / ".quonvelli";
  EXPECT_EQ(read_file(dir / "desktop.py"), std::string(desktop_bridge_script()));
  EXPECT_EQ(read_file(dir / "desktop.digest"), platform::sha256_hex(desktop_bridge_script()));
  // A leftover part file would mean that the upload was never moved to its final name.
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop.py.part"));
  const auto installed = s.peer.commands().size();
  EXPECT_GE(installed, 4u);
  // A digest with a line end still matches: nothing is uploaded again.
  { std::ofstream(dir / "desktop.digest") << platform::sha256_hex(desktop_bridge_script()) << "\n"; }
  ASSERT_TRUE(s.f->run(install_instabox_desktop(s.cloud(), "m1")).ok());
  // The one extra command is the look at the stored digest. That look alone must settle that the
  // bridge is current.
  EXPECT_EQ(s.peer.commands().size(), installed + 1);
  { std::ofstream(dir / "desktop.digest") << "old"; }
  ASSERT_TRUE(s.f->run(install_instabox_desktop(s.cloud(), "m1")).ok());
  // After two installs the count is installed + 1. Another mere digest check would make it
  // installed + 2, so anything above that shows that more than the check was run.
  EXPECT_GT(s.peer.commands().size(), installed + 2) << "a changed bridge is uploaded again";

  // The command really runs in the machine's workspace: pwd prints that folder, which proves both
  // the working directory and that output comes back unchanged.
  OrderedJson terminal = {{"action", "terminal"}, {"command", "echo from-the-machine; pwd"}};
  auto ran = s.f->run(run_instabox_desktop(s.cloud(), "m1", terminal, 40));
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ((*ran)["output"], "from-the-machine\n" + (s.peer.home() / "machine" / "workspace").string() + "\n");
  EXPECT_EQ((*ran)["exitCode"], 0);
  OrderedJson bad = {{"action", "terminal"}, {"command", ""}};
  EXPECT_EQ(s.f->run(run_instabox_desktop(s.cloud(), "m1", bad, 40)).error().message,
            "Provide a command of at most 16000 characters.");

  // 524289 is 512 KiB plus one byte and needs two reads, the second for a single byte. An empty
  // picture needs none. With the three fixed commands that makes 5 and 3 commands.
  for (std::size_t size : {std::size_t{524289}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    s.peer.set_capture_bytes(size);
    const auto before = s.peer.commands().size();
    auto shot = s.f->run(instabox_capture(s.cloud(), "m1"));
    ASSERT_TRUE(shot.ok()) << shot.error().message;
    // Comparing the dumped text also fixes the order of the fields. The picture is rebuilt from
    // its pieces before encoding, since pieces encoded one by one could leave padding in the
    // middle.
    EXPECT_EQ(shot->dump(), OrderedJson({{"width", 1280}, {"height", 800}, {"png", base64_encode(std::string(size, 'p'))}}).dump());
    const auto commands = s.peer.commands();
    const std::size_t reads = size == 0 ? 0 : 2;
    EXPECT_EQ(commands.size() - before, 3 + reads);  // bridge, size, pieces, removal
    EXPECT_TRUE(commands.back().starts_with("rm -f '"));
    EXPECT_FALSE(std::filesystem::exists(s.peer.home() / "machine" / "shot.png"));
  }
  // The bridge itself refuses this size, so the capture fails before any piece is read. The
  // picture file must be removed on that path as well.
  s.peer.set_capture_bytes(9'000'000);
  auto large = s.f->run(instabox_capture(s.cloud(), "m1"));
  EXPECT_EQ(large.error().message, "The InstaBox machine refused the command: too large");
  EXPECT_FALSE(std::filesystem::exists(s.peer.home() / "machine" / "shot.png")) << "removed after a failure too";
}

TEST(InstaBoxWake, CreatesWhenAllowedAndReportsQuota) {
  Served s;
  // With false the call may not create a machine. It stops after the lookup, and the sentence
  // sends the user to the workspace.
  auto turn = s.f->run(ensure_instabox_machine(s.cloud(), kId, false));
  EXPECT_EQ(turn.error().message, "Create this bot's computer in the workspace first.");
  EXPECT_EQ(s.peer.lines(), (Lines{"GET /v1/machines/" + kName}));

  auto woken = s.f->run(ensure_instabox_machine(s.cloud(), kId, true));
  ASSERT_TRUE(woken.ok()) << woken.error().message;
  const auto requests = s.peer.requests();
  // Index 2 is the creation: 0 is the lookup of the refused call above and 1 the lookup of this
  // wake. The body is compared as text, so the order of its fields counts too; 1800 seconds is
  // half an hour.
  EXPECT_EQ(requests.at(2).target, "/v1/machines");
  EXPECT_EQ(requests.at(2).body,
            R"({"name":")" + kName +
                R"(","templateId":"agent-browser","autoSuspendAfterSeconds":1800,"metadata":{"com.drevamon.quonvelli.computer":")" +
                cloud_owner_label(kId) + R"("}})");
  // The wake remembers which machine has the bridge. The next wake relies on this entry to skip
  // even the digest check, so all 4 commands counted below belong to the capture.
  EXPECT_EQ(s.cloud().memory->instabox_bridge.get(kId), "m-1");

  // A second wake of the running machine skips the bridge install and captures once.
  const auto commands = s.peer.commands().size();
  ASSERT_TRUE(s.f->run(ensure_instabox_machine(s.cloud(), kId, true)).ok());
  EXPECT_EQ(s.peer.commands().size() - commands, 4u);  // bridge capture, size, one piece, removal

  Served q;
  // The creation is refused for quota and the usage request then answers 1 of 1. The sentence
  // takes its numbers from that second answer, as the refusal itself says only "full".
  q.peer.intercept([](const RawRequest& r) -> std::optional<RawReply> {
    if (r.method == "POST" && r.target == "/v1/machines")
      return RawReply::text(402, R"({"error":{"code":"quota_exceeded","message":"full"}})");
    if (r.target == "/v1/usage") return RawReply::text(200, R"({"machines":1,"limits":{"maxMachines":1}})");
    return std::nullopt;
  });
  auto refused = q.f->run(ensure_instabox_machine(q.cloud(), kId, true));
  EXPECT_EQ(refused.error().message,
            "Each bot needs its own InstaBox machine, and your account is using 1 of 1. Delete one on instabox.dev or "
            "upgrade your plan.");
}

TEST(InstaBoxComputers, StatusActionsAndThePauseOnTurnOff) {
  Served s;
  s.f->configure("instabox");
  auto status = s.f->run(s.f->computers().read_status(kId));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "missing");
  // The machine starts suspended and not ready, so the terminal action can answer only after it
  // has been woken. The caller does not ask for the wake; the log line is what tells of it.
  s.peer.put_machine(kName, machine("m1", "suspended", false));
  OrderedJson record = {{"action", "terminal"}, {"command", "echo awake"}};
  auto answer = s.f->run(s.f->computers().run_tool_action(kId, record));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ((*answer)["output"], "awake\n");
  const auto log = s.f->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "bot computer: waking the asleep computer of fixture-companion for its turn"),
            log.end());
  status = s.f->run(s.f->computers().read_status(kId));
  EXPECT_EQ((*status)["state"], "running");

  // Turning the computer off must also suspend the machine. Both ends are checked: the state kept
  // by the peer and the request that changed it.
  auto off = s.f->run(bot_computer_configure(s.f->computers(), "workspace", kId, false, "instabox"));
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_EQ(s.peer.machine(kName)->at("state"), "suspended");
  const auto lines = s.peer.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "POST /v1/machines/m1/suspend"), lines.end());
  // Already suspended: nothing more is sent.
  const auto sent = lines.size();
  ASSERT_TRUE(s.f->run(pause_cloud_computer(s.cloud(), "instabox", kId)).ok());
  // The state is looked up again on each pause, which costs one request. A second suspend would
  // make it two.
  EXPECT_EQ(s.peer.lines().size(), sent + 1);  // the lookup only
}

}  // namespace
}  // namespace qv::computers
