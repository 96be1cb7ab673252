// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/date_mask.h"

namespace tonvirke {

namespace {

// Pads with zeros to at least two digits; a wider value is kept whole, so 123 stays 123.
QString TwoDigits(int value) {
  return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// mid clips at the mask's end, so a token cut short there compares unequal and is copied as plain
// text.
bool TokenAt(const QString& mask, qsizetype at, QLatin1StringView token) {
  return QStringView(mask).mid(at, token.size()).compare(token, Qt::CaseInsensitive) == 0;
}

}  // namespace

QString FormatDateMask(const QString& mask, const DateTimeParts& when) {
  QString out;
  for (qsizetype i = 0; i < mask.size();) {
    if (mask[i] == QLatin1Char('%')) {
      // %yyyy is tried before the three-character tokens and pads the year to four digits, so year
      // 987 gives 0987.
      if (TokenAt(mask, i, QLatin1StringView("%yyyy"))) {
        out += QStringLiteral("%1").arg(when.year, 4, 10, QLatin1Char('0'));
        i += 5;
        continue;
      }
      struct Token {
        const char* text;
        int value;
      };
      const Token tokens[] = {{"%mm", when.month},
                              {"%dd", when.day},
                              {"%hh", when.hour},
                              {"%ii", when.minute},
                              {"%ss", when.second}};
      bool matched = false;
      for (const Token& t : tokens) {
        if (TokenAt(mask, i, QLatin1StringView(t.text))) {
          out += TwoDigits(t.value);
          i += 3;
          matched = true;
          break;
        }
      }
      // A % that starts no token falls through and is copied like any other character, so %x stays
      // %x.
      if (matched) continue;
    }
    out += mask[i];
    ++i;
  }
  return out;
}

}  // namespace tonvirke
