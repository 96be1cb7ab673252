// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "platform/realtime/realtime_threads.h"

namespace tonvirke {
namespace {

pid_t ThisThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool Realtime(pid_t thread) {
  const int policy = RealtimeThreads::PolicyOf(thread);
  return policy == SCHED_RR || policy == SCHED_FIFO;
}

double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A thread that only sleeps, standing in for the sound output's mixing thread.
class Sleeper {
 public:
  Sleeper()
      : thread_([this] {
          id_ = ThisThread();
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {
    while (id_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Sleeper() {
    stop_ = true;
    thread_.join();
  }
  pid_t id() const { return id_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> id_{0};
  std::thread thread_;
};

// Where the process may set the policy itself (root here; CAP_SYS_NICE or RLIMIT_RTPRIO on a
// desktop). RealtimeKit for an ordinary user is proven by a desktop test with the real daemon.
class RealtimeDirect : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the right to set a real-time policy";
  }
};

TEST_F(RealtimeDirect, TheCallerAndAFollowedThreadOnlyBetweenBeginAndEnd) {
  Sleeper mixing;
  std::atomic<pid_t> followed{0};
  RealtimeThreads realtime;
  realtime.Follow([&followed] { return followed.load(); }, RealtimeThreads::kMixingPriority);
  EXPECT_TRUE(realtime.Begin());
  EXPECT_TRUE(Realtime(ThisThread()));
  followed = mixing.id();  // the output opened during the run
  EXPECT_FALSE(Realtime(mixing.id()));
  realtime.Refresh();
  EXPECT_TRUE(Realtime(mixing.id()));
  realtime.End();
  EXPECT_FALSE(Realtime(ThisThread()));
  EXPECT_FALSE(Realtime(mixing.id()));
  realtime.Refresh();
  EXPECT_FALSE(Realtime(mixing.id())) << "nothing is promoted outside a run";

  realtime.SetEnabled(false);
  EXPECT_FALSE(realtime.Begin());
  EXPECT_FALSE(Realtime(ThisThread()));
  realtime.End();
}

TEST_F(RealtimeDirect, EveryMixingThreadOfARunIsGivenBackAtItsEnd) {
  // The sound output opened again and again in one run (its server restarted each time): a
  // new mixing thread each time, every one promoted, and the one still there at the end must
  // go back to normal however many came before.
  std::atomic<pid_t> followed{0};
  RealtimeThreads realtime;
  realtime.Follow([&followed] { return followed.load(); }, RealtimeThreads::kMixingPriority);
  ASSERT_TRUE(realtime.Begin());
  for (int i = 0; i < 6; ++i) {
    Sleeper mixing;
    followed = mixing.id();
    realtime.Refresh();
    EXPECT_TRUE(Realtime(mixing.id())) << "mixing thread " << i;
  }
  Sleeper last;
  followed = last.id();
  realtime.Refresh();
  ASSERT_TRUE(Realtime(last.id()));
  realtime.End();
  EXPECT_FALSE(Realtime(last.id()));
  EXPECT_FALSE(Realtime(ThisThread()));
}

TEST_F(RealtimeDirect, AThreadThatNeverSleepsFallsBackToNormalAndLives) {
  RealtimeThreads realtime;
  ASSERT_TRUE(realtime.Begin());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &limit), 0);
  EXPECT_NE(limit.rlim_max, RLIM_INFINITY);
  EXPECT_LT(limit.rlim_cur, limit.rlim_max) << "the warning must come before the kill";
  // Spin past the soft limit (the hard one would be SIGKILL).
  const double start = ThreadCpuMs();
  const double until = start + static_cast<double>(limit.rlim_max) / 1000.0 * 1.5;
  while (ThreadCpuMs() < until && Realtime(ThisThread())) {
  }
  EXPECT_FALSE(Realtime(ThisThread()))
      << "still real-time after " << ThreadCpuMs() - start << " ms";
  rlimit after{};
  ::getrlimit(RLIMIT_RTTIME, &after);
  EXPECT_EQ(after.rlim_cur, limit.rlim_cur) << "the soft limit is set back for the next run";
  realtime.End();
}

}  // namespace
}  // namespace tonvirke
