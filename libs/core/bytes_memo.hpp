#pragma once
// A bounded memo of values keyed by exact byte strings: for results that depend on a
// peer's bytes alone and cost a signature check to compute (its certificate, its signed
// peer record), which a peer sends again on every connection.
//
// Contracts: Find returns a copy of the value stored under exactly `key`, or nothing.
// Add stores a value; when Capacity values are stored, the oldest goes. Safe from any
// thread. Callers store only results that passed every check (a failure is never kept),
// so a hit gives the answer a full check would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace core {

template <class V, std::size_t Capacity>
class BytesMemo {
 public:
  std::optional<V> Find(std::span<const std::uint8_t> key) const {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return std::ranges::equal(e.key, key); });
    if (it == entries_.end()) return std::nullopt;
    return it->value;
  }

  void Add(std::span<const std::uint8_t> key, V value) {
    Entry e{{key.begin(), key.end()}, std::move(value)};
    std::lock_guard lock(mu_);
    if (entries_.size() == Capacity) entries_.pop_front();
    entries_.push_back(std::move(e));
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> key;
    V value;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace core
