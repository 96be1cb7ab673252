// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The keying line's timeline and the line's decisions, as pure rules on a clock given to them,
// shared by the real keying line and its tests (which run them on virtual time).
//
// One transmission is one timeline. The main thread walks it: a tone's play or a port's open
// or close takes effect at the timeline's current moment (its cursor), and a wait moves the
// cursor on and lets the main thread go on up to kLead before the cursor, never further. The
// keying line (one thread) follows behind and makes every edge at its moment, issuing each
// command ahead by the time it is learnt to take on that port.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tonvirke::keying {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using namespace std::chrono_literals;

// How far the main thread may run ahead of the line: its worst lateness (labels, a tone's
// image, the clock, a repaint pass; measured up to 53 ms, once, at a run's first character)
// must never reach an edge, and Escape must still feel immediate.
inline constexpr Duration kLead = 150ms;
// An element handed with less than this before its moment is late: the timeline moves on so
// that it starts kLead from now (a longer gap; never a shortened element).
inline constexpr Duration kRoom = 50ms;
// The longest a command is believed to take; a longer one was a stall and teaches nothing. An
// open aimed this early still has room after the element is handed.
inline constexpr Duration kLongestCost = 40ms;
// The port is given back when the line will be idle longer than this (a beacon's pause).
inline constexpr Duration kReleaseIdle = 1s;
// A port that failed (pulled out, missing) is tried again no sooner than this.
inline constexpr Duration kRetryEvery = 1s;
// With nothing due, the line looks at the timeline's end this often (to release the port).
inline constexpr Duration kIdleLook = kLead;
static_assert(kLead <= 250ms, "Escape and the labels must stay close to the line");
static_assert(kLongestCost < kRoom, "a late element still leaves room to aim its command");
static_assert(kRoom < kLead, "the main thread may be late by kLead - kRoom before it shows");
static_assert(kReleaseIdle > kLead + kLongestCost, "no release inside what the line knows");

// The main thread's walk along a transmission. Main thread only, but for Horizon.
class Timeline {
 public:
  explicit Timeline(Duration lead = kLead) : lead_(lead) {}

  bool Active() const { return active_; }
  // The moment a play, open or close asked for at `now` takes effect: the cursor. The first
  // starts the timeline a lead ahead; one handed too late moves the timeline on.
  TimePoint Moment(TimePoint now) {
    if (active_) least_ = std::min(least_, cursor_ - now);
    if (!active_ || cursor_ - now < Room()) {
      if (active_) ++moves_;
      SetCursor(now + lead_);
    }
    active_ = true;
    return cursor_;
  }
  // A wait of `length` asked for at `now`: the moment the waiter may return. Off a timeline it
  // is simply now + length.
  TimePoint Advance(TimePoint now, Duration length) {
    if (!active_) return Add(now, length);
    SetCursor(Add(cursor_, length));
    return cursor_ - lead_;
  }
  TimePoint Cursor() const { return cursor_; }
  // Nothing can be keyed before this moment: the end of what the main thread has walked.
  // Any thread.
  TimePoint Horizon() const { return TimePoint(Duration(horizon_.load())); }
  // The run is over (its edges made): the next moment starts a timeline afresh.
  void End() { active_ = false; }
  // For benchmarks: how often the main thread came too late for an element, and the least
  // time it has ever handed an element ahead of its moment.
  std::uint64_t Moves() const { return moves_; }
  Duration LeastAhead() const { return least_; }

 private:
  Duration Room() const { return std::min(lead_, kRoom); }
  static TimePoint Add(TimePoint t, Duration d) {
    return t > TimePoint::max() - d ? TimePoint::max() : t + d;
  }
  void SetCursor(TimePoint t) {
    cursor_ = t;
    horizon_.store(t.time_since_epoch().count());
  }
  Duration lead_;
  bool active_ = false;
  std::uint64_t moves_ = 0;
  Duration least_ = Duration::max();
  TimePoint cursor_{};
  std::atomic<Duration::rep> horizon_{0};
};

// What a command has taken lately on one port: the median of the last few (the lower of the
// middle two), which a slow first one (a driver's set-up at a first open) or a stall does not
// move. Nothing learnt: zero.
class LearntCost {
 public:
  Duration Typical() const {
    if (count_ == 0) return Duration::zero();
    auto sorted = seen_;
    const std::size_t n = std::min(count_, seen_.size());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(n));
    return *middle;
  }
  void Add(Duration took) {
    if (took < Duration::zero() || took > kLongestCost) return;
    seen_[count_++ % seen_.size()] = took;
  }
  void Forget() { count_ = 0; }
  bool Known() const { return count_ > 0; }

 private:
  std::array<Duration, 9> seen_{};
  std::size_t count_ = 0;
};

// The line's port: none held, held with DTR by modem-control commands, or held where the line
// has no modem control (a pseudo-terminal), where being open is DTR up.
enum class Port { None, Modem, Plain };

// What the line does next, and from when.
enum class Step {
  Sleep,    // nothing until `at` (or until something new is handed)
  Open,     // open the port at `at`: DTR rises in the open (the edge up)
  Raise,    // DTR up by a command issued at `at`
  Drop,     // DTR down by a command issued at `at`
  Close,    // close at `at`: on a line without modem control, the edge down
  Release,  // give the port back now (DTR already down), off the timeline
  Pass,     // the next edge is not made (no port for it, or its moment is lost): take it off
};
struct Action {
  Step step = Step::Sleep;
  TimePoint at{};
  bool operator==(const Action&) const = default;
};

struct Edge {
  TimePoint at{};
  bool up = false;
};

// The line's state as the line sees it, and what it has learnt.
struct LineState {
  Port port = Port::None;
  bool dtrUp = false;
  std::optional<Edge> next;  // the next edge handed and not yet made
  TimePoint horizon{};       // nothing more can be handed before this
  TimePoint retryAfter{};    // a failed port is not tried before this
  bool keying = true;        // false after a stop (Ctrl+Z) in this run: nothing more goes up
  bool ending = false;       // the run is over: release once the edges are made
  // How late (or early) the open that made the last edge up made it: the edge down after it
  // moves as much, so that the mark keeps its length. An open's cost is learnt only from the
  // opens before it; the first of a device (a USB driver's set-up) cannot be aimed.
  Duration openLate{};
  LearntCost open;
  LearntCost raise;
  LearntCost drop;
  LearntCost close;
};

// The line's one rule, on the clock it is given.
inline Action NextAction(const LineState& s, TimePoint now) {
  if (s.next) {
    const Edge e = *s.next;
    if (e.up) {
      if (!s.keying || s.dtrUp) return {Step::Pass, now};
      if (s.port == Port::Modem) return {Step::Raise, e.at - s.raise.Typical()};
      // No port: open one, unless the last try failed too short a while before this element.
      if (e.at < s.retryAfter) return {Step::Pass, now};
      return {Step::Open, e.at - s.open.Typical()};
    }
    if (!s.dtrUp) return {Step::Pass, now};
    const TimePoint at = e.at + s.openLate;
    if (s.port == Port::Modem) return {Step::Drop, at - s.drop.Typical()};
    return {Step::Close, at - s.close.Typical()};
  }
  if (s.port == Port::None) return {Step::Sleep, TimePoint::max()};
  if (s.dtrUp && s.ending) {
    // A run ended with the line up (a stop cut it short): down at once.
    return {s.port == Port::Modem ? Step::Drop : Step::Close, now};
  }
  // Idle for long ahead (a beacon's pause), or long since the timeline's end (a run that
  // never ended, say).
  const bool idleLong = s.horizon - now > kReleaseIdle || now - s.horizon > kReleaseIdle;
  if (!s.dtrUp && (s.ending || idleLong)) return {Step::Release, now};
  return {Step::Sleep, now + kIdleLook};
}

}  // namespace tonvirke::keying
