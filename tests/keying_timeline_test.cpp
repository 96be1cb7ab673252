// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keying_timeline.h"

#include <gtest/gtest.h>

#include <string>

namespace tonvirke::keying {
namespace {

const TimePoint t0 = TimePoint(std::chrono::hours(1));

TEST(Timeline, TheMainThreadRunsALeadAheadOfTheEdgesAndNeverFurther) {
  Timeline line(kLead);
  EXPECT_FALSE(line.Active());
  // Off a timeline a wait is a plain wait.
  EXPECT_EQ(line.Advance(t0, 5ms), t0 + 5ms);
  // The first element starts a lead ahead, so that the line has room to open the port.
  EXPECT_EQ(line.Moment(t0), t0 + kLead);
  EXPECT_EQ(line.Horizon(), t0 + kLead);
  // A mark of 50 ms: the main thread may go on a lead before its end.
  EXPECT_EQ(line.Advance(t0 + 1ms, 50ms), t0 + 50ms);
  EXPECT_EQ(line.Cursor(), t0 + kLead + 50ms);
  // Called a little after it returned: the next element is at the cursor, not at "now".
  EXPECT_EQ(line.Moment(t0 + 52ms), t0 + kLead + 50ms);
  EXPECT_EQ(line.Advance(t0 + 52ms, 3000ms), t0 + 3050ms);
  EXPECT_EQ(line.Horizon(), t0 + kLead + 3050ms);
}

TEST(Timeline, AMainThreadTooLateForAnElementMovesTheTimelineOnAndCutsNothing) {
  Timeline line(kLead);
  line.Moment(t0);
  line.Advance(t0, 50ms);  // the element's moment was t0 + 100 ms, its end t0 + 150 ms
  // A stall: the next element is handed with less than kRoom to go. It starts a lead from now;
  // the gap before it grows, the element keeps its length.
  const TimePoint late = t0 + kLead + 50ms - kRoom + 1ms;
  EXPECT_EQ(line.Moves(), 0u);
  EXPECT_EQ(line.Moment(late), late + kLead);
  EXPECT_EQ(line.Moves(), 1u);
  EXPECT_EQ(line.LeastAhead(), kRoom - 1ms) << "how close the main thread came";
  EXPECT_EQ(line.Advance(late, 50ms), late + 50ms);
  // Just in time: unchanged.
  Timeline onTime(kLead);
  onTime.Moment(t0);
  onTime.Advance(t0, 50ms);
  EXPECT_EQ(onTime.Moment(t0 + kLead + 50ms - kRoom), t0 + kLead + 50ms);
}

TEST(Timeline, ARunsEndStartsTheNextAfreshAndWaitsSaturate) {
  Timeline line(kLead);
  line.Moment(t0);
  line.Advance(t0, 10ms);
  line.End();
  EXPECT_FALSE(line.Active());
  EXPECT_EQ(line.Moment(t0 + 10s), t0 + 10s + kLead);
  // A wait of centuries ends at the end of time, not before the start.
  EXPECT_EQ(line.Advance(t0, Duration::max()), TimePoint::max() - kLead);
  EXPECT_EQ(line.Horizon(), TimePoint::max());
  // The fake platform's lead of 0: a wait returns at its own end.
  Timeline none(Duration::zero());
  EXPECT_EQ(none.Moment(t0), t0);
  EXPECT_EQ(none.Advance(t0, 7ms), t0 + 7ms);
}

TEST(LearntCost, TheMedianOfTheLastFewAndNoStall) {
  LearntCost cost;
  EXPECT_EQ(cost.Typical(), Duration::zero());
  EXPECT_FALSE(cost.Known());
  cost.Add(kLongestCost + 1ms);  // a stall teaches nothing, also first
  EXPECT_FALSE(cost.Known());
  cost.Add(1ms);
  EXPECT_TRUE(cost.Known());
  EXPECT_EQ(cost.Typical(), 1ms);
  cost.Add(9ms);  // one slow command does not move it
  EXPECT_EQ(cost.Typical(), 1ms);
  cost.Add(1100us);
  EXPECT_EQ(cost.Typical(), 1100us);
  cost.Add(kLongestCost + 1ms);  // a stall teaches nothing
  cost.Add(-1ms);
  EXPECT_EQ(cost.Typical(), 1100us);
  for (int i = 0; i < 9; ++i) cost.Add(2ms);  // only the last few count
  EXPECT_EQ(cost.Typical(), 2ms);
  cost.Forget();
  EXPECT_EQ(cost.Typical(), Duration::zero());
  EXPECT_FALSE(cost.Known());
}

struct Case {
  std::string name;
  Port port;
  bool dtrUp;
  std::optional<Edge> next;
  Duration horizonAhead;  // from now
  bool keying;
  bool ending;
  Duration retryIn;  // from now
  Action expected;
  Duration openLate = Duration::zero();
};

const TimePoint now = t0;
const TimePoint edge = t0 + 60ms;

// Costs learnt on the port: open 7 ms, raise 1 ms, drop 2 ms, close 3 ms.
LineState StateOf(const Case& c) {
  LineState s;
  s.port = c.port;
  s.dtrUp = c.dtrUp;
  s.next = c.next;
  s.horizon = now + c.horizonAhead;
  s.keying = c.keying;
  s.ending = c.ending;
  s.retryAfter = now + c.retryIn;
  s.openLate = c.openLate;
  s.open.Add(7ms);
  s.raise.Add(1ms);
  s.drop.Add(2ms);
  s.close.Add(3ms);
  return s;
}

class LineRule : public testing::TestWithParam<Case> {};

TEST_P(LineRule, DecidesTheNextStep) {
  const Case& c = GetParam();
  EXPECT_EQ(NextAction(StateOf(c), now), c.expected);
}

const Edge up{edge, true};
const Edge down{edge, false};
constexpr Duration kNear = 200ms;
constexpr Duration kFar = kReleaseIdle + 1ms;

// One row: the line's state, then what it does. `horizon` and `retry` are from now.
Case Row(std::string name, Port port, bool dtrUp, std::optional<Edge> next, Duration horizon,
         bool keying, bool ending, Duration retry, Step step, TimePoint at,
         Duration openLate = Duration::zero()) {
  return {std::move(name), port, dtrUp, next, horizon, keying, ending, retry, {step, at}, openLate};
}

constexpr bool kKeying = true;
constexpr bool kStopped = false;
constexpr bool kRunOn = false;
constexpr bool kRunOver = true;
constexpr Duration kDue = -1s;  // no failed port waiting

INSTANTIATE_TEST_SUITE_P(
    Cases, LineRule,
    testing::Values(
        // Each command is issued ahead of its moment by what it takes on this port.
        Row("UpWithoutAPortOpensAheadByTheOpensCost", Port::None, false, up, kNear, kKeying, kRunOn,
            kDue, Step::Open, edge - 7ms),
        Row("UpOnAHeldModemPortRaisesByCommand", Port::Modem, false, up, kNear, kKeying, kRunOn,
            kDue, Step::Raise, edge - 1ms),
        Row("DownOnAHeldModemPortDropsByCommand", Port::Modem, true, down, kNear, kKeying, kRunOn,
            kDue, Step::Drop, edge - 2ms),
        Row("DownWithoutModemControlCloses", Port::Plain, true, down, kNear, kKeying, kRunOn, kDue,
            Step::Close, edge - 3ms),
        // The first open of a device could not be aimed: its mark keeps its length.
        Row("DownAfterALateOpenKeepsTheMarksLength", Port::Modem, true, down, kNear, kKeying,
            kRunOn, kDue, Step::Drop, edge + 6ms - 2ms, 6ms),
        Row("DownAfterAnEarlyOpenToo", Port::Plain, true, down, kNear, kKeying, kRunOn, kDue,
            Step::Close, edge - 1ms - 3ms, -1ms),
        // Nothing goes up after a stop, nor on a port that failed less than a while before.
        Row("UpAfterAStopIsPassed", Port::Modem, false, up, kNear, kStopped, kRunOn, kDue,
            Step::Pass, now),
        Row("UpBeforeAFailedPortsRetryIsPassed", Port::None, false, up, kNear, kKeying, kRunOn,
            500ms, Step::Pass, now),
        Row("UpAtOrAfterTheRetryOpensEvenIfHandedBefore", Port::None, false, up, kNear, kKeying,
            kRunOn, 60ms, Step::Open, edge - 7ms),
        Row("DownOfAnElementThatNeverWentUpIsPassed", Port::None, false, down, kNear, kKeying,
            kRunOn, kDue, Step::Pass, now),
        Row("UpWhileAlreadyUpIsPassed", Port::Modem, true, up, kNear, kKeying, kRunOn, kDue,
            Step::Pass, now),
        // The port is given back when the line will be idle long, and at a run's end.
        Row("IdleLongReleasesThePort", Port::Modem, false, std::nullopt, kFar, kKeying, kRunOn,
            kDue, Step::Release, now),
        Row("IdleShortKeepsThePortAndLooksAgain", Port::Modem, false, std::nullopt, kReleaseIdle,
            kKeying, kRunOn, kDue, Step::Sleep, now + kIdleLook),
        Row("ATimelineLongPastReleasesThePort", Port::Modem, false, std::nullopt, -kFar, kKeying,
            kRunOn, kDue, Step::Release, now),
        Row("AMarkInProgressKeepsThePortWhateverTheHorizon", Port::Plain, true, std::nullopt, kFar,
            kKeying, kRunOn, kDue, Step::Sleep, now + kIdleLook),
        Row("ARunsEndReleases", Port::Modem, false, std::nullopt, kNear, kKeying, kRunOver, kDue,
            Step::Release, now),
        Row("ARunEndedWithTheLineUpDropsItAtOnce", Port::Modem, true, std::nullopt, kNear, kStopped,
            kRunOver, kDue, Step::Drop, now),
        Row("ARunEndedWithAPlainLineUpClosesIt", Port::Plain, true, std::nullopt, kNear, kKeying,
            kRunOver, kDue, Step::Close, now),
        Row("AnEndingRunStillMakesItsEdges", Port::Modem, true, down, kNear, kKeying, kRunOver,
            kDue, Step::Drop, edge - 2ms),
        Row("NoPortNothingHandedSleeps", Port::None, false, std::nullopt, kFar, kKeying, kRunOver,
            kDue, Step::Sleep, TimePoint::max())),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace tonvirke::keying
