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

}  // namespace qv::test
