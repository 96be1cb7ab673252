// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <functional>

#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "morse/transmission.h"

namespace tonvirke {
namespace {

using fake::FakePlatform;

struct Transmitter {
  Transmitter() {
    fake.workingPorts = {QStringLiteral("COM1")};
    // A working COM1, an open window 7 and a cleared timeline mean each test sees only what the
    // transmission itself does, starting at time 0.
    fake.windowSystem.OpenWindow(7, {0, 0, 1280, 800}, QString());
    fake.timeline.clear();
    p.Settings.PortName = QStringLiteral("COM1");
    // As the labels and waits below show, this gives a 4000 ms carrier, a 1000 ms pause after it,
    // a 2000 ms pause between transmissions and transmission number 1.
    p.Run = {800, 50, QStringLiteral("TEST DE QX7ZAB ="), 4000, 1000, 2000, 73, 1};
  }
  // Without the clock, which follows the virtual seconds.
  std::vector<std::string> Lines() const {
    auto lines = fake.Lines({"label", "tone", "dtr", "wait", "present", "take"});
    // Label 17 is the clock, whose text follows the virtual time, so its placements are left out.
    std::erase_if(lines, [](const std::string& l) { return l.find(" label 17 ") != l.npos; });
    return lines;
  }
  std::vector<std::string> LabelTexts(int number) const { return fake.LabelPlacements(number); }
  FakePlatform fake;
  Program p{fake.facilities()};
};

TEST(Transmission, DefaultTransmissionInOrder) {
  Transmitter t;
  SendTransmission(t.p);
  const auto lines = t.Lines();
  // Tone and DTR rise and fall together. Each label text is cleared before the next one appears,
  // and the first character, T, keys for 150 ms from 5000.
  const std::vector<std::string> head = {
      "0 label 10 390,400,200,20 \"Bärvåg i 4000 millisekunder\"",
      "0 tone on 800",
      "0 dtr up",
      "0 wait 4000",
      "4000 tone off",
      "4000 dtr down",
      "4000 label 10 390,400,200,20 \"\"",
      "4000 label 10 390,430,200,20 \"Paus mellan bärvåg och text\"",
      "4000 wait 1000",
      "5000 label 10 390,430,200,20 \"\"",
      "5000 label 9 390,490,200,20 \"Meddelande nr 1 sänds ut\"",
      "5000 label 12 320,370,800,20 sunken \" T\"",
      "5000 tone on 800",
      "5000 dtr up",
      "5000 wait 150",
  };
  const std::vector<std::string> tail = {
      "13400 label 9 390,490,200,20 \"\"",
      "13400 label 9 390,460,200,20 \"Pause mellan utsändningarna\"",
      "13400 wait 2000",
      "15400 label 9 390,460,200,20 \"\"",
      "15400 present ",
      "15400 take ",
      "15400 present ",
      "15400 take ",
  };
  // Requiring more lines than head and tail together keeps the two checked spans from overlapping.
  ASSERT_GT(lines.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
  const auto sent = t.LabelTexts(12);
  // Label 12 grows by one character per send, from " T" to the full text, which gives 16
  // placements.
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent.back(), "12 320,370,800,20 sunken \" TEST DE QX7ZAB =\"");
  EXPECT_EQ(t.LabelTexts(9).size(), 16u + 3);
  EXPECT_EQ(t.fake.ControlText(kSentText), QStringLiteral(" TEST DE QX7ZAB ="))
      << "kept after the end";
  // A depth of 0 means each begin of drawing was matched by an end.
  EXPECT_EQ(t.fake.drawingDepth, 0) << "drawing ended and begun again in pairs";
}

TEST(Transmission, DurationsAndLabelsInTheSpecialCases) {
  struct Case {
    const char* name;
    std::int64_t carrier;
    const char* message;
    bool noSound;
    bool notAccepted;
    std::int64_t repeatPause;
    std::int64_t duration;
    std::size_t carrierLabels;
    std::size_t sentLabels;
  };
  // "E" with no carrier takes 250 ms of keying plus the 2000 ms pause, giving 2250. An empty
  // message takes 4000 + 1000 + 2000 = 7000. Unkeyable characters still get sent labels but take
  // only the pause. When sound is not accepted, "E" takes 1000 + 200 + 2000 = 3200.
  const Case cases[] = {
      {"default", 4000, "TEST DE QX7ZAB =", false, false, 2000, 15400, 4, 16},
      {"no carrier", 0, "E", false, false, 2000, 2250, 0, 1},
      {"negative carrier", -10, "E", false, false, 2000, 2250, 0, 1},
      {"only unkeyable characters", 0, "abc", false, false, 2000, 2000, 0, 3},
      {"empty message", 4000, "", false, false, 2000, 7000, 4, 0},
      // Only the character and word gaps and the pause take time; the carrier text stays.
      {"no sound output", 4000, "TEST DE QX7ZAB =", true, false, 2000, 5000, 1, 16},
      // No carrier time, but its texts and pause follow; the element gaps are kept.
      {"sound not accepted", 4000, "E", false, true, 2000, 3200, 4, 1},
      {"negative pause", 0, "", false, false, -5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Transmitter t;
    t.p.Run.CarrierMs = c.carrier;
    t.p.Run.MessageText = QString::fromUtf8(c.message);
    t.p.Run.RepeatPauseMs = c.repeatPause;
    t.fake.noSoundOutput = c.noSound;
    t.fake.soundNotAccepted = c.notAccepted;
    SendTransmission(t.p);
    EXPECT_EQ(t.fake.now, c.duration) << c.name;
    EXPECT_EQ(t.LabelTexts(10).size(), c.carrierLabels) << c.name;
    EXPECT_EQ(t.LabelTexts(12).size(), c.sentLabels) << c.name;
    // Every case, even one that takes no time, ends with two present lines.
    EXPECT_EQ(t.fake.Lines({"present"}).size(), 2u) << c.name;
  }
}

TEST(Transmission, ASoundOutputThatGoesOrComesIsSoughtAtEachTransmissionsStartOnly) {
  // "EE" with no carrier: dot and gap (100 ms), the character's gap (150 ms), twice, and a
  // 2000 ms pause: 2500 ms keyed, 2300 ms skipped. The output is there only in the given spans
  // of virtual time; a change between the two elements counts only at the next transmission.
  struct Case {
    const char* name;
    std::function<bool(std::int64_t)> there;
    std::vector<std::string> expected;  // "tone on" and sound lines, five transmissions
  };
  // In the first case the output is absent at 0, so the first transmission is skipped and takes
  // 2300 ms; at 2300 it is back, and each later keyed transmission takes 2500 ms. In the second
  // case the loss at 2600 goes unnoticed until the third transmission starts at 5000, which is
  // skipped, and the output is found again at 7300.
  const Case cases[] = {
      {"failed at the first element, there from the second",
       [](std::int64_t t) { return t >= 100; },
       {"2300 sound back", "2300 tone on 800", "2550 tone on 800", "4800 tone on 800",
        "5050 tone on 800", "7300 tone on 800", "7550 tone on 800", "9800 tone on 800",
        "10050 tone on 800"}},
      {"lost between the second transmission's elements, back from 5500 ms",
       [](std::int64_t t) { return t < 2600 || t >= 5500; },
       {"0 tone on 800", "250 tone on 800", "2500 tone on 800", "2750 tone on 800",
        "5000 sound lost", "7300 sound back", "7300 tone on 800", "7550 tone on 800",
        "9800 tone on 800", "10050 tone on 800"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transmitter t;
    t.p.Run.CarrierMs = 0;
    t.p.Run.MessageText = QStringLiteral("EE");
    t.fake.soundOutputAt = c.there;
    for (int i = 0; i < 5; ++i) SendTransmission(t.p);
    std::vector<std::string> seen = t.fake.Lines({"sound", "tone"});
    // Tone-off lines are dropped, so only tone-on and sound lines are compared.
    std::erase_if(seen, [](const std::string& l) { return l.find("tone off") != l.npos; });
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(Transmission, ClockIsUpdatedBeforeEveryCharacter) {
  Transmitter t;
  t.p.Run.CarrierMs = 0;
  // Although the clock is updated before each of the eight characters, label 17 is placed only
  // twice, once for each second its text shows.
  t.p.Run.MessageText = QStringLiteral("EEEEEEEE");  // 250 ms each: the second changes
  SendTransmission(t.p);
  // Characters begin at 0, 250, ... 1750 ms: the clock shows 15:21:07, then :08 from 1000 ms.
  EXPECT_EQ(t.LabelTexts(17),
            (std::vector<std::string>{"17 950,30,300,40 \"2025-11-27 15:21:07\"",
                                      "17 950,30,300,40 \"2025-11-27 15:21:08\""}));
}

TEST(Transmission, HugeValuesDoNotOverflow) {
  Transmitter t;
  t.fake.noSoundOutput = true;
  // With int64 minimum for length, pause and number and no sound output, no virtual time passes
  // and the number prints in full.
  t.p.Run.CharLengthMs = std::numeric_limits<std::int64_t>::min();
  t.p.Run.RepeatPauseMs = std::numeric_limits<std::int64_t>::min();
  t.p.Run.TransmissionNumber = std::numeric_limits<std::int64_t>::min();
  SendTransmission(t.p);
  EXPECT_EQ(t.fake.now, 0);
  EXPECT_EQ(t.LabelTexts(9)[0], "9 390,490,200,20 \"Meddelande nr -9223372036854775808 sänds ut\"");
}

}  // namespace
}  // namespace tonvirke
