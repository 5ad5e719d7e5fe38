#pragma once
// Embedding vectors: 384 IEEE-754 32-bit floats, stored as a 1,536-byte BLOB of the
// components in index order, each little-endian. Pure; safe from any thread.

#include <array>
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

// `vector_cosine` of one query with many stored blobs, sixteen at a time. Each lane sums
// its own vector's squares and products in index order, as the one-at-a-time sums do, so
// every value is bit for bit the one `vector_cosine` gives; only the lanes run side by side.
class CosineBatch {
 public:
  static constexpr std::size_t kLanes = 16;

  // The query must have 384 values.
  explicit CosineBatch(std::span<const float> query);
  // Queues the blob (copied; it need not outlive the call).
  void add(std::span<const std::uint8_t> blob);
  // The values in the order the blobs were added: none where `vector_cosine` gives none.
  std::vector<std::optional<float>> finish();

 private:
  void flush();

  std::array<float, kVectorDimensions> query_{};
  // Component i of lane l at [i * kLanes + l]: each step of the sums reads one row of lanes.
  std::vector<float> block_;
  std::array<bool, kLanes> sized_{};
  std::size_t lanes_ = 0;
  std::vector<std::optional<float>> out_;
};

}  // namespace qv::shared_memory
