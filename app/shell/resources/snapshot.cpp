/*
 * Takes a snapshot of the program's process tree and turns it into JSON. The process list is read
 * without command lines and cut down to the program's own tree; command lines then come from the
 * table or, for new processes, from the system, and feed the classification. CPU shares come from
 * the difference to the baseline that the previous snapshot left. Each successful snapshot
 * replaces both tables, so the next one depends on it.
 */
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "app/core/clock.h"
#include "app/shell/resources/resources.h"
#include "app/core/mutex.h"

namespace qv::shell::resources {

namespace {

// A baseline counts from 200 ms of age up to, but not including, 10 s. Outside that range the
// snapshot has no CPU shares but still becomes the new baseline, so callers asking more often than
// every 200 ms get none.
constexpr auto kBaselineMaxAge = std::chrono::seconds(10);
constexpr auto kBaselineMinAge = std::chrono::milliseconds(200);

std::string strip_exe(std::string name) {
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// The program's own process and its descendants, breadth-first. A process whose recorded
// parent started after it (a reused pid) is not that parent's child.
std::vector<const platform::ProcessRecord*> walk_tree(const std::vector<platform::ProcessRecord>& records,
                                                      std::uint32_t own_pid) {
  // The maps and the result point into `records`, which must not be sorted, resized or freed while
  // the tree is in use.
  std::unordered_map<std::uint32_t, const platform::ProcessRecord*> by_pid;
  for (const auto& r : records) by_pid.emplace(r.pid, &r);
  std::unordered_map<std::uint32_t, std::vector<const platform::ProcessRecord*>> children;
  for (const auto& r : records) {
    // A process listed as its own parent would otherwise be queued again without end.
    if (r.parent == r.pid) continue;
    auto parent = by_pid.find(r.parent);
    if (parent == by_pid.end() || parent->second->start_ticks > r.start_ticks) continue;
    children[r.parent].push_back(&r);
  }
  std::vector<const platform::ProcessRecord*> out;
  auto own = by_pid.find(own_pid);
  if (own == by_pid.end()) return out;
  std::deque<const platform::ProcessRecord*> queue{own->second};
  while (!queue.empty()) {
    const auto* r = queue.front();
    queue.pop_front();
    out.push_back(r);
    if (auto it = children.find(r->pid); it != children.end())
      for (const auto* c : it->second) queue.push_back(c);
  }
  return out;
}

}  // namespace

Result<ResourceSnapshot> take_resource_snapshot(const SnapshotSource& source, SnapshotTables& tables) {
  const std::uint32_t own_pid = source.own_pid ? source.own_pid : static_cast<std::uint32_t>(::getpid());
  auto records = platform::list_processes(source.proc_root, platform::CommandLines::skip);
  if (!records) return std::move(records).error();
  // Records are sorted by pid so that siblings keep a stable order between snapshots.
  std::sort(records->begin(), records->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  const auto tree = walk_tree(*records, own_pid);
  const auto taken = source.time->steady();
  const auto host = platform::read_host_resources(source.proc_root);

  ResourceSnapshot snap;
  snap.cores = std::max<std::uint64_t>(source.cores.value_or(host.cores), 1);
  snap.host_total = host.total_bytes;
  snap.host_available = host.available_bytes;

  // Held until the function returns, so comparing with the old baseline and storing the new one
  // are a single step for other snapshots.
  qv::MutexLock baseline_lock(tables.baseline_mu_);
  std::optional<double> elapsed_ns;
  if (tables.baseline_) {
    // `taken` is read before the lock, so a snapshot that had to wait can meet a later baseline;
    // the interval is then 0, too short for shares.
    auto elapsed = taken > tables.baseline_->taken ? taken - tables.baseline_->taken : std::chrono::nanoseconds(0);
    if (elapsed < kBaselineMaxAge && std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) >= kBaselineMinAge)
      elapsed_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }

  std::vector<ClassifyInput> inputs;
  inputs.reserve(tree.size());
  {
    qv::MutexLock lines_lock(tables.lines_mu_);
    std::map<platform::ProcessIdentity, std::string> kept;
    for (const auto* r : tree) {
      // Moves the line out of the old table. The key includes the start time, so a reused pid does
      // not get the earlier process's line.
      auto node = tables.command_lines_.extract(r->identity());
      std::string line = node ? std::move(node.mapped()) : platform::read_command_line(source.proc_root, r->pid);
      inputs.push_back({r->pid, r->parent, r->name, line});
      kept.emplace(r->identity(), std::move(line));
    }
    tables.command_lines_ = std::move(kept);
  }
  const auto classes = classify_processes(inputs, own_pid);

  const std::uint64_t wall_ms = source.time->unix_ms();
  SnapshotTables::Baseline next{{}, taken};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto& r = *tree[i];
    ProcessUsage u;
    u.pid = r.pid;
    u.parent = r.parent;
    u.name = strip_exe(r.name);
    u.kind = classes[i].kind;
    u.role = classes[i].role;
    u.private_bytes = r.private_bytes;
    u.working_set = r.resident_bytes;
    const auto started = static_cast<std::uint64_t>(std::max<std::int64_t>(r.start_unix_ms, 0));
    u.age_ms = wall_ms > started ? wall_ms - started : 0;
    if (elapsed_ns && !tables.baseline_->cpu_time_ns.empty()) {
      auto before = tables.baseline_->cpu_time_ns.find(r.identity());
      if (before != tables.baseline_->cpu_time_ns.end()) {
        // With 4 cores and 1 s between snapshots, 2 s of CPU time give 2 / 1 / 4 * 100 = 50
        // percent. A process missing from the baseline keeps `cpu` unset, not 0.
        double delta = r.cpu_time_ns > before->second ? static_cast<double>(r.cpu_time_ns - before->second) : 0.0;
        u.cpu = static_cast<float>(std::min(delta / *elapsed_ns / static_cast<double>(snap.cores) * 100.0, 100.0));
      }
    }
    next.cpu_time_ns.emplace(r.identity(), r.cpu_time_ns);
    snap.processes.push_back(std::move(u));
  }
  tables.baseline_ = std::move(next);
  return snap;
}

OrderedJson resource_snapshot_json(const ResourceSnapshot& snapshot) {
  OrderedJson processes = OrderedJson::array();
  for (const auto& p : snapshot.processes) {
    OrderedJson j = {{"pid", p.pid},          {"parent", p.parent},          {"name", p.name},
              {"kind", p.kind},        {"role", p.role}};
    if (p.cpu) j["cpu"] = *p.cpu;
    j["privateBytes"] = p.private_bytes;
    j["workingSet"] = p.working_set;
    j["ageMs"] = p.age_ms;
    processes.push_back(std::move(j));
  }
  return OrderedJson{{"cores", snapshot.cores},
              {"hostTotal", snapshot.host_total},
              {"hostAvailable", snapshot.host_available},
              {"processes", std::move(processes)}};
}

}  // namespace qv::shell::resources
