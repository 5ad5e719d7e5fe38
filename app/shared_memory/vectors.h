#pragma once
// Embedding vectors: 384 IEEE-754 32-bit floats, stored as a 1,536-byte BLOB of the
// components in index order, each little-endian. Pure; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::shared_memory {

inline constexpr std::size_t kVectorDimensions = 384;
inline constexpr std::size_t kVectorBytes = kVectorDimensions * 4;

using Vector = std::vector<float>;

// The tolerance a place accepts for a vector's squared length.
enum class VectorCheck {
  page_answer,      // 0.9 to 1.1, both ends included
  shared_memory,    // strictly within 0.03 of 1
  excerpt,          // 0.98 to 1.02, both ends included
};

// 384 finite components whose squares, added in 32-bit floats in index order, lie within
// the place's tolerance.
bool usable_vector(std::span<const float> v, VectorCheck check);
// Every vector of the list usable as a page answer; stops at the first that is not.
bool embedding_vectors_valid(const std::vector<Vector>& vectors);
// A vector fit for `shared_vectors`.
bool is_valid_embedding(std::span<const float> v);

std::vector<std::uint8_t> vector_blob(std::span<const float> v);
// The floats of a blob; none unless it is exactly 1,536 bytes.
std::optional<Vector> vector_from_blob(std::span<const std::uint8_t> blob);

// The dot product of two 384-value vectors, summed in index order in 32-bit floats: every
// similarity of the store is this sum, so all of them round alike.
float vector_dot(std::span<const float> a, std::span<const float> b);
// The floats of a blob into `out` when it is a usable shared-memory vector (no allocation).
bool usable_blob_vector(std::span<const std::uint8_t> blob, std::span<float, kVectorDimensions> out);

// The dot product of a 384-value query and a stored blob that is a usable shared-memory
// vector; none otherwise.
std::optional<float> vector_cosine(std::span<const float> query, std::span<const std::uint8_t> blob);

}  // namespace qv::shared_memory
