#pragma once
// The saved MCP connections as the program last read them: the history view names the
// calls of their tools after them without reading connectors.db on the thread that asks.
// Each turn that gathers its connectors replaces the list; the read at start fills it only
// when no turn came first.
//
// Thread safety: one list behind its own lock, held for one swap or one copy of the pointer.

#include <memory>
#include <utility>
#include <vector>

#include "app/core/mutex.h"
#include "app/extension/connectors.h"

namespace qv::chat {

class SavedMcpConnections {
 public:
  using List = std::vector<extension::McpConnectionNames>;

  void replace(List connections) EXCLUDES(mutex_) {
    auto next = std::make_shared<const List>(std::move(connections));
    MutexLock lock(mutex_);
    list_ = std::move(next);
    read_ = true;
  }
  // The list read at start, kept only when nothing replaced the empty one before it.
  void start_with(List connections) EXCLUDES(mutex_) {
    auto next = std::make_shared<const List>(std::move(connections));
    MutexLock lock(mutex_);
    if (read_) return;
    list_ = std::move(next);
    read_ = true;
  }
  // Never null.
  std::shared_ptr<const List> snapshot() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return list_;
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const List> list_ GUARDED_BY(mutex_) = std::make_shared<const List>();
  bool read_ GUARDED_BY(mutex_) = false;
};

}  // namespace qv::chat
