// SPDX-License-Identifier: GPL-3.0-or-later
// How late an ordinary process wakes from a 1 ms sleep, for the given number of seconds: what
// another program on the machine feels while the keyer runs real-time beside it.
// Usage: bench_wakeup_latency SECONDS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::vector<double> late;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto asked = Clock::now() + std::chrono::milliseconds(1);
    std::this_thread::sleep_until(asked);
    late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  std::sort(late.begin(), late.end());
  std::printf("%zu wake-ups: median %.3f ms  p99 %.3f ms  max %.3f ms\n", late.size(),
              late[late.size() / 2], late[late.size() * 99 / 100], late.back());
  return 0;
}
