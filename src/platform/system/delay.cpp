// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system/delay.h"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <cerrno>
#include <ctime>

#include "platform/system/clean_exit.h"

namespace tonvirke {

namespace {

void LowerTimerSlackOnce() {
  // The Linux counterpart of a 1 ms timer resolution: wake-ups are no longer batched.
  static const bool done = [] {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

void RealDelay::SleepUntil(Deadline deadline) {
  // Sleeps on the signal descriptor, so that a signal ends the process at once, whichever of
  // its threads the kernel hands it to.
  pollfd signal{clean_exit::SignalFd(), POLLIN, 0};
  for (;;) {
    if (clean_exit::Requested()) clean_exit::Now();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
    ::ppoll(&signal, 1, &ts, nullptr);
  }
}

void RealDelay::Wait(std::int64_t ms) {
  LowerTimerSlackOnce();
  if (ms < 0) return;
  if (ms == 0) {
    ::sched_yield();
    return;
  }
  // A wait longer than some thirty years cannot end; cap it where the clock's nanoseconds
  // cannot overflow (2^63 ns is some 292 years, 2^40 ms some 35).
  constexpr std::int64_t kLongest = std::int64_t{1} << 40;
  const Deadline::duration length = std::chrono::milliseconds(ms < kLongest ? ms : kLongest);
  const auto now = std::chrono::steady_clock::now();
  const Deadline until = timeline_ != nullptr ? timeline_->Advance(now, length) : now + length;
  if (idle_) idle_(until);
  SleepUntil(until);
  if (clean_exit::Requested()) clean_exit::Now();
}

std::uint64_t RealDelay::Suspensions() {
  return clean_exit::Suspensions();
}

void RealDelay::WaitForInput(std::int64_t ms) {
  if (ms <= 0) return;
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (inputWait_) {
    inputWait_(deadline);
  } else {
    SleepUntil(deadline);
  }
}

}  // namespace tonvirke
