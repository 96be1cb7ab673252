// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <pthread.h>
#include <sys/types.h>
#include <QString>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/keying_timeline.h"
#include "platform/serial/serial_port.h"

namespace tonvirke {

// A mutex that lends its holder the priority of a real-time thread waiting for it, so that the
// main thread, preempted while it hands an edge, never holds the keying line up.
class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;
  void lock() { ::pthread_mutex_lock(&mutex_); }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The keying line: one thread that owns the port and makes every DTR edge handed to it at the
// edge's moment on the timeline, as keying::NextAction decides. It is the only thread that
// touches the port, and the only one that takes the stop and end signals (see main.cpp), so a
// stop finds the line in a known state: between two system calls of its own.
//
// Hand and Begin come from the main thread; the rest of its work is on its own thread.
class KeyingLine {
 public:
  explicit KeyingLine(const keying::Timeline& timeline);
  ~KeyingLine();
  KeyingLine(const KeyingLine&) = delete;
  KeyingLine& operator=(const KeyingLine&) = delete;

  // A run starts keying: a stop (Ctrl+Z) from now on keys nothing more until it ends.
  void Begin();
  // An edge at its moment; for an edge up, the port it goes out on.
  void Hand(const QString& port, keying::Edge edge);
  // Returns once every edge handed is made and the port is given back (DTR down), or, should
  // the port hang, after a bounded wait; the line is fresh for the next run.
  void Drain();
  // Whether a stop came since Begin: this run keys nothing more, and its tones stay silent.
  bool Stopped() const;
  // The thread's id, for real-time scheduling.
  pid_t Thread() const { return thread_id_.load(); }
  // For benchmarks and tests, set before the first edge: called on the line's thread with
  // each edge as it reached the line.
  void SetEdgeTrace(std::function<void(bool up, keying::TimePoint at)> trace) {
    trace_ = std::move(trace);
  }

 private:
  struct Handed {
    QString port;
    keying::Edge edge;
    std::uint64_t run = 0;  // the run it was handed in
  };
  // The edges handed and not yet made, in a fixed ring: the line's real-time thread neither
  // allocates nor frees for them (a slot's name is let go when the main thread reuses it).
  class Queue {
   public:
    bool empty() const { return head_ == tail_; }
    bool full() const { return head_ - tail_ == kSlots; }
    Handed& front() { return slots_[tail_ % kSlots]; }
    void push_back(Handed h) { slots_[head_++ % kSlots] = std::move(h); }
    void pop_front() { ++tail_; }
    template <typename F>
    void each(F f) const {
      for (std::size_t i = tail_; i != head_; ++i) f(slots_[i % kSlots]);
    }

   private:
    // At U = 1 ms a lead holds some 300 edges.
    static constexpr std::size_t kSlots = 1024;
    std::array<Handed, kSlots> slots_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
  };
  void Run();
  // Carries out `action` for the front of the queue, on the line's thread, unlocked; false
  // when the front edge is still to be made.
  bool Carry(keying::Action action, const Handed& front);
  void Traced(bool up, keying::TimePoint at);
  void DropPort();

  const keying::Timeline& timeline_;
  std::atomic<pid_t> thread_id_{0};
  std::atomic<std::uint64_t> suspensionsAtBegin_{0};

  InheritingMutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t run_ = 0;  // counts the runs begun
  Queue queue_;
  bool ending_ = false;
  bool quit_ = false;
  bool idle_ = true;  // nothing handed, no port held
  std::function<void(bool, keying::TimePoint)> trace_;

  // The line's thread only.
  keying::LineState state_;
  HeldPort port_;
  QString heldName_;

  std::thread thread_;  // last: starts once everything above is in place
};

}  // namespace tonvirke
