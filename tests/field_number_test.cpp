// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/field_number.h"

#include <gtest/gtest.h>

#include <limits>

namespace tonvirke {
namespace {

// The value ParseFieldNumber returns for magnitudes beyond int64 and for NaN, as the cases below
// show.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The cases show the rules: leading blanks are skipped, reading stops at the first character that
// cannot continue a number, and the value passes through single precision and is rounded to
// nearest with ties to even. For example, "123456789" lies where floats are spaced 8 apart;
// 123456789/8 = 15432098.625, which rounds to 15432099 × 8 = 123456792.
TEST(ParseFieldNumber, FollowsTheFieldRules) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"800", 800},
      {" 800", 800},
      {"\t 800", 800},
      {"800 Hz", 800},
      {"3 sändningar", 3},
      {"800.5", 800},  // ties to even
      {"801.5", 802},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"0.5", 0},
      {"0.51", 1},
      {"1,5", 1},  // a comma is no decimal point
      {"1e1", 10},
      {"1E1", 10},
      {"2.5e0", 2},
      {"16777217", 16777216},  // through single precision
      {"16777216", 16777216},
      {"123456789", 123456792},
      {"1e30", kMin},
      {"-1e30", kMin},
      {"9.3e18", kMin},
      {"-9.2233720e18", kMin},  // exactly -2^63 in single precision
      {"9.2e18", 9200000267938955264},
      {"1e400", kMin},
      {"1e-400", 0},
      {"inf", 0},
      {"infinity", 0},
      {"+INFINITY", kMin},
      {"-infinity", kMin},
      {"+Infinity ", 0},  // not the whole text: "+" alone is no number
      {"nan", kMin},
      {"NaN", kMin},
      {"0x10", 0},
      {"+5", 5},
      {"-5", -5},
      {"-", 0},
      {"+", 0},
      {".", 0},
      {".5", 0},
      {".6", 1},
      {"5.", 5},
      {"-.7", -1},
      {"1e", 1},
      {"1e+", 1},
      {"1e-", 1},
      {"2e-1", 0},
      {"--5", 0},
      {"5-", 5},
      {"００", 0},  // full-width digits are not decimal digits here
  };
  for (const Case& c : cases) {
    // The text is quoted in the failure message so that empty and blank inputs can be told apart.
    EXPECT_EQ(ParseFieldNumber(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
  }
}

// "0." followed by 1048574 zeros and a final 1 is 1e-1048575, which underflows to 0. A text of
// only spaces reads like an empty one.
TEST(ParseFieldNumber, HugeTextsAreHandled) {
  EXPECT_EQ(ParseFieldNumber(QString(1048576, u'9')), kMin);
  EXPECT_EQ(ParseFieldNumber(QStringLiteral("0.") + QString(1048574, u'0') + u'1'), 0);
  EXPECT_EQ(ParseFieldNumber(QString(1048576, u' ')), 0);
}

}  // namespace
}  // namespace tonvirke
