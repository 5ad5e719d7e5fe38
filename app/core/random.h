#pragma once
// Random bytes and ids from the operating system's generator.

#include <cstddef>
#include <string>

namespace qv {

// `n` bytes from getrandom(2). Aborts only if the kernel has no generator at all.
std::string random_bytes(std::size_t n);

// Lower-case hex of `n_bytes` random bytes (8 → 16 characters, 16 → 32, 32 → 64).
std::string random_hex(std::size_t n_bytes);

// A random (version 4) UUID in its lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

// Lower-case hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// True when both texts are equal, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qv
