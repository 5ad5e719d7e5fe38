/*
 * Checks, encodes and compares 384-component embedding vectors, singly or in batches. Floats are
 * written out as little-endian bytes, and a stored blob is decoded and tested for length before
 * its dot product with a query counts. CosineBatch does this for sixteen blobs together: add fills
 * one lane and flushes a full block, and finish flushes the rest and hands over the results.
 */
#include "app/shared_memory/vectors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

// The checks below rest on NaN and infinity being seen; fast math would fold them away.
#if defined(__FAST_MATH__) || defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "the vector checks need IEEE semantics: build without -ffast-math"
#endif

namespace qv::shared_memory {

static_assert(std::numeric_limits<float>::is_iec559, "vectors are IEEE-754 32-bit floats");

bool usable_vector(std::span<const float> v, VectorCheck check) {
  if (v.size() != kVectorDimensions) return false;
  float sum = 0.0f;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    // Finite components can still overflow the sum to infinity, which then fails each tolerance
    // below.
    sum += x * x;
  }
  switch (check) {
    case VectorCheck::page_answer:
      return sum >= 0.9f && sum <= 1.1f;
    case VectorCheck::shared_memory:
      return std::fabs(sum - 1.0f) < 0.03f;
    case VectorCheck::excerpt:
      return sum >= 0.98f && sum <= 1.02f;
  }
  return false;
}

bool embedding_vectors_valid(const std::vector<Vector>& vectors) {
  for (const auto& v : vectors)
    if (!usable_vector(v, VectorCheck::page_answer)) return false;
  return true;
}

bool is_valid_embedding(std::span<const float> v) { return usable_vector(v, VectorCheck::shared_memory); }

std::vector<std::uint8_t> vector_blob(std::span<const float> v) {
  std::vector<std::uint8_t> out;
  out.reserve(v.size() * 4);
  for (float x : v) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    // Shifting puts the lowest byte first on any machine: 1.0f has the bits 0x3F800000 and is
    // written as 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

std::optional<Vector> vector_from_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() != kVectorBytes) return std::nullopt;
  Vector out(kVectorDimensions);
  for (std::size_t i = 0; i < kVectorDimensions; ++i) {
    std::uint32_t bits = 0;
    // Takes the highest byte first, so 00 00 80 3F grows from 0x3F through 0x3F80 and 0x3F8000 to
    // 0x3F800000.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | blob[i * 4 + static_cast<std::size_t>(b)];
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

float vector_dot(std::span<const float> a, std::span<const float> b) {
  float dot = 0.0f;
  // Neither length is checked here, so both spans must hold at least 384 values.
  for (std::size_t i = 0; i < kVectorDimensions; ++i) dot += a[i] * b[i];
  return dot;
}

bool usable_blob_vector(std::span<const std::uint8_t> blob, std::span<float, kVectorDimensions> out) {
  if (blob.size() != kVectorBytes) return false;
  for (std::size_t i = 0; i < kVectorDimensions; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | blob[i * 4 + static_cast<std::size_t>(b)];
    out[i] = std::bit_cast<float>(bits);
  }
  return is_valid_embedding(out);
}

std::optional<float> vector_cosine(std::span<const float> query, std::span<const std::uint8_t> blob) {
  if (query.size() != kVectorDimensions) return std::nullopt;
  std::array<float, kVectorDimensions> stored;
  if (!usable_blob_vector(blob, stored)) return std::nullopt;
  // The sum is not divided by the lengths and the query's length is not tested, so this is a
  // cosine only as far as both are close to 1.
  return vector_dot(query, stored);
}

CosineBatch::CosineBatch(std::span<const float> query) : block_(kVectorDimensions * kLanes, 0.0f) {
  std::copy_n(query.begin(), std::min(query.size(), kVectorDimensions), query_.begin());
}

void CosineBatch::add(std::span<const std::uint8_t> blob) {
  const std::size_t lane = lanes_++;
  sized_[lane] = blob.size() == kVectorBytes;
  // Blobs are little-endian: on such a machine their bytes are the floats as they stand.
  std::array<std::uint32_t, kVectorDimensions> bits{};
  // A blob of the wrong size leaves the bits zero; its lane is still filled, and sized_ makes
  // flush answer none for it.
  if (sized_[lane]) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bits.data(), blob.data(), kVectorBytes);
    } else {
      for (std::size_t i = 0; i < kVectorDimensions; ++i)
        for (int b = 3; b >= 0; --b) bits[i] = (bits[i] << 8) | blob[i * 4 + static_cast<std::size_t>(b)];
    }
  }
  // With sixteen lanes, component 2 of lane 5 lands at 2 * 16 + 5 = 37.
  for (std::size_t i = 0; i < kVectorDimensions; ++i) block_[i * kLanes + lane] = std::bit_cast<float>(bits[i]);
  if (lanes_ == kLanes) flush();
}

void CosineBatch::flush() {
  if (lanes_ == 0) return;
  std::array<float, kLanes> squares{}, dots{};
  for (std::size_t i = 0; i < kVectorDimensions; ++i) {
    const float* row = &block_[i * kLanes];
    const float q = query_[i];
    // Runs over all sixteen lanes even in a partial batch; the loop that writes results stops at
    // lanes_, so values left from an earlier batch are not reported.
    for (std::size_t l = 0; l < kLanes; ++l) {
      squares[l] += row[l] * row[l];
      dots[l] += q * row[l];
    }
  }
  // A component that is not finite leaves its sum of squares infinite or NaN, which fails
  // the length test as the finiteness check would.
  for (std::size_t l = 0; l < lanes_; ++l) {
    if (sized_[l] && std::fabs(squares[l] - 1.0f) < 0.03f) out_.emplace_back(dots[l]);
    else out_.emplace_back(std::nullopt);
  }
  lanes_ = 0;
}

std::vector<std::optional<float>> CosineBatch::finish() {
  // A last batch of fewer than sixteen may still be waiting: of 20 blobs, add has flushed 16 and
  // this flushes 4.
  flush();
  return std::move(out_);
}

}  // namespace qv::shared_memory
