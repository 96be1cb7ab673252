// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings_file.h"

namespace tonvirke {

// Each entry pairs a key with the KeyerSettings field it fills and that field's default. The array
// order is the row order that StageSettings uses, so entry 0 becomes row 1.
const std::array<SettingKey, 10> kSettingKeys = {{
    {"TN001", &KeyerSettings::ToneHz, "800"},
    {"TN002", &KeyerSettings::CharLengthMs, "50"},
    {"TN003", &KeyerSettings::MessageText, "TEST DE QX7ZAB ="},
    {"TN004", &KeyerSettings::CarrierMs, "4000"},
    {"TN005", &KeyerSettings::RepeatPauseMs, "2000"},
    {"TN006", &KeyerSettings::RepeatCount, "73"},
    {"TN007", &KeyerSettings::CarrierPauseMs, "1000"},
    {"TN008", &KeyerSettings::PortName, "COM1"},
    {"TN009", &KeyerSettings::StartTime, "2025-11-27 15:21"},
    {"TN010", &KeyerSettings::StopTime, "2025-11-30 09:30"},
}};

namespace {

// Keys are padded with spaces to this width, so a value starts at index 9. For example, "TN001"
// gets four spaces and the line reads "TN001    800".
constexpr qsizetype kKeyColumns = 9;

// What ends a line on reading is written as a space, so that a value never splits its line
// (a pasted line break would cut the value and could carry a line of another setting).
QString OneLine(QString value) {
  for (QChar& c : value) {
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(u'\0')) {
      c = QLatin1Char(' ');
    }
  }
  return value;
}

}  // namespace

QString ReadSettingValue(Program& p, const QString& key) {
  auto file = p.fx.files.OpenRead(kSettingsFileName);
  if (!file) {
    p.fx.windows.ShowMessageBox(QStringLiteral("Information"),
                                QStringLiteral("Couldn't open the file"));
    return {};
  }
  QString value;
  while (!file->AtEnd()) {
    const QString line = file->ReadLine();
    // The first nine characters, less trailing spaces, form the key field. A line shorter than
    // that is compared whole. Every line is read, so a later line with the same key replaces an
    // earlier value.
    QStringView keyField = QStringView(line).left(kKeyColumns);
    while (keyField.endsWith(QLatin1Char(' '))) keyField.chop(1);
    if (keyField == key) value = line.mid(kKeyColumns);
  }
  file->Close();
  return value;
}

void WriteSettingsFile(Program& p, TextFile& file) {
  for (int r = 1; r <= 10; ++r) {
    const QString& key = p.Table[r][1];
    // The five-character keys get a pad of 4. A key of nine or more characters is written with no
    // padding.
    const qsizetype pad = kKeyColumns - key.size();
    file.Write(pad > 0 ? key + QString(pad, QLatin1Char(' ')) : key);
    file.WriteLine(OneLine(p.Table[r][2]));
  }
}

// Row i + 1 receives key i, so row 0 and column 0 of the table are never written.
void StageSettings(Program& p, const KeyerSettings& values) {
  for (std::size_t i = 0; i < kSettingKeys.size(); ++i) {
    p.Table[i + 1][1] = QString::fromLatin1(kSettingKeys[i].key);
    p.Table[i + 1][2] = values.*kSettingKeys[i].field;
  }
}

void ClearSettingsTable(Program& p) {
  for (int r = 1; r <= 10; ++r) {
    p.Table[r][1].clear();
    p.Table[r][2].clear();
  }
}

void LoadSettings(Program& p) {
  // The probe only checks that the file opens for reading. When it does not, the defaults are
  // staged, appended to a new file and cleared from the table again. A failed append is not
  // reported here, but each of the ten reads below then reports that it cannot open the file and
  // yields an empty value.
  if (auto probe = p.fx.files.OpenRead(kSettingsFileName)) {
    probe->Close();
  } else {
    KeyerSettings defaults;
    for (const SettingKey& k : kSettingKeys) defaults.*k.field = QString::fromUtf8(k.defaultValue);
    StageSettings(p, defaults);
    if (auto file = p.fx.files.OpenAppend(kSettingsFileName)) {
      WriteSettingsFile(p, *file);
      file->Close();
    }
    ClearSettingsTable(p);
  }
  // Each setting opens and scans the file on its own, so the last line for a key wins.
  for (const SettingKey& k : kSettingKeys) {
    p.Settings.*k.field = ReadSettingValue(p, QString::fromLatin1(k.key));
  }
}

}  // namespace tonvirke
