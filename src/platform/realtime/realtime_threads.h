// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <sys/types.h>

#include <QString>
#include <functional>
#include <vector>

#include "platform/facilities.h"

namespace tonvirke {

// Real-time scheduling for the threads that keep the keying edges (the keying line and the
// sound output's mixing thread; never the window thread), only while a run keys: set
// directly where the process may (CAP_SYS_NICE, RLIMIT_RTPRIO), otherwise asked of RealtimeKit
// on the system bus, as desktop sound servers get it. Called on the main thread only.
class RealtimeThreads final : public RealTime {
 public:
  // Within RealtimeKit's default ceiling of 20; the mixing thread above the keying thread, so
  // that a tone's samples are never late for an edge.
  static constexpr int kKeyingPriority = 10;
  static constexpr int kMixingPriority = 11;
  // How long a run's start waits for RealtimeKit for each thread (two: up to a second) before
  // it keys at normal priority.
  static constexpr int kLongestAskMs = 500;

  RealtimeThreads();
  ~RealtimeThreads() override;
  RealtimeThreads(const RealtimeThreads&) = delete;
  RealtimeThreads& operator=(const RealtimeThreads&) = delete;

  bool Begin() override;
  void End() override;

  // The thread that keys (the keying line's); without one, the caller of Begin.
  void SetKeyingThread(std::function<pid_t()> thread) { keyingThread_ = std::move(thread); }
  // Another thread to run real-time with the keying thread; `thread` gives its id, or 0
  // while it does not exist yet.
  void Follow(std::function<pid_t()> thread, int priority);
  // Takes in a followed thread that came into being during a run (the sound output opened).
  void Refresh();
  // Off: Begin does nothing (a benchmark's run at normal priority).
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  // Keeps the system bus's address for the keyer's own connections to RealtimeKit and hides the
  // bus from the libraries in the process: SDL signs on to it while opening the sound output,
  // and would wait there as long as the bus hangs. In main, before any thread exists.
  static void TakeSystemBus();

  // The scheduling policy of a thread of this process, without SCHED_RESET_ON_FORK.
  static int PolicyOf(pid_t thread);

 private:
  struct Follower {
    std::function<pid_t()> thread;
    int priority = 0;
    pid_t asked = 0;  // asked for this run
  };
  bool Promote(pid_t thread, int priority);
  // Says on standard error when real time for keying is lost or is back.
  void Tell(bool granted);
  void Demote(pid_t thread);

  std::function<pid_t()> keyingThread_;
  bool enabled_ = true;
  bool active_ = false;
  bool granted_ = false;
  pid_t keying_ = 0;
  std::vector<Follower> followers_;
  enum class Had { Nothing, Granted, Refused };
  Had had_ = Had::Nothing;
  QString why_;
};

}  // namespace tonvirke
