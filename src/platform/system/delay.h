// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <functional>
#include <optional>

#include "platform/facilities.h"
#include "platform/system/edge_schedule.h"

namespace tonvirke {

// Waits for an absolute deadline on the monotonic clock, so that a wait is as long as asked
// and errors do not add up from one wait to the next: an element counts from the moment the
// keying line went up, and a wait that follows the last one within a millisecond (and a quarter
// of its length) counts from that one's deadline.
//
// The keying edge after a wait comes at the wait's deadline, not after it: a wait ends early by
// as much as the work before the next edge takes (a tone made, labels changed, the port's own
// opening), learnt from the edges before, and the keying line holds for the deadline itself
// (HoldForEdge) just before it changes. The sound output starts and stops its tones at that
// same moment (EdgeDue), whenever its calls come.
class RealDelay final : public Delay {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr auto kWatchedStretch = std::chrono::microseconds(2000);
  void Wait(std::int64_t ms) override;
  void WaitForInput(std::int64_t ms) override;
  std::uint64_t Suspensions() override;
  // Called while a long wait has time to spare (e.g. to let the windows repaint); it must
  // return well before the deadline it is given.
  void SetIdleWork(std::function<void(Deadline)> work) { idle_ = std::move(work); }
  // Blocks until the window system has something or the deadline passes.
  void SetInputWait(std::function<void(Deadline)> wait) { inputWait_ = std::move(wait); }
  // When the keying line went up, while it is up: a wait begun then is an element, timed from
  // that edge.
  void SetKeyedSince(std::function<std::optional<Deadline>()> keyed) { keyed_ = std::move(keyed); }
  static void SleepUntil(Deadline deadline);

  // The deadline of the last wait: the moment of the keying edge that follows it, for a sound
  // output to start or stop its tone at (a moment already past means now).
  std::optional<Deadline> EdgeDue() const { return edgeDue_; }
  // Just before the keying line goes up (or down): waits for the last wait's deadline, less the
  // time the change itself is learnt to take to reach the line. Once per wait. False when the
  // process was stopped (Ctrl+Z) since that wait ended: the line is not to go up.
  bool HoldForEdge(bool up);
  // The line went up (or down) at `at`: how long after the hold, learnt for the next edges.
  void EdgeMade(bool up, Deadline at);
  // Whether the last stretch of a wait is watched on the clock also at real-time priority,
  // where the kernel wakes a sleeper promptly (off unless a benchmark compares the two).
  void SetWatchWhenRealtime(bool watch) { watchWhenRealtime_ = watch; }

 private:
  std::function<void(Deadline)> idle_;
  std::function<void(Deadline)> inputWait_;
  std::function<std::optional<Deadline>()> keyed_;
  bool watchWhenRealtime_ = false;
  // How late a real-time sleeper wakes, learnt; never more than a watched stretch would be.
  static constexpr Deadline::duration kLongestWakeLate = std::chrono::microseconds(500);
  Deadline::duration wakeLate_{};
  // How much work between two waits the second one absorbs (see Wait).
  static constexpr Deadline::duration kChained = std::chrono::milliseconds(1);
  Deadline lastDeadline_{};

  // Until `until`: a real-time thread sleeps; another sleeps and watches the clock from
  // `watchFrom` on (the watched stretch before the next edge's deadline).
  void SleepOrWatch(Deadline until, Deadline watchFrom);
  EdgeSchedule edges_;
  std::optional<Deadline> edgeDue_;
  Deadline waitEnded_{};
  std::uint64_t suspensionsAtWaitEnd_ = 0;
  std::optional<bool> heldFor_;  // the direction of the hold that the next EdgeMade reports on
  Deadline holdEnded_{};
};

}  // namespace tonvirke
