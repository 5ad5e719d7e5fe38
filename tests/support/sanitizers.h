#pragma once
// AddressSanitizer brings its own allocator: it keeps freed memory in a quarantine, pads
// every block and ignores glibc's tuning (pools, trimming, malloc_info), so tests of what
// the program holds or hands back measure nothing in that build.

namespace qv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kGlibcAllocator = false;
#else
inline constexpr bool kGlibcAllocator = true;
#endif

// Its shadow memory takes terabytes of address space, so a sanitized program cannot even start
// under a cap on its address space.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceCappable = false;
#else
inline constexpr bool kAddressSpaceCappable = true;
#endif

}  // namespace qv::test
