// The allocator's pools: capped, threads that allocate at once share them instead of each
// getting a pool of its own.
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/memory.h"
#include "tests/support/sanitizers.h"

namespace qv::platform {
namespace {

// The allocator's pools in use, as its own report counts them.
int allocator_pools() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int pools = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++pools;
  return pools;
}

// Eight threads that each hold an allocation until all have made theirs; returns the pools
// (a pool outlives the thread that made it).
int pools_after_eight_threads() {
  std::barrier all(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&all] {
      std::vector<char> held(4096, 'x');
      all.arrive_and_wait();
    });
  for (auto& t : threads) t.join();
  return allocator_pools();
}

TEST(AllocatorArenas, ThreadsShareTheCappedPoolsAndWithoutTheCapEachGetsItsOwn) {
  if (!test::kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator has no glibc pools";
  // Each in a fresh child: pools, once made, stay for the process.
  EXPECT_EXIT(
      {
        limit_allocator_arenas(2);
        const int pools = pools_after_eight_threads();
        std::exit(pools >= 1 && pools <= 2 ? 0 : 10 + pools);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const int pools = pools_after_eight_threads();
        std::exit(pools > 2 ? 0 : 10 + pools);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::platform
