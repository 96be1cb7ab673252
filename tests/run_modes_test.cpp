// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>

#include "app/run_program.h"
#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "run/run_modes.h"
#include "screen_fixture.h"

namespace tonvirke {
namespace {

using fake::FakePlatform;

// A built main screen with quick timing: U = 10, no carrier, no pauses, message "E".
class Runs : public BuiltScreen {
 protected:
  // Every run in these tests keys one dot of 10 ms per transmission, which is what lets the
  // expected timelines below be counted by hand.
  void SetUp() override {
    BuiltScreen::SetUp();
    SetField(kUnitField, "10");
    SetField(kMessageField, "E");
    SetField(kCarrierField, "0");
    SetField(kCarrierPauseField, "0");
    SetField(kRepeatPauseField, "0");
  }
  // Declaring SetField here hides the base's QString overload, so inside Runs and its tests it
  // takes UTF-8 C strings, such as "3 gånger"; the base one is reached only by its qualified name.
  void SetField(int number, const char* text) {
    BuiltScreen::SetField(number, QString::fromUtf8(text));
  }
  // Each placement reads "number x,y,w,h [sunken] \"text\"", as the expectations below spell them.
  std::vector<std::string> Labels(int number) const { return fake.LabelPlacements(number); }
  // The status texts of the transmissions sent, one per transmission.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    std::string last;
    for (const auto& e : fake.timeline) {
      if (e.kind == "label" && e.text.find("Meddelande nr") != e.text.npos) last = e.text;
      if (e.kind == "label" && e.text.find("Pause mellan") != e.text.npos) {
        out.push_back(
            last.substr(last.find("nr ") + 3, last.find(" s\xC3\xA4nds") - last.find("nr ") - 3));
      }
    }
    return out;
  }
};

// name becomes the test's suffix, count is typed into the repeat count field as it stands, and
// sent is how many transmissions that text must give.
struct CountCase {
  const char* name;
  const char* count;
  std::size_t sent;
};

class RepeatCount : public Runs, public testing::WithParamInterface<CountCase> {};

// Label 16 shows the run's start and is blanked to a single space at the end; label 9 ends on
// "Klart". Label 20, the sunken counter, is placed once per transmission. After n transmissions,
// TransmissionNumber stands at n + 1 and CounterText at " n".
TEST_P(RepeatCount, GivesThatManyTransmissions) {
  const CountCase& c = GetParam();
  SetField(kRepeatCountField, c.count);
  RunRepeated(p);
  EXPECT_EQ(Sent().size(), c.sent);
  const auto run = Labels(16);
  EXPECT_EQ(run.front(), "16 385,680,200,20 \"Nu k\xC3\xB6rs n antal TX\"");
  EXPECT_EQ(run.back(), "16 385,680,200,20 \" \"");
  EXPECT_EQ(Labels(9).back(), "9 390,520,200,20 \"Klart\"");
  EXPECT_EQ(Labels(20).size(), c.sent);
  if (c.sent > 0) {
    EXPECT_EQ(Sent().front(), "1");
    EXPECT_EQ(Sent().back(), std::to_string(c.sent));
    EXPECT_EQ(Labels(20).back(), "20 320,520,50,20 sunken \" " + std::to_string(c.sent) + "\"");
    EXPECT_EQ(p.Run.TransmissionNumber, static_cast<std::int64_t>(c.sent) + 1);
    EXPECT_EQ(p.CounterText, QString::fromStdString(" " + std::to_string(c.sent)));
  } else {
    EXPECT_EQ(p.CounterText, QString()) << "no transmission, no count";
  }
}

// Traced from the expectations: "2.5" gives 2 and "3.5" gives 4, which fits rounding half to even.
// "1e1" is read as 10 and "3 gånger" by its leading 3. Zero, negative, empty and letters all send
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Counts, RepeatCount,
    testing::Values(CountCase{"Zero", "0", 0}, CountCase{"Negative", "-5", 0},
                    CountCase{"Empty", "", 0}, CountCase{"Letters", "abc", 0},
                    CountCase{"DecimalBelowHalf", "2.5", 2}, CountCase{"DecimalAtHalf", "3.5", 4},
                    CountCase{"Exponent", "1e1", 10}, CountCase{"TrailingWords", "3 gånger", 3}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// Even with a count of 5 the test run sends once, never places the counter label, leaves a
// CounterText of " 9" as it was, and logs no beep.
TEST_F(Runs, TestRunSendsOnceAndLeavesTheCounter) {
  SetField(kRepeatCountField, "5");
  p.CounterText = QStringLiteral(" 9");
  RunTestTransmission(p);
  EXPECT_EQ(Sent(), std::vector<std::string>{"1"});
  EXPECT_EQ(Labels(15), (std::vector<std::string>{
                            "15 255,680,200,20 \"Testk\xC3\xB6rning p\xC3\xA5g\xC3\xA5r\"",
                            "15 255,680,200,20 \" \""}));
  EXPECT_TRUE(Labels(20).empty());
  EXPECT_EQ(p.CounterText, QStringLiteral(" 9"));
  EXPECT_EQ(Labels(9).back(), "9 390,520,200,20 \"Klart\"");
  EXPECT_TRUE(fake.Lines({"beep"}).empty());
}

// A typed 700 is logged as 705.882, while TheToneFieldReachesTheTone sees 1000 logged as 1000. The
// dot raises DTR for its 10 ms along with the tone, even though the port field now reads EDITED.
TEST_F(Runs, RunsReadTheFieldsAndTheLoadedPortAndTimes) {
  SetField(kToneField, "700");
  SetField(kPortField, "EDITED");  // not saved: the run keys the loaded port
  fake.workingPorts = {QStringLiteral("COM1")};
  RunTestTransmission(p);
  EXPECT_EQ(fake.Lines({"tone", "dtr"}), (std::vector<std::string>{"0 tone on 705.882", "0 dtr up",
                                                                   "10 tone off", "10 dtr down"}));
}

// transmissionMs is typed into the repeat pause field, so it sets how far apart transmissions
// begin; firstAt is the virtual millisecond of the first tone.
struct WindowCase {
  const char* id;
  const char* name;
  QDateTime now;
  const char* start;
  const char* stop;
  std::int64_t transmissionMs;  // via the pause between transmissions
  std::size_t sent;
  std::int64_t firstAt;  // when the first transmission begins
};

class TimeWindow : public Runs, public testing::WithParamInterface<WindowCase> {};

// The status label numbers the first transmission of a time-window run "0", while the counter
// label shows " 1". The wait text is later blanked with 17 spaces, as many characters as "Inväntar
// starttid" has. The idle bound allows one idle per whole second of waiting plus one, so a 30000
// ms wait may log at most 31.
TEST_P(TimeWindow, WaitsForTheStartAndSendsUntilTheStopMinute) {
  const WindowCase& c = GetParam();
  fake.start = c.now;
  p.Settings.StartTime = QString::fromUtf8(c.start);
  p.Settings.StopTime = QString::fromUtf8(c.stop);
  SetField(kRepeatPauseField, std::to_string(c.transmissionMs).c_str());
  RunTimeWindow(p);
  EXPECT_EQ(fake.Lines({"beep"}), std::vector<std::string>{"0 beep 800 500"}) << c.name;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), c.sent) << c.name;
  EXPECT_EQ(sent.front(), "0") << c.name;
  EXPECT_EQ(Labels(20).front(), "20 320,520,50,20 sunken \" 1\"") << c.name;
  EXPECT_EQ(Labels(9).back(), "9 390,520,200,20 \"Klart\"") << c.name;
  std::int64_t first = -1;
  for (const auto& e : fake.timeline) {
    if (e.kind == "tone") {
      first = e.t;
      break;
    }
  }
  EXPECT_EQ(first, c.firstAt) << c.name;
  // The wait sleeps from one second to the next, not in a busy loop.
  EXPECT_LE(fake.Lines({"idle"}).size(), static_cast<std::size_t>(c.firstAt / 1000 + 1)) << c.name;
  EXPECT_EQ(Labels(9)[0], "9 515,680,200,20 \"Inv\xC3\xA4ntar starttid\"") << c.name;
  EXPECT_EQ(Labels(9)[1], "9 515,680,200,20 \"" + std::string(17, ' ') + "\"") << c.name;
}

// Traced: with nothing to wait for, the first tone comes at 500, after the beep logged at 0. From
// 15:20:58 the start 15:21 is 2000 ms away. "9:30" seen at 23:59:30 gives 30000, which is
// midnight. "15:21 " seen at 15:21:07 gives 53000, which is 15:22:00.
const QDate kDay(2025, 11, 27);
INSTANTIATE_TEST_SUITE_P(
    Windows, TimeWindow,
    testing::Values(
        WindowCase{"StartInThePastEmptyStop", "start in the past, empty stop",
                   QDateTime(kDay, QTime(15, 21, 7), Qt::UTC), "2025-11-27 15:20", "", 0, 1, 500},
        WindowCase{"StartNowStopPassed", "start now, stop passed",
                   QDateTime(kDay, QTime(15, 21, 7), Qt::UTC), "2025-11-27 15:21",
                   "2025-11-27 15:00", 0, 1, 500},
        WindowCase{"EmptyStart", "empty start", QDateTime(kDay, QTime(15, 21, 7), Qt::UTC), "", "",
                   0, 1, 500},
        WindowCase{"BeginsBeforeTheStopMinute", "begins 09:29:50, one more after it",
                   QDateTime(QDate(2025, 11, 30), QTime(9, 29, 50), Qt::UTC), "",
                   "2025-11-30 09:30", 50000, 2, 500},
        WindowCase{"WaitsForTheStartMinute", "waits for the start minute",
                   QDateTime(kDay, QTime(15, 20, 58), Qt::UTC), "2025-11-27 15:21", "", 0, 1, 2000},
        WindowCase{"HourWithoutLeadingZeroWaitsUntilMidnight",
                   "hour without a leading zero waits until midnight",
                   QDateTime(kDay, QTime(23, 59, 30), Qt::UTC), "2025-11-27 9:30", "", 0, 1, 30000},
        WindowCase{"TrailingSpaceWaitsAMinuteMore", "trailing space waits a minute more",
                   QDateTime(kDay, QTime(15, 21, 7), Qt::UTC), "2025-11-27 15:21 ", "", 0, 1,
                   53000},
        WindowCase{"StopMinuteReachedByTheSecond", "stop minute reached by the second",
                   QDateTime(kDay, QTime(15, 21, 7), Qt::UTC), "", "2025-11-27 15:22", 40000, 3,
                   500}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.id); });

// With a repeat count of 3 the pattern "take, tone on, tone off, take, take" appears three times;
// the time-window run, which sends once, shows it exactly once.
TEST_F(Runs, EveryTransmissionOfARunBeginsByLettingTheWindowCatchUp) {
  // One pass of the window's events before each transmission, two after it.
  SetField(kMessageField, "E");
  SetField(kCarrierField, "0");
  SetField(kRepeatCountField, "3");
  RunRepeated(p);
  const std::vector<std::string> one = {"take", "tone", "tone", "take", "take"};
  std::vector<std::string> kinds;
  for (const auto& e : fake.timeline) {
    if (e.kind == "take" || e.kind == "tone") kinds.push_back(e.kind);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(kinds, expected);

  fake.timeline.clear();
  fake.start = QDateTime(QDate(2025, 11, 27), QTime(15, 21, 7), Qt::UTC);
  p.Settings.StartTime = QString();
  p.Settings.StopTime = QString();
  RunTimeWindow(p);
  kinds.clear();
  for (const auto& e : fake.timeline) {
    if (e.kind == "take" || e.kind == "tone") kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds, one) << "the time-window run too";
}

// What a screen reader says of each run, and when: its start as its label shows it, each
// count, and the end; nothing of the text sent, character by character.
TEST_F(Runs, EachRunIsToldToAScreenReaderAsItGoes) {
  // run is one of the three run functions, and said is the expected "time announce text" lines.
  struct Case {
    const char* name;
    void (*run)(Program&);
    std::vector<std::string> said;
  };
  // The test run announces no count. The time-window run sends once although the count field says
  // 2, and its wait text comes after the 500 ms beep. "Klart" comes at the same virtual time as
  // the last count.
  const Case cases[] = {
      {"test run",
       &RunTestTransmission,
       {"0 announce Testk\xC3\xB6rning p\xC3\xA5g\xC3\xA5r", "100 announce Klart"}},
      {"repeated",
       &RunRepeated,
       {"0 announce Nu k\xC3\xB6rs n antal TX", "100 announce  1", "200 announce  2",
        "200 announce Klart"}},
      {"time window",
       &RunTimeWindow,
       {"500 announce Inv\xC3\xA4ntar starttid", "1100 announce  1", "1100 announce Klart"}},
  };
  // The timeline and the virtual clock are reset for each case, so every case's times start at 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetField(kRepeatCountField, "2");
    SetField(kMessageField, "EE");
    fake.start = QDateTime(QDate(2025, 11, 27), QTime(15, 20, 59), Qt::UTC);
    p.Settings.StartTime = QStringLiteral("2025-11-27 15:21");
    p.Settings.StopTime = QString();
    fake.timeline.clear();
    fake.now = 0;
    c.run(p);
    EXPECT_EQ(fake.Lines({"announce"}), c.said);
  }
}

// Each label is cut to its last 10 characters: a space, hh:mm:ss and the closing quote, as in "
// 15:20:56\"".
TEST_F(Runs, TheClockRunsWhileWaitingForTheStartMinute) {
  fake.start = QDateTime(QDate(2025, 11, 27), QTime(15, 20, 55), Qt::UTC);
  p.Settings.StartTime = QStringLiteral("2025-11-27 15:21");
  p.Settings.StopTime = QString();
  SetField(kMessageField, "E");
  RunTimeWindow(p);
  std::vector<std::string> shown;
  for (const auto& label : Labels(kClock)) shown.push_back(label.substr(label.size() - 10));
  for (const char* second : {"15:20:56\"", "15:20:57\"", "15:20:58\"", "15:20:59\""}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), std::string(" ") + second), shown.end())
        << second;
  }
}

// Escape is down at the third examination, still inside the 21-minute wait. The RebuildRequest
// leaves no tone and no "Klart", and drawingDepth returns to 0.
TEST_F(Runs, EscapeWhileWaitingForTheStartAbandonsTheRun) {
  fake.start = QDateTime(QDate(2025, 11, 27), QTime(15, 0, 0), Qt::UTC);
  p.Settings.StartTime = QStringLiteral("2025-11-27 15:21");
  fake.escapeDown = [](int examination, std::int64_t) { return examination == 3; };
  EXPECT_THROW(RunTimeWindow(p), RebuildRequest);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(fake.Lines({"tone"}).empty());
  for (const auto& l : Labels(9)) EXPECT_EQ(l.find("Klart"), std::string::npos);
  EXPECT_EQ(fake.drawingDepth, 0);
}

// "EE" gives two dots per transmission, so three transmissions plus the first dot of the fourth
// make seven. The press at 100 fills the fields before the Repeated button starts the run. The
// window rebuilt at 450 shows the counter at 3, and no sound is left live.
TEST_F(Runs, EscapeDuringTheFourthTransmissionLeavesThreeCounted) {
  bool quit = false;
  // Held at the first dot of the fourth transmission (400 ms), up at its second (450 ms).
  fake.escapeDown = [&quit](int, std::int64_t t) { return t == 400 || quit; };
  fake.events.push_back({EventCode::Control, kRepeatedButton, 100, [this] {
                           SetField(kUnitField, "10");
                           SetField(kMessageField, "EE");
                           SetField(kCarrierField, "0");
                           SetField(kRepeatPauseField, "0");
                         }});
  fake.events.push_back({EventCode::Timer, 0, 250, [&quit] { quit = true; }});
  fake.events.push_back({EventCode::Timer, 0, 250, [&quit] { quit = false; }});
  EXPECT_EQ(RunProgram(p), 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(fake.Lines({"window"}).back(), "450 window 7 0,0,1280,800");
  EXPECT_EQ(Labels(20).back(), "20 320,520,50,20 sunken \" 3\"") << "shown by the rebuilt screen";
  for (const auto& l : Labels(9)) EXPECT_EQ(l.find("Klart"), std::string::npos);
  EXPECT_EQ(fake.Lines({"tone"}).size(), 2u * 7) << "seven dots, none after the Escape";
  EXPECT_EQ(fake.liveSounds, 0);
}

// name becomes the test's suffix, and run is the mode under test.
struct KeyingCase {
  const char* name;
  void (*run)(Program&);
};

class RealTimeOnlyWhileKeying : public Runs, public testing::WithParamInterface<KeyingCase> {};

// The grant comes once, right before the first tone; only the beep and the idles of the wait may
// come before it. Real time is given back right after the last tone and before "Klart" is placed.
TEST_P(RealTimeOnlyWhileKeying, FromTheFirstToneToTheLast) {
  // A time window that waits two seconds for its start minute, then sends once.
  fake.start = QDateTime(QDate(2025, 11, 27), QTime(15, 20, 58), Qt::UTC);
  p.Settings.StartTime = QStringLiteral("2025-11-27 15:21");
  p.Settings.StopTime.clear();
  SetField(kRepeatCountField, "2");
  GetParam().run(p);
  std::vector<std::string> order;
  for (const auto& e : fake.timeline) {
    if (e.kind == "realtime") order.push_back("realtime " + e.text);
    if (e.kind == "tone" || e.kind == "beep" || e.kind == "idle") order.push_back(e.kind);
    if (e.kind == "label" && e.text.find("Klart") != e.text.npos) order.push_back("Klart");
  }
  const auto on = std::find(order.begin(), order.end(), "realtime on");
  const auto off = std::find(order.begin(), order.end(), "realtime off");
  ASSERT_NE(on, order.end());
  ASSERT_NE(off, order.end());
  EXPECT_EQ(std::count(order.begin(), order.end(), "realtime on"), 1);
  EXPECT_EQ(std::next(on)->substr(0, 4), "tone") << "nothing between the grant and the first tone";
  EXPECT_EQ(std::find_if(order.begin(), on,
                         [](const std::string& s) { return s != "beep" && s != "idle"; }),
            on)
      << "no tone, and not the wait for the start minute, before the grant";
  EXPECT_EQ(std::prev(off)->substr(0, 4), "tone");
  EXPECT_EQ(*std::next(off), "Klart") << "given back before the run shows its end";
  EXPECT_FALSE(fake.realtimeOn);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealTimeOnlyWhileKeying,
                         testing::Values(KeyingCase{"TestRun", &RunTestTransmission},
                                         KeyingCase{"Repeated", &RunRepeated},
                                         KeyingCase{"TimeWindow", &RunTimeWindow}),
                         [](const testing::TestParamInfo<KeyingCase>& info) {
                           return std::string(info.param.name);
                         });

// Escape is down at the second examination. "off" must already be logged when the RebuildRequest
// leaves, and exactly one on/off pair appears.
TEST_F(Runs, EscapeGivesRealTimeBackBeforeTheRebuild) {
  SetField(kRepeatCountField, "3");
  fake.escapeDown = [](int examination, std::int64_t) { return examination == 2; };
  EXPECT_THROW(RunRepeated(p), RebuildRequest);
  EXPECT_FALSE(fake.realtimeOn);
  std::vector<std::string> realtime;
  for (const auto& e : fake.timeline) {
    if (e.kind == "realtime") realtime.push_back(e.text);
  }
  EXPECT_EQ(realtime, (std::vector<std::string>{"on", "off"}));
}

// suspensions reports a count of 1 from stoppedAt on. tones is the number of dashes keyed.
struct StopCase {
  const char* name;
  std::int64_t stoppedAt;  // virtual time of the Ctrl+Z (the process continued at once)
  std::size_t tones;       // keyed before the run ends
  bool abandoned;
};

class StoppedAndContinued : public Runs, public testing::WithParamInterface<StopCase> {};

// Traced: a stop at 15 falls in the first dash and at 35 in the gap after it, and both leave one
// dash; a stop at 150 falls in the last dash and leaves three. At -1000 the count is already 1
// when the run starts, the run keys all three dashes and nothing is thrown. In every case each
// tone and DTR rise has its fall, and the port is closed again.
TEST_P(StoppedAndContinued, AbandonsTheRunAtTheEndOfTheElementItStopped) {
  // "TTT": three dashes of 30 ms, 0-30, 70-100, 140-170; no dot where Escape would be seen.
  const StopCase& c = GetParam();
  SetField(kMessageField, "TTT");
  SetField(kRepeatCountField, "1");
  fake.workingPorts = {QStringLiteral("COM9")};
  p.Settings.PortName = QStringLiteral("COM9");
  fake.suspensions = [&c](std::int64_t t) { return t >= c.stoppedAt ? 1u : 0u; };
  if (c.abandoned) {
    EXPECT_THROW(RunRepeated(p), RebuildRequest);
    EXPECT_EQ(fake.drawingDepth, 0);
  } else {
    RunRepeated(p);
  }
  EXPECT_EQ(fake.Lines({"tone"}).size(), 2 * c.tones);
  EXPECT_EQ(fake.Lines({"dtr"}).size(), 2 * c.tones) << "DTR down after every element it raised";
  EXPECT_EQ(fake.liveSounds, 0);
  EXPECT_EQ(fake.openPorts, 0);
  EXPECT_FALSE(fake.realtimeOn);
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedAndContinued,
                         testing::Values(StopCase{"BeforeTheRunAbandonsNothing", -1000, 3, false},
                                         StopCase{"InTheFirstDashEndsTheRunAfterIt", 15, 1, true},
                                         StopCase{"InTheGapAfterItKeysNothingMore", 35, 1, true},
                                         StopCase{"InTheLastDashEndsTheRunAfterIt", 150, 3, true}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// The stop comes 3 s into a 10 s wait, so nothing is keyed. drawingDepth back at 0 shows the
// drawing begun was ended before the throw.
TEST_F(Runs, AStopWhileWaitingForTheStartMinuteAbandonsTheRun) {
  fake.start = QDateTime(QDate(2025, 11, 27), QTime(15, 20, 50), Qt::UTC);
  p.Settings.StartTime = QStringLiteral("2025-11-27 15:21");
  fake.suspensions = [](std::int64_t t) { return t >= 3000 ? 1u : 0u; };
  EXPECT_THROW(RunTimeWindow(p), RebuildRequest);
  EXPECT_TRUE(fake.Lines({"tone"}).empty());
  EXPECT_EQ(fake.drawingDepth, 0);
}

// Each field reaches what it names through the field itself: typed, then used by a run.
struct ReachCase {
  const char* name;
  std::vector<std::pair<int, const char*>> typed;
  std::vector<std::string> tones;  // "start+length", from the first tone
};

class FieldsReachTheRun : public Runs, public testing::WithParamInterface<ReachCase> {};

// A tone-on line starts a tone and the next tone-off line closes it, so the two times give the
// start and the length.
TEST_P(FieldsReachTheRun, AsTyped) {
  SetField(kRepeatCountField, "1");
  for (const auto& [field, text] : GetParam().typed) SetField(field, text);
  RunRepeated(p);
  std::vector<std::string> tones;
  std::int64_t first = -1;
  std::int64_t on = 0;
  for (const auto& e : fake.timeline) {
    if (e.kind != "tone") continue;
    if (e.text.rfind("on", 0) == 0) {
      on = e.t;
      if (first < 0) first = e.t;
    } else {
      tones.push_back(std::to_string(on - first) + "+" + std::to_string(e.t - on));
    }
  }
  EXPECT_EQ(tones, GetParam().tones);
}

// Traced at U=10: a dash is 30 ms and a 300 ms carrier is followed at once by the dot. A carrier
// pause of 70 moves the dot to 370. Transmissions begin 50 ms apart with no pause, and a repeat
// pause of 90 makes that 140.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldsReachTheRun,
    testing::Values(ReachCase{"Unit", {{kUnitField, "20"}}, {"0+20"}},
                    ReachCase{"Message", {{kMessageField, "T"}}, {"0+30"}},
                    ReachCase{"Carrier", {{kCarrierField, "300"}}, {"0+300", "300+10"}},
                    ReachCase{"CarrierPause",
                              {{kCarrierField, "300"}, {kCarrierPauseField, "70"}},
                              {"0+300", "370+10"}},
                    ReachCase{
                        "RepeatCount", {{kRepeatCountField, "3"}}, {"0+10", "50+10", "100+10"}},
                    ReachCase{"RepeatPause",
                              {{kRepeatCountField, "2"}, {kRepeatPauseField, "90"}},
                              {"0+10", "140+10"}}),
    [](const testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

TEST_F(Runs, TheToneFieldReachesTheTone) {
  SetField(kToneField, "1000");
  RunTestTransmission(p);
  EXPECT_EQ(fake.Lines({"tone"}).front(), "0 tone on 1000");
}

// With no beep there is no half-second wait before the run, and it still sends its one
// transmission.
TEST_F(Runs, WithoutABeepTheWindowRunGoesOnAtOnce) {
  fake.beepAvailable = false;
  p.Settings.StartTime.clear();
  p.Settings.StopTime.clear();
  RunTimeWindow(p);
  EXPECT_TRUE(fake.Lines({"beep"}).empty());
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace tonvirke
