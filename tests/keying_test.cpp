// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <tuple>

#include "core/program.h"
#include "fake/fake_platform.h"
#include "morse/keying.h"
#include "morse/morse_table.h"
#include "morse/transmission.h"

namespace tonvirke {
namespace {

using fake::FakePlatform;

// The member order matters: fake is declared before p, so p is built from a fake that already
// exists. COM9 is the only port the fake opens, and the tone defaults to 800 Hz.
struct Keyer {
  explicit Keyer(std::int64_t u = 50, const char* port = "COM9") {
    fake.workingPorts = {QStringLiteral("COM9")};
    p.Run.ToneHz = 800;
    p.Settings.PortName = QString::fromUtf8(port);
    SetUnit(u);
  }
  void SetUnit(std::int64_t u) {
    // The five timings are u, 3u, u, 3u and 7u; the second is DashMs and the last WordGapMs.
    // SaturatingMul keeps huge units from wrapping.
    p.Timing = {u, SaturatingMul(3, u), u, SaturatingMul(3, u), SaturatingMul(7, u)};
  }
  void Send(const QString& text) {
    // Each UTF-16 code unit is encoded on its own, so a surrogate pair would arrive as two units.
    for (QChar c : text) EncodeCharacter(p, c.unicode());
  }
  // Dots and dashes as heard: each tone's length against U.
  std::string Heard(std::int64_t u) const {
    std::string out;
    std::int64_t on = -1;
    for (const auto& e : fake.timeline) {
      if (e.kind != "tone") continue;
      // rfind starting at position 0 only matches at the start, so this is a prefix test.
      if (e.text.rfind("on", 0) == 0) {
        on = e.t;
      } else {
        out += (e.t - on) == u ? '.' : (e.t - on) == 3 * u ? '-' : '?';
      }
    }
    return out;
  }
  FakePlatform fake;
  Program p{fake.facilities()};
};

// The timeline shows that each mark is followed by a u gap and each character by a further 3u. At
// U = 50, TEST is marks 150+50+50+50+50+150 = 500, six element gaps of 50 = 300 and four letter
// gaps of 150 = 600, for 1400 in all. No sound or port is left open afterwards.
TEST(Keying, TestAtFiftyMillisecondsFollowsTheWorkedExample) {
  Keyer k;
  k.Send(QStringLiteral("TEST"));
  EXPECT_EQ(k.fake.now, 1400);
  const std::vector<std::string> expected = {
      "0 tone on 800",   "0 dtr up",         "0 wait 150",      "150 tone off",
      "150 dtr down",    "150 wait 50",      "200 wait 150",    "350 tone on 800",
      "350 dtr up",      "350 wait 50",      "400 tone off",    "400 dtr down",
      "400 wait 50",     "450 wait 150",     "600 tone on 800", "600 dtr up",
      "600 wait 50",     "650 tone off",     "650 dtr down",    "650 wait 50",
      "700 tone on 800", "700 dtr up",       "700 wait 50",     "750 tone off",
      "750 dtr down",    "750 wait 50",      "800 tone on 800", "800 dtr up",
      "800 wait 50",     "850 tone off",     "850 dtr down",    "850 wait 50",
      "900 wait 150",    "1050 tone on 800", "1050 dtr up",     "1050 wait 150",
      "1200 tone off",   "1200 dtr down",    "1200 wait 50",    "1250 wait 150",
  };
  EXPECT_EQ(k.fake.Lines({"tone", "dtr", "wait"}), expected);
  EXPECT_EQ(k.fake.liveSounds, 0);
  EXPECT_EQ(k.fake.openPorts, 0);
}

// A character's length in units is its marks plus one gap per element plus 3; for example A = 1 +
// 3 + 2 + 3 = 9.
TEST(Keying, EveryTableEntryKeysItsElementsInItsUnits) {
  struct Row {
    char16_t c;
    const char* elements;
    int units;
  };
  const Row rows[] = {
      {u'A', ".-", 9},         {u'B', "-...", 13},      {u'C', "-.-.", 15},
      {u'D', "-..", 11},       {u'E', ".", 5},          {u'F', "..-.", 13},
      {u'G', "--.", 13},       {u'H', "....", 11},      {u'I', "..", 7},
      {u'J', ".---", 17},      {u'K', "-.-", 13},       {u'L', ".-..", 13},
      {u'M', "--", 11},        {u'N', "-.", 9},         {u'O', "---", 15},
      {u'P', ".--.", 15},      {u'Q', "--.-", 17},      {u'R', ".-.", 11},
      {u'S', "...", 9},        {u'T', "-", 7},          {u'U', "..-", 11},
      {u'V', "...-", 13},      {u'W', ".--", 13},       {u'X', "-..-", 15},
      {u'Y', "-.--", 17},      {u'Z', "--..", 15},      {u'\u00C5', ".--.-", 19},
      {u'\u00C4', ".-.-", 15}, {u'\u00D6', "---.", 17}, {u'1', ".----", 21},
      {u'2', "..---", 19},     {u'3', "...--", 17},     {u'4', "....-", 15},
      {u'5', ".....", 13},     {u'6', "-....", 15},     {u'7', "--...", 17},
      {u'8', "---..", 19},     {u'9', "----.", 21},     {u'0', "-----", 23},
      {u'+', ".-.-.", 17},     {u'*', "...-.-", 19},    {u'.', ".-.-.-", 21},
      {u',', "--..--", 23},    {u'-', "-....-", 19},    {u'=', "-...-", 17},
      {u'/', "-..-.", 17},     {u'?', "..--..", 19},    {u'@', ".--.-.", 21},
  };
  // Equal counts, with every row found and keyed, mean the table holds no entry beyond these rows.
  ASSERT_EQ(std::size(rows), MorseTable.size());
  for (const Row& row : rows) {
    // A unit of 10 makes the clock read ten times the unit count.
    Keyer k(10);
    EncodeCharacter(k.p, row.c);
    EXPECT_EQ(k.Heard(10), row.elements) << QString(QChar(row.c)).toStdString();
    EXPECT_EQ(k.fake.now, 10 * row.units) << QString(QChar(row.c)).toStdString();
  }
}

TEST(Keying, CharactersWithoutAnEntryKeyNothingAndTakeNoTime) {
  // Lower case, accented letters, control characters, a combining mark, a lone surrogate and NUL
  // all lack an entry: nothing is keyed and no time passes.
  for (char16_t c : {u'e', u'\u00C9', u'\t', u'!', u':', u'\u0301', u'\xD800', u'\0'}) {
    Keyer k;
    EncodeCharacter(k.p, c);
    EXPECT_TRUE(k.fake.timeline.empty()) << static_cast<int>(c);
    EXPECT_EQ(k.fake.now, 0);
  }
}

// At U = 10: E is 5 units (50 ms) and each space is 7 units (70 ms), so 50 + 70 + 70 + 50 = 240.
// The spaces add no tone.
TEST(Keying, SpacesAreWordGaps) {
  Keyer k(10);
  k.Send(QStringLiteral("E  E"));
  EXPECT_EQ(k.fake.now, 240);
  EXPECT_EQ(k.Heard(10), "..");
}

TEST(Keying, OutcomesOfKeyTone) {
  struct Case {
    const char* name;
    bool noSound;
    bool notAccepted;
    std::int64_t hz;
    KeyToneResult result;
    // TEST at U = 50 is 500 ms of marks, 300 ms of element gaps and 600 ms of letter gaps. Keyed
    // waits all of it (1400), Silent matches the gaps without the marks (900), and Skipped matches
    // the letter gaps alone (600).
    std::int64_t testMs;  // "TEST" at U = 50
  };
  const Case cases[] = {
      {"keyed", false, false, 800, KeyToneResult::Keyed, 1400},
      {"no sound output", true, false, 800, KeyToneResult::Skipped, 600},
      {"frequency without a period", false, false, 0, KeyToneResult::Skipped, 600},
      {"negative frequency", false, false, -5, KeyToneResult::Skipped, 600},
      {"sound not accepted", false, true, 800, KeyToneResult::Silent, 900},
  };
  for (const Case& c : cases) {
    Keyer k;
    k.fake.noSoundOutput = c.noSound;
    k.fake.soundNotAccepted = c.notAccepted;
    k.p.Run.ToneHz = c.hz;
    EXPECT_EQ(KeyTone(k.p, 50), c.result) << c.name;
    // The direct KeyTone call's events and time are cleared so that only TEST is measured.
    k.fake.timeline.clear();
    k.fake.now = 0;
    k.Send(QStringLiteral("TEST"));
    EXPECT_EQ(k.fake.now, c.testMs) << c.name;
    if (c.result != KeyToneResult::Keyed) {
      EXPECT_TRUE(k.fake.Lines({"tone", "dtr", "port"}).empty()) << c.name;
    }
    EXPECT_EQ(k.fake.liveSounds, 0) << c.name;
  }
}

// Empty and blank names never reach the port. " COM9" is tried as written, leading space and all,
// and fails. E takes 50 + 50 + 150 = 250 ms whatever the port does.
TEST(Keying, PortIsKeyedOnlyForNamesAboveASpace) {
  struct Case {
    const char* port;
    std::vector<std::string> portLines;
  };
  const Case cases[] = {
      {"", {}},
      {" ", {}},
      {" COM9", {"0 port cannot open \" COM9\""}},
      {"NOSUCH", {"0 port cannot open \"NOSUCH\""}},
      {"COM9", {"0 dtr up", "50 dtr down"}},
  };
  for (const Case& c : cases) {
    Keyer k(50, c.port);
    k.Send(QStringLiteral("E"));
    EXPECT_EQ(k.fake.Lines({"dtr", "port"}), c.portLines) << '"' << c.port << '"';
    // The tone and the timing do not depend on the port.
    EXPECT_EQ(k.fake.Lines({"tone"}), (std::vector<std::string>{"0 tone on 800", "50 tone off"}));
    EXPECT_EQ(k.fake.now, 250);
  }
}

TEST(Keying, ZeroAndNegativeUnitsWaitNothing) {
  for (std::int64_t u : {0, -50}) {
    Keyer k(u);
    k.Send(QStringLiteral("TEST DE"));
    EXPECT_EQ(k.fake.now, 0) << u;
    // "TEST DE" has 1+1+3+1+3+1 = 10 elements. Each still sounds on and off, but with no waits.
    EXPECT_EQ(k.fake.Lines({"tone"}).size(), 2u * 10) << u;  // ten elements, each on and off
  }
}

TEST(Keying, HugeUnitsSaturateInsteadOfOverflowing) {
  // The timing a transmission derives from the unit, not the test's own helper.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // kMax/2 × 3 and × 7 both saturate to kMax. kMin/3 truncates toward zero, so kMin/3 × 3 fits
  // exactly, while × 7 saturates to kMin. kMax/7 + 1 fits in a dash as kMax/7 × 3 + 3, but × 7
  // exceeds kMax.
  for (const auto& [unit, dash, word] :
       {std::tuple{kMax / 2, kMax, kMax}, std::tuple{kMin / 3, kMin / 3 * 3, kMin},
        std::tuple{kMax / 7 + 1, kMax / 7 * 3 + 3, kMax}}) {
    Keyer k;
    k.fake.noSoundOutput = true;  // every element skipped: nothing waits for years
    // SendTransmission takes its unit from CharLengthMs and derives the timing from it; the timing
    // is read back afterwards.
    k.p.Run.CharLengthMs = unit;
    k.p.Run.MessageText = QStringLiteral("T E");
    SendTransmission(k.p);
    EXPECT_EQ(k.p.Timing.DashMs, dash) << unit;
    EXPECT_EQ(k.p.Timing.WordGapMs, word) << unit;
  }
}

// The first dot of S sees Escape held and the second sees it up, so the second dot throws and only
// one dot is heard. Drawing is ended, and the sound and port are closed, despite the exception.
TEST(Keying, EscapeReleasedAbandonsAtTheNextDot) {
  Keyer k;
  // Seen held at the first dot's examination, up at the second.
  k.fake.escapeDown = [](int examination, std::int64_t) { return examination == 1; };
  k.fake.drawingDepth = 1;
  EXPECT_THROW(EncodeCharacter(k.p, u'S'), RebuildRequest);
  EXPECT_EQ(k.Heard(50), ".");
  EXPECT_EQ(k.fake.drawingDepth, 0) << "drawing is ended before the rebuild";
  EXPECT_EQ(k.fake.liveSounds, 0);
  EXPECT_EQ(k.fake.openPorts, 0);
}

// E runs from 0 to 250 ms and T from 250 to 600 ms. The dash is never examined, so the release is
// first seen by the next E's dot at 600, where t ≥ 300 reads as up.
TEST(Keying, EscapeIsActedOnOnlyAtADotAfterItsRelease) {
  Keyer k;
  k.fake.escapeDown = [](int, std::int64_t t) { return t < 300; };
  // Seen held at the dot at 0 and let go during the dash; the next dot, at 600, acts on it.
  k.Send(QStringLiteral("ET"));
  EXPECT_EQ(k.Heard(50), ".-");
  EXPECT_THROW(k.Send(QStringLiteral("E")), RebuildRequest);

  Keyer held;
  // A key that is never seen up is never released, so all of SOS plays.
  held.fake.escapeDown = [](int, std::int64_t) { return true; };
  held.Send(QStringLiteral("SOS"));
  EXPECT_EQ(held.Heard(50), "...---...");

  Keyer away;
  away.fake.foreground = false;
  away.fake.escapeDown = [](int examination, std::int64_t) { return examination == 1; };
  away.Send(QStringLiteral("SOS"));
  EXPECT_EQ(away.Heard(50), "...---...") << "another window in front: nothing is seen";
}

// T T takes 0–350 and 350–700 ms. The taps made during it are examined only at E's dot, which
// throws and adds no complete tone to what is heard.
TEST(Keying, ATapDuringADashCountsAtTheNextDotAndADashAloneNeverLooks) {
  // Tapped while the dashes of "TT" sound: examined only at a dot, so at the E's one.
  Keyer k;
  k.fake.escapeTapped = [](int, std::int64_t t) { return t > 0; };
  k.Send(QStringLiteral("TT"));
  EXPECT_EQ(k.fake.examinations, 0) << "a dash never examines the keyboard";
  EXPECT_THROW(k.Send(QStringLiteral("E")), RebuildRequest);
  EXPECT_EQ(k.Heard(50), "--");
}

}  // namespace
}  // namespace tonvirke
