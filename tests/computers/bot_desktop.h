#pragma once
// The pieces an end-to-end test needs for a companion's computer on this host: the docker
// record of its running isolated container, and the desktop processes the bridge looks for.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/computers/containers.h"
#include "app/core/json.h"
#include "tests/computers/fake_engine.h"

namespace qv::computers::test {

// The docker record of a running isolated container of `companion`.
inline Json running_record(const std::string& companion) {
  Json records = fixture("docker_inspect.json");
  Json& r = records[0];
  const std::string net = bot_network_name(companion);
  r["Name"] = "/" + bot_container_name(companion);
  r["Config"]["Labels"][std::string(kOwnerLabel)] = companion;
  r["HostConfig"]["NetworkMode"] = net;
  r["NetworkSettings"]["Networks"] = {{net, Json::object()}};
  r["Mounts"][0]["Name"] = bot_volume_name(companion);
  return records;
}

// Two processes of the names the bridge's desktop check looks for.
struct DesktopProcesses {
  explicit DesktopProcesses(const std::filesystem::path& dir) {
    for (const char* name : {"xfce4-panel", "xfdesktop"}) {
      const auto program = dir / name;
      std::filesystem::copy_file("/bin/sleep", program);
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
      const pid_t pid = fork();
      if (pid == 0) {
        execl(program.c_str(), name, "600", nullptr);
        _exit(127);
      }
      pids.push_back(pid);
    }
  }
  ~DesktopProcesses() {
    for (pid_t p : pids) kill(p, SIGKILL);
  }
  std::vector<pid_t> pids;
};

}  // namespace qv::computers::test
