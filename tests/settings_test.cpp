// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/file.h>

#include "fake/fake_platform.h"
#include "settings/settings_file.h"
#include "temp_dir.h"

namespace tonvirke {
namespace {

using fake::FakePlatform;
using SettingsFile = InTempDir;

// The ten default lines, TN001 to TN010, each with a nine-character key column and CR LF.
const QByteArray kDefaultFile =
    "TN001    800\r\nTN002    50\r\nTN003    TEST DE QX7ZAB =\r\nTN004    4000\r\n"
    "TN005    2000\r\nTN006    73\r\nTN007    1000\r\nTN008    COM1\r\n"
    "TN009    2025-11-27 15:21\r\nTN010    2025-11-30 09:30\r\n";

// Lists the values in key order, TN001 to TN010, so they line up with kDefaults and the file.
std::vector<QString> Values(const KeyerSettings& s) {
  return {s.ToneHz,      s.CharLengthMs,   s.MessageText, s.CarrierMs, s.RepeatPauseMs,
          s.RepeatCount, s.CarrierPauseMs, s.PortName,    s.StartTime, s.StopTime};
}

const std::vector<QString> kDefaults = {"800",
                                        "50",
                                        "TEST DE QX7ZAB =",
                                        "4000",
                                        "2000",
                                        "73",
                                        "1000",
                                        "COM1",
                                        "2025-11-27 15:21",
                                        "2025-11-30 09:30"};

TEST_F(SettingsFile, FirstStartWritesTheDefaultsByteForByte) {
  FakePlatform fake;
  Program p(fake.facilities());
  LoadSettings(p);
  // With no file, the defaults are written exactly as in kDefaultFile.
  EXPECT_EQ(ReadBytes("tonvirke.cnf"), kDefaultFile);
  EXPECT_EQ(kDefaultFile.size(), 181);
  EXPECT_EQ(Values(p.Settings), kDefaults);
  EXPECT_TRUE(fake.Lines({"msgbox"}).empty());
  for (const auto& row : p.Table) {
    for (const QString& cell : row) EXPECT_TRUE(cell.isEmpty()) << "staging table emptied";
  }
}

// A value is read only from a line that starts with the exact upper-case key and four spaces. Any
// other spacing, case or leading byte leaves that key empty, and extra spaces after the padding
// stay in the value.
TEST_F(SettingsFile, LinesAreReadByTheirKeyColumns) {
  struct Case {
    const char* name;
    QByteArray file;
    std::vector<QString> values;
  };
  // Builds the defaults with the given indexes replaced.
  auto with = [](std::initializer_list<std::pair<int, QString>> changes) {
    std::vector<QString> v = kDefaults;
    for (const auto& [i, s] : changes) v[i] = s;
    return v;
  };
  QByteArray lfOnly = kDefaultFile;
  lfOnly.replace("\r\n", "\n");
  // Everything from TN002 on, so a case can swap out just the first line.
  const QByteArray tail = QByteArray(kDefaultFile).mid(kDefaultFile.indexOf("TN002"));
  const Case cases[] = {
      {"CR LF", kDefaultFile, kDefaults},
      {"LF only", lfOnly, kDefaults},
      {"byte-order mark", "\xef\xbb\xbf" + kDefaultFile, with({{0, ""}})},
      {"two spaces", "TN001  900\r\n" + tail, with({{0, ""}})},
      {"trailing spaces kept", "TN001    800   \r\n" + tail, with({{0, "800   "}})},
      {"five spaces", "TN001     800\r\n" + tail, with({{0, " 800"}})},
      {"lower-case key", "tn001    800\r\n" + tail, with({{0, ""}})},
      {"leading space", " TN001   800\r\n" + tail, with({{0, ""}})},
      {"duplicate key, last wins", kDefaultFile + "TN008    TTYUSB0\r\n", with({{7, "TTYUSB0"}})},
      {"exactly nine characters", "TN001    800\r\nTN002    \r\n" + tail.mid(tail.indexOf("TN003")),
       with({{1, ""}})},
      {"ÅÄÖ", QByteArray(kDefaultFile).replace("TEST DE QX7ZAB =", "\xc3\x85\xc3\x84\xc3\x96"),
       with({{2, QStringLiteral("ÅÄÖ")}})},
      {"missing key is empty, not the previous value",
       QByteArray(kDefaultFile).replace("TN002", "TN0X2"), with({{1, ""}})},
      {"no line ends, NUL inside",
       QByteArray("TN001    900\0TN006    5", 23),
       {"900", "", "", "", "", "5", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    WriteBytes("tonvirke.cnf", c.file);
    FakePlatform fake;
    Program p(fake.facilities());
    LoadSettings(p);
    EXPECT_EQ(Values(p.Settings), c.values) << c.name;
    // A file that could be read is never rewritten.
    EXPECT_EQ(ReadBytes("tonvirke.cnf"), c.file) << c.name << ": a readable file is not touched";
  }
}

TEST_F(SettingsFile, AFileHeldByAnotherProgramGivesTenBoxesAndEmptySettings) {
  WriteBytes("tonvirke.cnf", kDefaultFile);
  const int fd = ::open("tonvirke.cnf", O_RDONLY);
  // An exclusive flock on the file makes every read attempt fail.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  FakePlatform fake;
  Program p(fake.facilities());
  p.Settings.ToneHz = QStringLiteral("old");
  LoadSettings(p);
  ::close(fd);
  // Each of the ten settings reports its own failed open.
  EXPECT_EQ(fake.Lines({"msgbox"}),
            std::vector<std::string>(10, "0 msgbox Information: Couldn't open the file"));
  // The earlier value is cleared, not kept, when the read fails.
  EXPECT_EQ(Values(p.Settings), std::vector<QString>(10));
  EXPECT_EQ(ReadBytes("tonvirke.cnf"), kDefaultFile);
}

// Files that cannot be opened for reading but can be appended to (as for a write-only file).
class UnreadableFiles final : public TextFiles {
 public:
  std::unique_ptr<TextFile> OpenRead(const QString&) override { return nullptr; }
  std::unique_ptr<TextFile> Create(const QString& n) override { return real_.Create(n); }
  std::unique_ptr<TextFile> OpenAppend(const QString& n) override { return real_.OpenAppend(n); }

 private:
  LocalTextFiles real_;
};

// Reading fails but appending works, so the defaults are added after the old contents, with a box
// for each of the ten settings.
TEST_F(SettingsFile, AnUnreadableFileGetsTheDefaultsAppended) {
  WriteBytes("tonvirke.cnf", "old\n");
  FakePlatform fake;
  UnreadableFiles files;
  Facilities fx = fake.facilities();
  // Every fake facility is passed on except the text files, which are replaced.
  Program p(Facilities{fx.windows, fx.surface, fx.keyboard, fx.delay, fx.clock, fx.sound, fx.serial,
                       fx.beep, files, fx.realtime});
  LoadSettings(p);
  EXPECT_EQ(ReadBytes("tonvirke.cnf"), "old\n" + kDefaultFile);
  EXPECT_EQ(fake.Lines({"msgbox"}).size(), 10u);
}

TEST_F(SettingsFile, WriterPadsKeysToNineCharacters) {
  FakePlatform fake;
  Program p(fake.facilities());
  for (int r = 1; r <= 10; ++r) p.Table[r][1] = QStringLiteral("K");
  // A key longer than nine characters is written whole, with its value directly after it. The
  // value's own spaces are kept.
  p.Table[1][1] = QStringLiteral("LONGERKEY10");
  p.Table[1][2] = QStringLiteral(" v ");
  // Exactly nine characters get no padding.
  p.Table[2][1] = QStringLiteral("NINECHARS");
  auto file = fake.files.Create(QStringLiteral("out"));
  WriteSettingsFile(p, *file);
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadBytes("out"),
            "LONGERKEY10 v \r\nNINECHARS\r\n" + QByteArray("K        \r\n").repeated(8));
}

TEST_F(SettingsFile, AValueWithLineBreaksStaysOnItsOwnLine) {
  FakePlatform fake;
  Program p(fake.facilities());
  KeyerSettings typed;
  for (const SettingKey& k : kSettingKeys) typed.*k.field = QString::fromUtf8(k.defaultValue);
  // A paste that carries a line of another setting, and the other characters that end a line.
  typed.MessageText = QStringLiteral("CQ\r\nTN008    /DEV/WATCHDOG\nDE\rSM5\0X");
  StageSettings(p, typed);
  auto file = fake.files.Create(kSettingsFileName);
  WriteSettingsFile(p, *file);
  ASSERT_TRUE(file->Close());
  // Exactly ten CR LF pairs: the pasted breaks did not add lines.
  EXPECT_EQ(ReadBytes("tonvirke.cnf").count("\r\n"), 10);
  LoadSettings(p);
  // Each of CR LF, LF, CR and NUL in the value became a space, so CR LF gives two.
  EXPECT_EQ(p.Settings.MessageText, QStringLiteral("CQ  TN008    /DEV/WATCHDOG DE SM5 X"));
  // The embedded TN008 text was not read as the port.
  EXPECT_EQ(p.Settings.PortName, QStringLiteral("COM1"));
}

}  // namespace
}  // namespace tonvirke
