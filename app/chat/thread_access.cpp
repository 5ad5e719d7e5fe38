#include "app/chat/thread_access.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace qv::chat {

namespace {

constexpr std::uint64_t kParentLinkAgeMs = 6ull * 60 * 60 * 1000;
constexpr std::size_t kMaxParentLinks = 512;
constexpr std::size_t kMaxLineage = 9;

struct WaitingRegistry {
  std::mutex mu;
  std::map<std::string, std::vector<WaitingText>, std::less<>> items;
};
WaitingRegistry& waiting() {
  static WaitingRegistry r;
  return r;
}

struct ParentLink {
  std::string parent;
  std::uint64_t at_ms = 0;
};
struct ParentRegistry {
  std::mutex mu;
  std::map<std::string, ParentLink, std::less<>> links;
};
ParentRegistry& parents() {
  static ParentRegistry r;
  return r;
}

struct OutsideRegistry {
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> marks;
};
OutsideRegistry& outside() {
  static OutsideRegistry r;
  return r;
}

}  // namespace

void put_waiting_thread_text(std::string_view key, WaitingText item) {
  auto& r = waiting();
  std::lock_guard lock(r.mu);
  r.items[std::string(key)].push_back(std::move(item));
}

std::optional<std::vector<WaitingText>> take_waiting_thread_text(std::string_view key) {
  auto& r = waiting();
  std::lock_guard lock(r.mu);
  auto it = r.items.find(key);
  if (it == r.items.end()) return std::nullopt;
  auto list = std::move(it->second);
  r.items.erase(it);
  return list;
}

bool thread_has_waiting_text(std::string_view key) {
  auto& r = waiting();
  std::lock_guard lock(r.mu);
  auto it = r.items.find(key);
  if (it == r.items.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const WaitingText& w) { return !w.text.empty(); });
}

void record_run_parent(std::string_view key, std::string_view parent, std::uint64_t now_ms) {
  auto& r = parents();
  std::lock_guard lock(r.mu);
  for (auto it = r.links.begin(); it != r.links.end();) {
    if (now_ms >= it->second.at_ms && now_ms - it->second.at_ms > kParentLinkAgeMs)
      it = r.links.erase(it);
    else
      ++it;
  }
  r.links[std::string(key)] = ParentLink{std::string(parent), now_ms};
  while (r.links.size() > kMaxParentLinks) {
    auto oldest = std::min_element(r.links.begin(), r.links.end(),
                                   [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
    r.links.erase(oldest);
  }
}

void mark_outside_content(std::string_view key, std::uint64_t now_ms) {
  if (key.empty()) return;
  auto& r = outside();
  std::lock_guard lock(r.mu);
  r.marks[std::string(key)] = now_ms;
}

std::vector<std::string> thread_lineage(std::string_view key) {
  std::vector<std::string> lineage{std::string(key)};
  auto& r = parents();
  std::lock_guard lock(r.mu);
  while (lineage.size() < kMaxLineage) {
    auto it = r.links.find(lineage.back());
    if (it == r.links.end()) break;
    if (std::find(lineage.begin(), lineage.end(), it->second.parent) != lineage.end()) break;
    lineage.push_back(it->second.parent);
  }
  return lineage;
}

bool outside_content_seen(std::string_view key) {
  if (key.empty()) return false;
  const auto lineage = thread_lineage(key);
  auto& r = outside();
  std::lock_guard lock(r.mu);
  return std::any_of(lineage.begin(), lineage.end(), [&](const std::string& k) { return r.marks.contains(k); });
}

}  // namespace qv::chat
