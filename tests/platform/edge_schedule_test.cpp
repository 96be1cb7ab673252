// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system/edge_schedule.h"

#include <gtest/gtest.h>

namespace tonvirke {
namespace {

using std::chrono::microseconds;

// One keyed element as the schedule sees it: the work after the wait that comes before the
// hold, then the line's change after the hold.
void Edge(EdgeSchedule& s, bool up, int workUs, int tookUs) {
  s.Held(up, microseconds(workUs));
  s.Made(up, microseconds(tookUs));
}

TEST(EdgeSchedule, WithoutHistoryWaitsEndAtTheirDeadlineAndEdgesStartThere) {
  const EdgeSchedule s;
  for (const bool up : {false, true}) {
    EXPECT_EQ(s.Lead(up), microseconds(0));
    EXPECT_EQ(s.EdgeTime(up), microseconds(0));
  }
}

TEST(EdgeSchedule, WaitsEndEarlyEnoughForTheSlowestRecentWorkAndTheEdgeItself) {
  EdgeSchedule s;
  Edge(s, true, 150, 300);
  Edge(s, true, 150, 300);
  // The need of the first edge did not yet know the port's opening time.
  EXPECT_EQ(s.Lead(true), microseconds(150 + 300 + 100));
  EXPECT_EQ(s.EdgeTime(true), microseconds(300));
  // A character's labels once: covered by the next waits too, not only the next one.
  Edge(s, true, 900, 300);
  for (int i = 0; i < 20; ++i) Edge(s, true, 150, 300);
  EXPECT_EQ(s.Lead(true), microseconds(900 + 300 + 100));
  // After enough edges without it, the lead comes down again.
  for (int i = 0; i < 32; ++i) Edge(s, true, 150, 300);
  EXPECT_EQ(s.Lead(true), microseconds(150 + 300 + 100));
  // The two directions are learnt apart: closing a port is quicker than opening it.
  EXPECT_EQ(s.Lead(false), microseconds(0));
  Edge(s, false, 20, 100);
  Edge(s, false, 20, 100);
  EXPECT_EQ(s.Lead(false), microseconds(20 + 100 + 100));
  EXPECT_EQ(s.Lead(true), microseconds(150 + 300 + 100));
}

TEST(EdgeSchedule, StallsAndOddEdgesTeachNothing) {
  EdgeSchedule s;
  // A slow first opening (cold caches) and the odd slow one do not move where edges start.
  Edge(s, true, 100, 1500);
  for (int i = 0; i < 4; ++i) Edge(s, true, 100, 300);
  Edge(s, true, 100, 1200);
  EXPECT_EQ(s.EdgeTime(true), microseconds(300));
  // A screen rebuilt on Escape before the edge, a change that took a stall or a clock that went
  // backwards: none of them is the keyer's usual work.
  const auto lead = s.Lead(true);
  Edge(s, true, 100'000, 300);
  Edge(s, true, 100, 5000);
  Edge(s, true, 100, -50);
  EXPECT_EQ(s.Lead(true), lead);
  EXPECT_EQ(s.EdgeTime(true), microseconds(300));
  // Nor does a first change that stalled, or a clock that went backwards.
  for (const int tookUs : {5000, -50}) {
    EdgeSchedule fresh;
    fresh.Made(false, microseconds(tookUs));
    EXPECT_EQ(fresh.EdgeTime(false), microseconds(0)) << tookUs;
  }
  // A wait never ends earlier than the longest lead, whatever the work.
  Edge(s, true, 1800, 300);
  EXPECT_LE(s.Lead(true), EdgeSchedule::kLongest);
}

}  // namespace
}  // namespace tonvirke
