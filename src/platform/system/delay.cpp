// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system/delay.h"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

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
  const auto now = std::chrono::steady_clock::now();
  // A wait longer than some thirty years cannot end; cap it where the clock's nanoseconds
  // cannot overflow (2^63 ns is some 292 years, 2^40 ms some 35).
  constexpr std::int64_t kLongest = std::int64_t{1} << 40;
  const Deadline::duration length = std::chrono::milliseconds(ms < kLongest ? ms : kLongest);
  // Keying is a chain of waits with a little work between them (a port opened and closed, a
  // label changed): a wait that follows the last one closely counts from where that one ended,
  // so the work is absorbed and the edges keep to the nominal timeline. After a longer pause it
  // counts from now, so that no element is ever cut short to catch up.
  // An element counts from its own edge instead: the line went up just now, after the opening
  // of the port, and it is the mark's length that the transmitter sends.
  const auto close = std::min<Deadline::duration>(kChained, length / 4);
  const std::optional<Deadline> keyed = keyed_ ? keyed_() : std::nullopt;
  Deadline start = now;
  if (keyed && now - *keyed < close) {
    start = *keyed;
  } else if (now - lastDeadline_ < close) {
    start = lastDeadline_;
  }
  const Deadline deadline = start + length;
  lastDeadline_ = deadline;
  edgeDue_ = deadline;
  heldFor_.reset();
  // While the line is up the next edge takes it down; otherwise up.
  const bool nextUp = !keyed.has_value();
  const Deadline end = deadline - edges_.Lead(nextUp);
  if (idle_) idle_(end);
  SleepOrWatch(end, deadline - kWatchedStretch);
  waitEnded_ = std::chrono::steady_clock::now();
  suspensionsAtWaitEnd_ = clean_exit::Suspensions();
  if (clean_exit::Requested()) clean_exit::Now();
}

void RealDelay::SleepOrWatch(Deadline until, Deadline watchFrom) {
  // At normal priority the kernel wakes a sleeper a tenth of a millisecond late as a rule and
  // some milliseconds late now and then; the last stretch is watched on the clock, so that the
  // keying edges land on time. A real-time thread is woken promptly and must not hold a
  // processor that long: it sleeps to the deadline.
  const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  const bool realtime = policy == SCHED_FIFO || policy == SCHED_RR;
  if (realtime && !watchWhenRealtime_) {
    // Its wake-ups still come late by a steady amount on a given machine (the timer's and the
    // scheduler's latency): aim that much early, as learnt from the sleeps before.
    const auto aim = until - wakeLate_;
    if (std::chrono::steady_clock::now() < aim) {  // not when the work before ran past it
      SleepUntil(aim);
      // Down at once where a wake-up came early, up slowly, and not at all for a stall that no
      // aiming could have met.
      const auto error = std::chrono::steady_clock::now() - until;
      if (error < Deadline::duration::zero()) {
        wakeLate_ += error;
      } else if (error < kLongestWakeLate) {
        wakeLate_ += error / 8;
      }
      wakeLate_ = std::clamp(wakeLate_, Deadline::duration::zero(), kLongestWakeLate);
    }
  } else {
    SleepUntil(std::min(until, watchFrom));
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

bool RealDelay::HoldForEdge(bool up) {
  heldFor_.reset();
  if (!edgeDue_) return true;
  const Deadline due = *edgeDue_;
  edgeDue_.reset();
  const auto now = std::chrono::steady_clock::now();
  edges_.Held(up, now - waitEnded_);
  const Deadline aim = due - edges_.EdgeTime(up);
  // Never longer than a wait can have ended early by, whatever the clock did.
  if (now < aim && aim - now <= EdgeSchedule::kLongest) SleepOrWatch(aim, now);
  holdEnded_ = std::chrono::steady_clock::now();
  heldFor_ = up;
  if (clean_exit::Requested()) clean_exit::Now();
  // Stopped (Ctrl+Z) since the wait: the run is abandoned after this element, which must not
  // key the line after the continue.
  return clean_exit::Suspensions() == suspensionsAtWaitEnd_;
}

void RealDelay::EdgeMade(bool up, Deadline at) {
  if (heldFor_ != up) return;
  heldFor_.reset();
  edges_.Made(up, at - holdEnded_);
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
