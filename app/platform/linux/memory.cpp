#include "app/platform/memory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qv::platform {

void return_free_memory() { ::malloc_trim(0); }

void limit_allocator_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void serve_blocks_from_pools(std::size_t bytes) {
  const auto size = static_cast<int>(bytes);
  ::mallopt(M_MMAP_THRESHOLD, size);
  ::mallopt(M_TRIM_THRESHOLD, 2 * size);
}

namespace {

// Whether the object's code was patched in place when it was loaded (text relocations): then
// its code pages are private copies, and dropping them would lose the patches.
bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); dyn->d_tag != DT_NULL; ++dyn)
      if (dyn->d_tag == DT_TEXTREL || (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0)) return true;
  }
  return false;
}

struct Listing {
  std::uintptr_t page;
  // Released during the walk, under the loader's lock, so no library can be unloaded (and its
  // addresses reused) between the listing and the release; else only listed.
  bool release_now;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
};

int list_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& listing = *static_cast<Listing*>(data);
  const std::uintptr_t page = listing.page;
  // The program itself has no name; the kernel's vDSO has one that is no path.
  const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  if (!program && info->dlpi_name[0] != '/') return 0;
  if (has_text_relocations(*info)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // A segment loaded writable holds what the loader or the program wrote (relocated tables
    // made read-only afterwards among them): those pages are the only copy.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only: a page it shares with a neighbour stays.
    const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
    if (end <= start) continue;
    if (listing.release_now)
      ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    else
      listing.ranges.emplace_back(start, end - start);
  }
  return 0;
}

}  // namespace

CodePages CodePages::listed() {
  Listing listing{static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), false, {}};
  ::dl_iterate_phdr(&list_object, &listing);
  CodePages out;
  for (const auto& [start, length] : listing.ranges) out.ranges_.push_back({start, length});
  return out;
}

void CodePages::release() const {
  for (const Range& r : ranges_) ::madvise(reinterpret_cast<void*>(r.start), r.length, MADV_DONTNEED);
}

void release_code_pages() {
  Listing listing{static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), true, {}};
  ::dl_iterate_phdr(&list_object, &listing);
}

}  // namespace qv::platform
