// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/serial/keying_line.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/system/clean_exit.h"

namespace tonvirke {

namespace {

using keying::Clock;
using keying::Duration;
using keying::TimePoint;

bool ThisThreadIsRealtime() {
  const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

// A plain sleep to a moment on the monotonic clock; signals only interrupt it.
void SleepPlainUntil(TimePoint until) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  while (Clock::now() < until &&
         ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

InheritingMutex::InheritingMutex() {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  ::pthread_mutex_init(&mutex_, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

InheritingMutex::~InheritingMutex() {
  ::pthread_mutex_destroy(&mutex_);
}

KeyingLine::KeyingLine(const keying::Timeline& timeline)
    : timeline_(timeline),
      suspensionsAtBegin_(clean_exit::Suspensions()),
      thread_([this] { Run(); }) {}

KeyingLine::~KeyingLine() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // Nobody takes the stop and end signals any more: this thread does, from now on.
  const sigset_t taken = clean_exit::Handled();
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void KeyingLine::Begin() {
  suspensionsAtBegin_.store(clean_exit::Suspensions());
  // Edges of an earlier run still waiting (its end gave up on a hung port) are not made.
  const std::lock_guard lock(mutex_);
  ++run_;
}

bool KeyingLine::Stopped() const {
  return clean_exit::Suspensions() != suspensionsAtBegin_.load();
}

void KeyingLine::Hand(const QString& port, keying::Edge edge) {
  {
    std::unique_lock lock(mutex_);
    // Full only when elements take no time (a dot length of 0): wait for the line.
    changed_.wait(lock, [this] { return !queue_.full(); });
    queue_.push_back({port, edge, run_});
    idle_ = false;
  }
  changed_.notify_all();
}

void KeyingLine::Drain() {
  std::unique_lock lock(mutex_);
  ending_ = true;
  changed_.notify_all();
  // A port that hangs in the driver does not hang the keyer: the line goes on without it.
  TimePoint last = Clock::now();
  queue_.each([&last](const Handed& h) { last = std::max(last, h.edge.at); });
  changed_.wait_until(lock, last + std::chrono::seconds(2),
                      [this] { return queue_.empty() && idle_; });
  ending_ = false;
}

void KeyingLine::Run() {
  ::pthread_setname_np(::pthread_self(), "keying line");
  thread_id_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  const sigset_t taken = clean_exit::Handled();
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    bool stale = false;
    while (!queue_.empty() && queue_.front().run != run_) {
      queue_.pop_front();
      stale = true;
    }
    if (stale) changed_.notify_all();
    if (stale && state_.dtrUp) {  // left up by the edges given up: down before anything new
      const bool modem = state_.port == keying::Port::Modem;
      lock.unlock();
      Carry({modem ? keying::Step::Drop : keying::Step::Close, Clock::now()}, Handed{});
      lock.lock();
      continue;
    }
    state_.next.reset();
    if (!queue_.empty()) state_.next = queue_.front().edge;
    state_.horizon = timeline_.Horizon();
    state_.ending = ending_ || quit_;
    state_.keying = !Stopped();
    const keying::Action action = keying::NextAction(state_, Clock::now());
    if (action.step == keying::Step::Pass) {
      queue_.pop_front();
      changed_.notify_all();
      continue;
    }
    if (action.step == keying::Step::Sleep) {
      idle_ = queue_.empty() && state_.port == keying::Port::None;
      if (idle_) {
        changed_.notify_all();
        if (quit_) return;
      }
      if (action.at == TimePoint::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, action.at);
      }
      continue;
    }
    const bool forFront = state_.next.has_value();
    const Handed front = forFront ? queue_.front() : Handed{};
    lock.unlock();
    const bool made = Carry(action, front);
    lock.lock();
    if (forFront && made) {
      queue_.pop_front();
      changed_.notify_all();
    }
  }
}

bool KeyingLine::Carry(keying::Action action, const Handed& front) {
  // Sleeps to the moment a command is to be issued: a real-time thread is woken promptly and
  // sleeps to it; another is woken late now and then, and watches the last stretch.
  const auto sleepTo = [](TimePoint at) {
    if (ThisThreadIsRealtime()) {
      SleepPlainUntil(at);
    } else {
      SleepPlainUntil(at - std::chrono::milliseconds(2));
      while (Clock::now() < at) {
      }
    }
  };
  using keying::Step;
  switch (action.step) {
    case Step::Open: {
      if (front.port != heldName_) {
        // Another port: what was learnt was learnt of the last one.
        for (keying::LearntCost* c : {&state_.open, &state_.raise, &state_.drop, &state_.close}) {
          c->Forget();
        }
        heldName_ = front.port;
      }
      if (!port_.Prepare(front.port, SerialSettings{})) {
        state_.retryAfter = Clock::now() + keying::kRetryEvery;
        return true;
      }
      sleepTo(action.at);
      if (Stopped()) {
        port_.Close();  // its lock
        return true;
      }
      const TimePoint asked = Clock::now();
      TimePoint raised{};
      if (!port_.Open(raised)) {
        port_.Close();  // its lock
        state_.retryAfter = Clock::now() + keying::kRetryEvery;
        return true;
      }
      if (!port_.FirstOpenOfDevice()) state_.open.Add(raised - asked);
      state_.openLate =
          std::clamp<Duration>(raised - front.edge.at, -keying::kLongestCost, keying::kLongestCost);
      state_.port = port_.HasModemControl() ? keying::Port::Modem : keying::Port::Plain;
      state_.dtrUp = true;
      Traced(true, raised);
      // Until its own commands are learnt, the one the open made tells what a command takes.
      for (keying::LearntCost* c : {&state_.raise, &state_.drop}) {
        if (state_.port == keying::Port::Modem && !c->Known()) c->Add(port_.CommandTook());
      }
      // A stop taken during the open (put off till it ended): nothing stays up after it.
      if (Stopped()) DropPort();
      return true;
    }
    case Step::Raise:
    case Step::Drop: {
      const bool up = action.step == Step::Raise;
      // A port now wanted under another name is given back first, off the line.
      if (up && front.port != heldName_) {
        port_.Close();
        state_.port = keying::Port::None;
        return false;  // the edge is taken up again, as an open
      }
      sleepTo(action.at);
      if (up && Stopped()) return true;
      const TimePoint asked = Clock::now();
      const int error = port_.Command(up);
      const TimePoint made = Clock::now();
      if (error != 0) {
        DropPort();  // pulled out: tried again at a later element
        return true;
      }
      (up ? state_.raise : state_.drop).Add(made - asked);
      state_.dtrUp = up;
      state_.openLate = Duration::zero();
      Traced(up, made);
      if (up && Stopped()) {
        port_.Command(false);
        state_.dtrUp = false;
        Traced(false, Clock::now());
      }
      return true;
    }
    case Step::Close: {
      sleepTo(action.at);
      const TimePoint asked = Clock::now();
      TimePoint made = asked;
      port_.Close(&made);  // the lock file goes after the edge
      state_.close.Add(made - asked);
      state_.port = keying::Port::None;
      state_.dtrUp = false;
      state_.openLate = Duration::zero();
      Traced(false, made);
      return true;
    }
    case Step::Release:
      port_.Close();
      state_.port = keying::Port::None;
      return true;
    case Step::Sleep:
    case Step::Pass:
      break;
  }
  return true;
}

void KeyingLine::Traced(bool up, TimePoint at) {
  if (trace_) trace_(up, at);
}

void KeyingLine::DropPort() {
  const bool wasUp = state_.dtrUp;
  port_.Close();
  state_.port = keying::Port::None;
  state_.dtrUp = false;
  state_.openLate = Duration::zero();
  state_.retryAfter = Clock::now() + keying::kRetryEvery;
  if (wasUp) Traced(false, Clock::now());
}

}  // namespace tonvirke
