// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged settings files, unwritable folders and huge fields: defined results, no crash.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <random>

#include "app/main_screen.h"
#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "run/run_modes.h"
#include "settings/settings_file.h"
#include "temp_dir.h"

namespace tonvirke {
namespace {

using fake::FakePlatform;
using Faults = InTempDir;

// Seeding std::mt19937 with a fixed seed makes the bytes the same on every run, so a failing case
// can be reproduced; each byte is the low eight bits of one draw.
QByteArray RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  QByteArray out(static_cast<qsizetype>(n), '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Each case replaces the settings file, builds a fresh fake platform and program, and checks three
// things: the tone that loading yields, that no message box was raised, and that the file keeps
// its byte count.
TEST_F(Faults, DamagedSettingsFilesLoad) {
  struct Case {
    const char* name;
    QByteArray bytes;
    QString tone;  // what TN001 yields
  };
  // A well-formed first line followed by ten mebibytes of 'z' with no line end; the expected "600"
  // shows the field is still read from the first line despite the bulk after it.
  QByteArray big = QByteArray("TN001    600\r\n") + QByteArray(10 * 1024 * 1024, 'z');
  // The NUL case passes its length, 25, explicitly so the embedded NULs are kept; the first record
  // is broken by a NUL, so only the later "TN001    900" yields a value.
  const Case cases[] = {
      {"random bytes", RandomBytes(4096, 1), QString()},
      {"invalid UTF-8", "TN001    \xff\xfe\xc3\r\nTN003    \xe2\x82\r\n",
       QStringLiteral("\uFFFD\uFFFD\uFFFD")},
      {"NUL bytes",
       QByteArray("TN0\0"
                  "01    7\0TN001    900\0",
                  25),
       QStringLiteral("900")},
      {"10 MB", big, QStringLiteral("600")},
      {"only line ends", QByteArray(1000, '\n'), QString()},
      {"a lone surrogate in UTF-8", "TN001    \xed\xa0\x80", QStringLiteral("\uFFFD\uFFFD\uFFFD")},
  };
  for (const Case& c : cases) {
    // The file is written before the program is built, because the check reads the settings that
    // building the main screen leaves in the program.
    WriteBytes("tonvirke.cnf", c.bytes);
    FakePlatform fake;
    Program p(fake.facilities());
    p.ScreenWidth = 1280;
    p.ScreenHeight = 800;
    BuildMainScreen(p);
    EXPECT_EQ(p.Settings.ToneHz, c.tone) << c.name;
    EXPECT_TRUE(fake.Lines({"msgbox"}).empty()) << c.name;
    // An unchanged size shows that loading a damaged file neither rewrites nor truncates it.
    EXPECT_EQ(ReadBytes("tonvirke.cnf").size(), c.bytes.size()) << c.name << ": left as it was";
  }
}

// The immutable flag is used because root ignores permission bits; with the flag set, even root
// cannot create a file in the folder.
TEST_F(Faults, AFolderWithoutWritePermissionGivesTenBoxes) {
  // Setting FS_IMMUTABLE_FL needs the CAP_LINUX_IMMUTABLE capability, so the test only runs as
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "sets the immutable flag: needs root";
  std::filesystem::create_directory("locked");
  const int fd = ::open("locked", O_RDONLY);
  int flags = 0;
  // The current attribute flags are read first so that only the immutable bit is added and the
  // folder's other flags are kept.
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "needs root on ext4 or tmpfs";
  std::filesystem::current_path("locked");
  FakePlatform fake;
  Program p(fake.facilities());
  // A value set beforehand lets the later isEmpty check show that loading cleared the field
  // instead of leaving it as it was.
  p.Settings.ToneHz = QStringLiteral("stale");
  LoadSettings(p);
  // The flag is cleared before any check so the folder can still be removed afterwards, even if an
  // expectation fails.
  std::filesystem::current_path("..");
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(fake.Lines({"msgbox"}).size(), 10u);
  EXPECT_TRUE(p.Settings.ToneHz.isEmpty());
  EXPECT_FALSE(std::filesystem::exists("locked/tonvirke.cnf"));
}

TEST_F(Faults, FieldsOfAMillionCharactersRun) {
  FakePlatform fake;
  Program p(fake.facilities());
  p.ScreenWidth = 1280;
  p.ScreenHeight = 800;
  BuildMainScreen(p);
  const QString huge(1048576, u'9');
  for (int field : {26, 28, 32, 34, 36, 38}) fake.controls[field].text = huge;
  fake.controls[kMessageField].text =
      QString(1048576, u'!');  // no Morse code: passes without a sound
  fake.recording = false;
  RunTestTransmission(p);
  fake.recording = true;
  // A million nines is far outside int64, and ParseFieldNumber returns the int64 minimum for that,
  // as field_number_test checks.
  EXPECT_EQ(p.Run.ToneHz, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(fake.now, 0) << "every number is unusable: nothing waits";
  EXPECT_EQ(fake.ControlText(kStatusLine), QStringLiteral("Klart"));
  // The expected length is 1048577, one more than the 1048576 characters of the message.
  EXPECT_EQ(fake.controls[kSentText].length, 1048577);
}

}  // namespace
}  // namespace tonvirke
