// The isolation check over inspection records: Docker's form and Podman's real record (taken
// from Debian's podman 4.3.1 creating a container with the program's own arguments) pass,
// and each setting broken on its own fails with the check's sentence.
#include <gtest/gtest.h>

#include <functional>

#include "app/computers/containers.h"
#include "tests/computers/fake_engine.h"

namespace qv::computers {
namespace {

// The fixture records belong to this id. Label, volume and network names are tied to the
// companion, so the same records would fail for another one.
constexpr std::string_view kCompanion = "fixture-companion";
const std::string kMismatch(kIsolationMismatch);

// Inspection prints a list, and the record is its first entry. Each call reads the file again, so
// a caller may change its copy freely.
Json record_of(const std::string& engine) { return test::fixture(engine + "_inspect.json").at(0); }

TEST(IsolationCheck, TheRecordsOfBothEnginesPass) {
  for (std::string engine : {"docker", "podman"}) {
    SCOPED_TRACE(engine);
    auto checked = check_bot_isolation(record_of(engine), kCompanion, engine);
    EXPECT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_TRUE(desktop_version_is_current(record_of(engine)));
  }
}

// One damaged setting. The change edits a fresh record in place; a row names its engines only when
// the setting differs between them, and its sentence only when it is not the common mismatch.
struct Broken {
  std::string name;
  std::function<void(Json&)> change;
  std::vector<std::string> engines = {"docker", "podman"};
  std::string sentence = kMismatch;
};

TEST(IsolationCheck, EachBrokenSettingFailsWithItsSentence) {
  const std::string other_volume = bot_volume_name("someone-else");
  const std::string other_net = bot_network_name("someone-else");
  // Each row damages one setting of a record that otherwise passes, so a check that is dropped
  // makes its own row fail. The limits are tested just past the edge: 4294967297 is 4 GiB plus one
  // byte. A memory limit of 0 and a process limit of -1 stand for no limit and must not pass as
  // small numbers.
  const std::vector<Broken> cases = {
      {"PidMode host", [](Json& r) { r["HostConfig"]["PidMode"] = "host"; }},
      {"IpcMode host", [](Json& r) { r["HostConfig"]["IpcMode"] = "host"; }},
      {"IpcMode shareable on docker", [](Json& r) { r["HostConfig"]["IpcMode"] = "shareable"; }, {"docker"}},
      {"cgroup namespace of the host", [](Json& r) {
         // The setting is written under both names, so that one row serves the records of both
         // engines.
         r["HostConfig"]["CgroupnsMode"] = "host";
         r["HostConfig"]["CgroupMode"] = "host";
       }},
      {"extra capabilities", [](Json& r) { r["HostConfig"]["CapAdd"] = {"CAP_SYS_ADMIN"}; }},
      {"a capability kept by podman", [](Json& r) {
         // Podman's record lists the dropped capabilities by name, so leaving one out means it was
         // kept. The fixture must contain CAP_CHOWN, since erasing at the end position is not
         // allowed.
         auto& drop = r["HostConfig"]["CapDrop"];
         drop.erase(std::find(drop.begin(), drop.end(), "CAP_CHOWN"));
       }, {"podman"}},
      {"capabilities still in effect", [](Json& r) { r["EffectiveCaps"] = {"CAP_KILL"}; }, {"podman"}},
      {"CapDrop longer than ALL", [](Json& r) { r["HostConfig"]["CapDrop"] = {"ALLX"}; }, {"docker"}},
      {"no-new-privileges:false", [](Json& r) { r["HostConfig"]["SecurityOpt"] = {"no-new-privileges:false"}; }},
      {"only other security options", [](Json& r) { r["HostConfig"]["SecurityOpt"] = {"seccomp=unconfined"}; }},
      {"another owner label", [](Json& r) { r["Config"]["Labels"][std::string(kOwnerLabel)] = "someone-else"; }},
      {"an unknown desktop version", [](Json& r) { r["Config"]["Labels"][std::string(kVersionLabel)] = "4"; }},
      {"another owner's volume", [&](Json& r) { r["Mounts"][0]["Name"] = other_volume; }},
      {"a second mount", [](Json& r) {
         r["Mounts"].push_back({{"Type", "bind"}, {"Source", "/home"}, {"Destination", "/mnt"}, {"RW", true}});
       }},
      {"another owner's network", [&](Json& r) {
         // Mode and network list change together, so the record agrees with itself and only the
         // owner of the network is wrong.
         r["HostConfig"]["NetworkMode"] = other_net;
         r["NetworkSettings"]["Networks"] = {{other_net, Json::object()}};
       }},
      {"also on the shared bridge", [](Json& r) { r["NetworkSettings"]["Networks"]["bridge"] = Json::object(); }},
      {"a published port", [](Json& r) {
         r["HostConfig"]["PortBindings"] = {{"5901/tcp", {{{"HostIp", ""}, {"HostPort", "5901"}}}}};
       }},
      {"privileged", [](Json& r) { r["HostConfig"]["Privileged"] = true; }},
      {"root user", [](Json& r) { r["Config"]["User"] = "root"; }},
      {"a device", [](Json& r) { r["HostConfig"]["Devices"] = {{{"PathOnHost", "/dev/kvm"}}}; }},
      {"memory over 4 GiB", [](Json& r) { r["HostConfig"]["Memory"] = 4294967297LL; }},
      {"no memory limit", [](Json& r) { r["HostConfig"]["Memory"] = 0; }},
      {"513 processes", [](Json& r) { r["HostConfig"]["PidsLimit"] = 513; }},
      {"no process limit", [](Json& r) { r["HostConfig"]["PidsLimit"] = -1; }},
      {"mounts null", [](Json& r) { r["Mounts"] = nullptr; }, {"docker", "podman"},
       "The computer has no private storage."},
  };
  for (const auto& c : cases)
    for (const auto& engine : c.engines) {
      SCOPED_TRACE(c.name + " on " + engine);
      // Read anew for every run, so that damage from one row cannot make the next one fail.
      Json r = record_of(engine);
      c.change(r);
      auto checked = check_bot_isolation(r, kCompanion, engine);
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.sentence);
    }
}

TEST(IsolationCheck, TheEdgesOfTheLimitsAndOptionsPass) {
  // Values close to the refused ones that must still pass. The word "all" may be in lower case,
  // though "ALLX" fails, and no-new-privileges may follow other options. The mode "bridge" is
  // accepted while the list of networks holds only the bot's own; adding the shared bridge to that
  // list fails above.
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"all in lower case", [](Json& r) { r["HostConfig"]["CapDrop"] = {"all"}; }},
      {"no-new-privileges:true", [](Json& r) { r["HostConfig"]["SecurityOpt"] = {"label=disable", "no-new-privileges:true"}; }},
      {"bridge mode on its own network only", [](Json& r) { r["HostConfig"]["NetworkMode"] = "bridge"; }},
      {"memory of 1 byte", [](Json& r) { r["HostConfig"]["Memory"] = 1; }},
      {"one process", [](Json& r) { r["HostConfig"]["PidsLimit"] = 1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Json r = record_of("docker");
    change(r);
    auto checked = check_bot_isolation(r, kCompanion, "docker");
    EXPECT_TRUE(checked.ok()) << checked.error().message;
  }
}

TEST(IsolationCheck, AnOlderDesktopVersionMustUseTheSharedBridge) {
  Json r = record_of("docker");
  // Only the label changes at first, so the refusal comes from the old version meeting the newer
  // network mode. Setting the mode to "bridge" is then enough to pass.
  r["Config"]["Labels"][std::string(kVersionLabel)] = "2";
  EXPECT_FALSE(check_bot_isolation(r, kCompanion, "docker").ok()) << "a version-2 container on the bot's own network";
  r["HostConfig"]["NetworkMode"] = "bridge";
  EXPECT_TRUE(check_bot_isolation(r, kCompanion, "docker").ok());
  // Passing the isolation check does not make a container current; the two questions have separate
  // answers.
  EXPECT_FALSE(desktop_version_is_current(r));
}

TEST(ContainerNames, AreTheDigestOfTheIdAndDifferPerCompanion) {
  // The full name is pinned because a changed derivation would give an existing companion a new
  // name, and its container would no longer be found.
  EXPECT_EQ(bot_container_name("fixture-companion"),
            "quonvelli-computer-f278e54067a18afe6b6d8f5f50713d8892cbb7faac9fecb0c8f8b180582ac19c");
  // 19 characters of prefix and 64 hex digits make 83, however short the id is.
  EXPECT_EQ(bot_container_name("a").size(), 83u);
  EXPECT_NE(bot_container_name("a"), bot_container_name("b"));
  EXPECT_EQ(bot_network_name("a"), bot_container_name("a") + "-net");
  EXPECT_EQ(bot_volume_name("a"), bot_container_name("a") + "-home");
}

TEST(ContainerInspection, ReadsGoneContainersAndBadMetadata) {
  struct Case {
    std::string name;
    Result<std::string> output;
    std::string outcome;  // "none", "record" or the failure sentence
  };
  // A container that is gone counts as a successful read without a value, whatever the letter case
  // of "no such". Other failures keep their sentence, so a stopped daemon is not taken for a
  // missing container. White space around the JSON is allowed, but an empty list is an error of
  // its own.
  const std::vector<Case> cases = {
      {"podman's real answer", fail("podman: Error: inspecting object: no such container quonvelli-computer-f2"), "none"},
      {"docker's answer", fail("docker: Error: No such container: quonvelli-computer-f2"), "none"},
      {"no such object", fail("docker: Error: No such object: x"), "none"},
      {"another failure", fail("docker: Cannot connect to the Docker daemon"), "docker: Cannot connect to the Docker daemon"},
      {"not JSON", std::string("Traceback"), "The runtime returned invalid container metadata."},
      {"an empty list", std::string(" [] \n"), "The runtime returned no container metadata."},
      {"a record", test::fixture_text("podman_inspect.json"), "record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_container_inspection(c.output);
    if (c.outcome == "none") {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_FALSE(read->has_value());
    } else if (c.outcome == "record") {
      ASSERT_TRUE(read.ok() && read->has_value());
      // Reads one known field to show that the record was taken out of its list.
      EXPECT_EQ((**read)["Config"]["User"], "cua");
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.outcome);
    }
  }
}

}  // namespace
}  // namespace qv::computers
