/*
 * Finds and kills a process's descendants through a snapshot of /proc. The snapshot maps each pid
 * to its parent and process group; membership starts from the root's group and spreads from parent
 * to child. The kill takes up to four snapshots, since processes can fork between a scan and its
 * signals.
 */
#include "app/platform/process_tree.h"

#include <signal.h>

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace qv::platform {

namespace {

struct Parents {
  pid_t parent = 0;
  pid_t group = 0;
};

// Fields 4 and 5 of /proc/{pid}/stat; the name in field 2 may hold spaces and parentheses,
// so the fields are counted from its last ")".
bool read_stat(const std::filesystem::path& file, Parents& out) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // For "42 (a) b) S 7 40" the text after the last ")" gives state S, parent 7 and group 40.
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = 0;
  long group = 0;
  if (!(rest >> state >> parent >> group)) return false;
  out.parent = static_cast<pid_t>(parent);
  out.group = static_cast<pid_t>(group);
  return true;
}

std::map<pid_t, Parents> read_table(const std::filesystem::path& proc_root) {
  std::map<pid_t, Parents> table;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    Parents p;
    if (read_stat(it->path() / "stat", p)) table[pid] = p;
  }
  return table;
}

}  // namespace

std::vector<pid_t> process_tree_members(pid_t root, bool leader_reaped, const std::filesystem::path& proc_root) {
  const auto table = read_table(proc_root);
  std::set<pid_t> found;
  for (const auto& [pid, p] : table)
    if (pid != root && p.group == root) found.insert(pid);
  // Children of anything found, until a round adds nothing.
  for (bool grew = true; grew;) {
    // The table runs in pid order, so one round can miss a child whose pid is below its parent's:
    // if 103 is found in round 1, its child 90 joins in round 2.
    grew = false;
    for (const auto& [pid, p] : table) {
      if (pid == root || found.contains(pid)) continue;
      // Once the leader is reaped its pid may name an unrelated process, so being a child of root
      // no longer counts.
      if ((!leader_reaped && p.parent == root) || found.contains(p.parent)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return {found.begin(), found.end()};
}

void kill_process_tree(pid_t root, bool leader_reaped) {
  // For root 1, kill(-root) would signal every process this user may signal; for 0 it would hit
  // the caller's own group.
  if (root <= 1) return;
  std::set<pid_t> killed;
  for (int round = 0; round < 4; ++round) {
    // Members are found before the kill: once a parent dies its children move to another parent.
    const auto members = process_tree_members(root, leader_reaped);
    if (!leader_reaped) {
      ::kill(-root, SIGKILL);
      ::kill(root, SIGKILL);
    } else if (!members.empty()) {
      ::kill(-root, SIGKILL);
    }
    bool fresh = false;
    for (pid_t pid : members) {
      // A killed process stays in /proc until it is reaped, so only a pid new to this call asks
      // for another round.
      if (killed.insert(pid).second) fresh = true;
      ::kill(pid, SIGKILL);
    }
    if (!fresh) break;
  }
}

}  // namespace qv::platform
