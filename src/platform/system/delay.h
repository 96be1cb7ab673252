// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <functional>

#include "platform/facilities.h"
#include "platform/keying_timeline.h"

namespace tonvirke {

// Waits on the monotonic clock. On a keying timeline (while a transmission keys) a wait moves
// the timeline on and returns a lead before its end: the keying line makes the edges at their
// moments behind it. Off a timeline it waits for an absolute deadline from the call.
class RealDelay final : public Delay {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit RealDelay(keying::Timeline* timeline = nullptr) : timeline_(timeline) {}
  void Wait(std::int64_t ms) override;
  void WaitForInput(std::int64_t ms) override;
  std::uint64_t Suspensions() override;
  // Called while a wait has time to spare (to let the windows repaint); it returns by the
  // deadline it is given.
  void SetIdleWork(std::function<void(Deadline)> work) { idle_ = std::move(work); }
  // Blocks until the window system has something or the deadline passes.
  void SetInputWait(std::function<void(Deadline)> wait) { inputWait_ = std::move(wait); }
  // Sleeps to the deadline; a signal that ends the process (SIGINT, SIGTERM, SIGHUP) ends it
  // at once. Main thread only.
  static void SleepUntil(Deadline deadline);

 private:
  keying::Timeline* timeline_;
  std::function<void(Deadline)> idle_;
  std::function<void(Deadline)> inputWait_;
};

}  // namespace tonvirke
