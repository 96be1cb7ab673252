// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace tonvirke {

// Where the keying edges go, learnt from the edges before: how early a wait ends so that the
// work before the next edge (a tone made, labels changed) is done by its deadline, and how
// early the line's change is started so that it reaches the line at the deadline (a port's
// opening takes its time before DTR rises). Per direction: up (a port opened) and down.
class EdgeSchedule {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Work that took longer than this before an edge was a stall (a screen rebuilt on Escape, a
  // virtual machine's pause) and teaches nothing; no wait ends earlier than this either.
  static constexpr Duration kLongest = std::chrono::microseconds(2000);
  // Room for the hold's own sleep and wake-up.
  static constexpr Duration kMargin = std::chrono::microseconds(100);

  // How much before its deadline a wait ends whose next edge goes `up` (or down): the longest
  // need lately, so that the odd slow element (the clock's label once a second) is covered.
  Duration Lead(bool up) const { return need_[up].Max(); }
  // How long before the deadline the change towards `up` starts: the median lately, which a
  // slow first edge or one stall does not move.
  Duration EdgeTime(bool up) const { return edgeTime_[up].Median(); }

  // An edge is about to be held for, `work` after its wait ended.
  void Held(bool up, Duration work) {
    const Duration need = work + EdgeTime(up) + kMargin;
    if (need <= kLongest) need_[up].Add(need);
  }
  // The line changed `took` after its hold ended.
  void Made(bool up, Duration took) {
    if (took >= Duration::zero() && took <= kLongest) edgeTime_[up].Add(took);
  }

 private:
  template <std::size_t N>
  struct Recent {
    std::array<Duration, N> seen{};
    std::size_t count = 0;
    void Add(Duration d) { seen[count++ % N] = d; }
    std::size_t Size() const { return std::min(count, N); }
    Duration Max() const {
      return Size() == 0 ? Duration{} : *std::max_element(seen.begin(), seen.begin() + Size());
    }
    Duration Median() const {
      if (Size() == 0) return {};
      auto sorted = seen;
      const auto middle = sorted.begin() + Size() / 2;
      std::nth_element(sorted.begin(), middle, sorted.begin() + Size());
      return *middle;
    }
  };
  Recent<32> need_[2];     // [down, up]
  Recent<9> edgeTime_[2];  // [down, up]
};

}  // namespace tonvirke
