#pragma once
// JSON values that many holders share and none changes, such as a tool definition offered in
// every turn: copying one costs a reference count, never a walk of the tree. To change one,
// copy the value out, edit the copy and share that; the value the others hold stays as it was.
//
// Thread safety: a shared value is never written after it is made, so any thread may read
// it; a `SharedJson` or a `SharedJsonList` object itself is as safe as a `std::shared_ptr`.

#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/json.h"

namespace qv {

class SharedJson {
 public:
  SharedJson();  // null
  // Shares `value` from here on. Implicit, so that a value built where it is handed over
  // (a definition made for this turn) is wrapped there, once.
  SharedJson(OrderedJson value);

  const OrderedJson& operator*() const { return *value_; }
  const OrderedJson* operator->() const { return value_.get(); }

  // Whether both hold the very same value, not merely an equal one.
  bool same(const SharedJson& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<const OrderedJson> value_;  // never null
};

// A list of shared values, read like a JSON array of them: copying the list copies references.
class SharedJsonList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = OrderedJson;
    using difference_type = std::ptrdiff_t;
    using pointer = const OrderedJson*;
    using reference = const OrderedJson&;

    const_iterator() = default;
    explicit const_iterator(std::vector<SharedJson>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return &**at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto was = *this; ++at_; return was; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { auto was = *this; --at_; return was; }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;
    // The shared value the iterator stands on.
    const SharedJson& shared() const { return *at_; }

   private:
    std::vector<SharedJson>::const_iterator at_;
  };
  using iterator = const_iterator;

  SharedJsonList() = default;
  explicit SharedJsonList(std::vector<SharedJson> items) : items_(std::move(items)) {}
  // Each element of `array` shared on its own; a value that is not an array gives an empty list.
  static SharedJsonList of_array(OrderedJson array);

  // A shared value joins as it is; a braced value such as {{"name", "x"}} is a new one.
  template <class Shared>
    requires std::same_as<std::remove_cvref_t<Shared>, SharedJson>
  void push_back(Shared&& item) {
    items_.push_back(std::forward<Shared>(item));
  }
  void push_back(OrderedJson item) { items_.emplace_back(std::move(item)); }
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const OrderedJson& operator[](std::size_t i) const { return *items_[i]; }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const std::vector<SharedJson>& shared() const { return items_; }

  // The very same shared values in the same order: equal without reading them.
  bool same(const SharedJsonList& other) const;
  // A JSON array of copies of the values, for what must hold or change a tree of its own.
  OrderedJson to_json() const;

 private:
  std::vector<SharedJson> items_;
};

}  // namespace qv
