// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/key_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tonvirke {
namespace {

// One examination: in front, physically down, tapped since the last one; and whether Escape
// counts as released there.
struct Look {
  bool front;
  bool down;
  bool tapped;
  bool released;
};

// The name becomes the test name through the lambda given to INSTANTIATE_TEST_SUITE_P; the looks
// are examined in order.
struct Row {
  std::string name;
  std::vector<Look> looks;
};

class EscapeRule : public testing::TestWithParam<Row> {};

// One EscapeState is carried through all looks of a row, so each expectation depends on the looks
// before it. The rows show the rule: a release counts only while in front, and only after Escape
// was seen held or was tapped. A tap while held waits for the key to go up. Losing the front
// window forgets the held state, so a key held before focus is lost never counts.
TEST_P(EscapeRule, ReleasedExactlyWhereTheRuleSays) {
  EscapeState state;
  // Counts examinations from one for the failure message.
  int n = 0;
  for (const Look& look : GetParam().looks) {
    state.Examine(look.front, look.down, look.tapped);
    // Released reflects only the latest Examine: in the first row it is true at one examination
    // and false again at the next.
    EXPECT_EQ(state.Released(), look.released) << "examination " << ++n;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Examinations, EscapeRule, testing::Values(
    Row{"HeldThenUpIsReleasedOnce",
        {{true, true, false, false}, {true, false, false, true}, {true, false, false, false}}},
    Row{"HeldThroughSeveralLooksCountsOnlyWhenLetGo",
        {{true, true, false, false}, {true, true, false, false}, {true, false, false, true}}},
    Row{"NeverHeldIsNeverReleased",
        {{true, false, false, false}, {true, false, false, false}}},
    Row{"ATapBetweenTwoLooksCountsAsHeldThenUp",
        {{true, false, false, false}, {true, false, true, true}, {true, false, false, false}}},
    Row{"ATapWhileHeldAgainWaitsForTheRelease",
        {{true, false, false, false}, {true, true, true, false}, {true, false, false, true}}},
    Row{"NothingCountsWhileAnotherWindowIsInFront",
        {{true, true, false, false}, {false, false, false, false}, {false, false, true, false}}},
    Row{"FocusBackStartsFromAllUp",
        {{true, true, false, false}, {false, true, false, false}, {true, false, false, false}}},
    Row{"HeldWhenTheFocusComesBackCountsWhenLetGo",
        {{false, true, false, false}, {true, true, false, false}, {true, false, false, true}}}),
    [](const testing::TestParamInfo<Row>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace tonvirke
