// The allocator's pools: capped, threads that allocate at once share them instead of each
// getting a pool of its own. The code pages: let go, and mapped back when run again, while
// written data stays.
#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

// How many of ten blocks, each a little larger than the one freed before it, the allocator
// mapped on their own instead of serving them from a pool.
// Through a volatile pointer: the compiler may leave out a block nothing reads.
void* volatile held_block = nullptr;

int growing_blocks_mapped_alone() {
  int mapped = 0;
  for (std::size_t size = 200 * 1024; size < 300 * 1024; size += 10 * 1024) {
    held_block = std::malloc(size);
    std::memset(held_block, 'x', size);
    if (mallinfo2().hblks > 0) ++mapped;
    std::free(held_block);
  }
  return mapped;
}

TEST(AllocatorPools, GrowingBlocksComeFromThePoolsUpToTheSizeGivenAndAreMappedAloneBeyondIt) {
  if (!test::kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator has no glibc pools";
  EXPECT_EXIT(
      {
        serve_blocks_from_pools(4u * 1024 * 1024);
        const int mapped = growing_blocks_mapped_alone();
        held_block = std::malloc(8u * 1024 * 1024);
        const bool large_alone = mallinfo2().hblks == 1;
        std::free(held_block);
        std::exit(mapped == 0 && large_alone ? 0 : 10 + mapped);
      },
      ::testing::ExitedWithCode(0), "");
  // By default each one past the size last freed is mapped anew.
  EXPECT_EXIT(std::exit(growing_blocks_mapped_alone() == 10 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The mapping of this process that holds `address`: its first and last address and its
// resident kB.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  long resident_kb = -1;
};

Mapping mapping_of(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  Mapping found;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
      if (inside) found = {start, end, -1};
      continue;
    }
    if (inside && line.rfind("Rss:", 0) == 0) return {found.start, found.end, std::stol(line.substr(4))};
  }
  return found;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const = 0;
};
struct Square final : Shape {
  int corners() const override { return 4; }
};

int written_counter = 41;
// Pointers the loader fills in at start: a table in memory made read-only after that.
const char* const kRelocatedNames[] = {"first", "second"};

TEST(CodePages, ReleasedCodeIsMappedBackWhenRunAndWrittenDataStays) {
  const Mapping code = mapping_of(reinterpret_cast<const void*>(&mapping_of));
  ASSERT_GT(code.end, code.start);
  // Every page of this program's code resident first.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned sum = 0;
  for (std::uintptr_t p = code.start; p < code.end; p += page) sum += *reinterpret_cast<const volatile unsigned char*>(p);
  const long before = mapping_of(reinterpret_cast<const void*>(&mapping_of)).resident_kb;
  ++written_counter;
  std::unique_ptr<Shape> shape = std::make_unique<Square>();

  release_code_pages();

  const long after = mapping_of(reinterpret_cast<const void*>(&mapping_of)).resident_kb;
  EXPECT_LT(after, before / 2) << "resident kB of the code before " << before << ", after " << after << " (" << sum
                               << ")";
  EXPECT_EQ(written_counter, 42);
  EXPECT_STREQ(kRelocatedNames[1], "second");
  EXPECT_EQ(shape->corners(), 4);
}

}  // namespace
}  // namespace qv::platform
