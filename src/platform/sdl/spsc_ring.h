// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <atomic>
#include <cstddef>

namespace tonvirke {

// A fixed ring between one producer and one consumer that never blocks, never allocates and
// takes no lock: how the main thread hands work to the audio thread and takes it back. Each
// side may be handed over to another thread while that thread holds a lock that excludes the
// first (the device lock, for the consumer of commands).
template <typename T, std::size_t N>
class SpscRing {
 public:
  // False when full.
  bool Push(const T& item) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == N) return false;
    items_[head % N] = item;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // False when empty.
  bool Pop(T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    item = items_[tail % N];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  std::size_t Size() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
  }
  // Only while neither side is in use.
  void Clear() { tail_.store(head_.load()); }

 private:
  std::array<T, N> items_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

}  // namespace tonvirke
