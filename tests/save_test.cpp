// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "app/main_screen.h"
#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "run/info_window.h"
#include "screen_fixture.h"
#include "settings/save.h"

namespace tonvirke {
namespace {

using fake::FakePlatform;

class Save : public BuiltScreen {
 protected:
  // Saves; true when it ended in a rebuild, which is then performed.
  bool SaveAndRebuild() {
    // SaveSettings reports success by throwing RebuildRequest. A normal return means the save did
    // not end in a rebuild, as when the write failed.
    try {
      SaveSettings(p);
    } catch (const RebuildRequest&) {
      // The depth is read before BuildMainScreen begins drawing again, so a test can check that
      // the save ended its own drawing first.
      depthAtRebuild = fake.drawingDepth;
      BuildMainScreen(p);
      return true;
    }
    return false;
  }
  // Stays -1 unless a rebuild request was caught.
  int depthAtRebuild = -1;
};

// Fields hold odd texts (empty, padded, not a date, non-ASCII), and all of them are saved as
// typed. Fields left alone keep the built screen's values, e.g. TN004 4000 and TN007 1000.
TEST_F(Save, WritesTheFieldsInKeyOrderAndRebuildsFromTheFile) {
  SetField(kToneField, QStringLiteral("700"));
  SetField(kUnitField, QString());
  SetField(kMessageField, QStringLiteral("  CQ DX  "));
  SetField(kPortField, QStringLiteral("TTYUSB0"));
  SetField(kStartField, QStringLiteral("when the sun sets"));
  // Start and stop are not checked as dates: the impossible month and hour are written unchanged.
  SetField(kStopField, QStringLiteral("2025-13-45 99:99"));
  // Non-ASCII letters are written as UTF-8, two bytes each in the expected file.
  SetField(kRepeatPauseField, QStringLiteral("ÅÄÖ"));
  ASSERT_TRUE(SaveAndRebuild());
  // Each line is the five-character key, four spaces of padding, then the value and CR LF. The
  // message keeps its own leading and trailing spaces after the padding.
  EXPECT_EQ(ReadBytes("tonvirke.cnf"),
            QByteArray("TN001    700\r\nTN002    \r\nTN003      CQ DX  \r\nTN004    4000\r\n"
                       "TN005    \xc3\x85\xc3\x84\xc3\x96\r\nTN006    73\r\nTN007    1000\r\n"
                       "TN008    TTYUSB0\r\nTN009    when the sun sets\r\n"
                       "TN010    2025-13-45 99:99\r\n"));
  // Two confirmation beeps. The second starts 300 ms after the first, by the timeline's leading
  // timestamps.
  EXPECT_EQ(fake.Lines({"beep"}), (std::vector<std::string>{"0 beep 800 300", "300 beep 600 300"}));
  const auto labels = fake.Lines({"label"});
  // The confirmation label shows at once, and 600 ms later it is overwritten with a single space,
  // five pixels further left.
  EXPECT_EQ(labels[0], "0 label 13 130,680,200,20 \"Data är sparad\"");
  EXPECT_EQ(labels[1], "600 label 13 125,680,200,20 \" \"");
  EXPECT_EQ(fake.ControlText(kUnitField), QString());
  EXPECT_EQ(fake.ControlText(kMessageField), QStringLiteral("  CQ DX  "));
  EXPECT_EQ(fake.ControlText(kRepeatPauseField), QStringLiteral("ÅÄÖ"));
  // The saved port reaches the live settings, so later runs use it.
  EXPECT_EQ(p.Settings.PortName, QStringLiteral("TTYUSB0"));
  EXPECT_FALSE(fake.Has(kSaveNote)) << "the rebuilt screen has no confirmation label";
  // Depth 0 means every drawing the screen had begun was ended before SaveSettings threw.
  EXPECT_EQ(depthAtRebuild, 0) << "drawing was ended before the rebuild";
  // The staging table used to write the file is emptied again after the save.
  for (const auto& row : p.Table) {
    for (const QString& cell : row) EXPECT_TRUE(cell.isEmpty());
  }
}

TEST_F(Save, EveryFieldReachesTheSettingItNames) {
  // Each field typed with a text of its own, and found on its own line of the saved file.
  const std::pair<int, const char*> rows[] = {
      {kToneField, "TN001"},         {kUnitField, "TN002"},        {kMessageField, "TN003"},
      {kCarrierField, "TN004"},      {kRepeatPauseField, "TN005"}, {kRepeatCountField, "TN006"},
      {kCarrierPauseField, "TN007"}, {kPortField, "TN008"},        {kStartField, "TN009"},
      {kStopField, "TN010"}};
  // Each field gets a text built from its own control number, so a value filed under the wrong key
  // would be caught.
  for (const auto& [field, key] : rows) SetField(field, QStringLiteral("typed in %1").arg(field));
  ASSERT_TRUE(SaveAndRebuild());
  const QByteArray file = ReadBytes("tonvirke.cnf");
  for (const auto& [field, key] : rows) {
    // Matches the exact key, four spaces, value and CR LF, which checks both the field-to-key
    // mapping and the line format.
    EXPECT_TRUE(file.contains(
        QStringLiteral("%1    typed in %2\r\n").arg(QLatin1String(key)).arg(field).toUtf8()))
        << key << " does not hold field " << field;
    // After the rebuild, each field shows its value again.
    EXPECT_EQ(fake.ControlText(field), QStringLiteral("typed in %1").arg(field)) << "shown again";
  }
}

TEST_F(Save, ReplacesALongerOldFileCompletely) {
  // The old file is 5000 bytes, far longer than the new contents, so any leftover byte would show
  // up as 'x'.
  WriteBytes("tonvirke.cnf", QByteArray(5000, 'x'));
  SetField(kMessageField, QStringLiteral("E"));
  ASSERT_TRUE(SaveAndRebuild());
  const QByteArray file = ReadBytes("tonvirke.cnf");
  EXPECT_FALSE(file.contains('x'));
  // Untouched fields are written with the built screen's values, 800 and 50 for the first two
  // keys.
  EXPECT_TRUE(file.startsWith("TN001    800\r\nTN002    50\r\nTN003    E\r\n"));
  // Only the settings file is left in the directory: no other file survives the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temp left";
}

TEST_F(Save, WithoutABeepItSavesSilently) {
  // Without the beep facility the save still succeeds and rebuilds. Only the beeps are missing.
  fake.beepAvailable = false;
  ASSERT_TRUE(SaveAndRebuild());
  EXPECT_TRUE(fake.Lines({"beep"}).empty());
}

// Sets or clears the immutable attribute, which even root cannot write through.
bool SetImmutable(const char* path, bool on) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
  // Fails when the file cannot be opened, e.g. when it does not exist.
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes. The set is skipped
  // when that read failed.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The same scenario runs twice: once with the settings file made immutable, once inside a 16k
// tmpfs that the 40000-character message cannot fit into. Each case needs root and is skipped
// without it.
TEST_F(Save, AFailedSaveIsReportedAndLosesNothing) {
  // (A writable file in a read-only folder is rewritten in place: see the text file tests.)
  enum class How { ReadOnlyFile, FullDisk };
  for (How how : {How::ReadOnlyFile, How::FullDisk}) {
    // Working in a subfolder lets the tmpfs be mounted over it and keeps the fixture's own files
    // out of the way.
    std::filesystem::create_directory("sub");
    const auto home = std::filesystem::current_path();
    bool mounted = false;
    if (how == How::FullDisk) {
      mounted = ::mount("tmpfs", "sub", "tmpfs", 0, "size=16k") == 0;
      if (!mounted) GTEST_SKIP() << "a small tmpfs stands for a full disk: needs root";
    }
    std::filesystem::current_path("sub");
    FakePlatform local;
    Program q(local.facilities());
    q.ScreenWidth = 1280;
    q.ScreenHeight = 800;
    // The program and fake are separate from the fixture's and are built inside the subfolder. The
    // file as it stands right after this build is the baseline a failed save must leave unchanged.
    BuildMainScreen(q);
    const QByteArray before = ReadBytes("tonvirke.cnf");
    // A copy of the loaded settings, to show later that the port was not replaced.
    const KeyerSettings loaded = q.Settings;
    const char* locked = "tonvirke.cnf";
    if (how != How::FullDisk) {
      if (::geteuid() != 0) GTEST_SKIP() << "sets the immutable flag: needs root";
      ASSERT_TRUE(SetImmutable(locked, true));
    }
    local.controls[kToneField].text = QStringLiteral("900");
    local.controls[kPortField].text = QStringLiteral("TTYUSB0");
    // Ten characters fit anywhere; 40000 overflow the small tmpfs.
    local.controls[kMessageField].text = QString(how == How::FullDisk ? 40000 : 10, u'E');
    // Drops the build's entries so only the save's own output is checked.
    local.timeline.clear();
    bool rebuilt = false;
    try {
      SaveSettings(q);
    } catch (const RebuildRequest&) {
      rebuilt = true;
    }
    // The flag is cleared before reading back and cleaning up, since remove_all cannot delete an
    // immutable file.
    if (how != How::FullDisk) SetImmutable(locked, false);
    const QByteArray after = ReadBytes("tonvirke.cnf");
    // Counted while still inside the subfolder. One entry means only the settings file is there.
    const auto entries = std::distance(std::filesystem::directory_iterator("."), {});
    std::filesystem::current_path(home);
    // Unmounted before remove_all so the folder itself can be deleted.
    if (mounted) ::umount("sub");
    std::filesystem::remove_all("sub");

    // The case index goes into each failure message to tell the two runs apart.
    const int c = static_cast<int>(how);
    EXPECT_FALSE(rebuilt) << c;
    EXPECT_EQ(after, before) << c << ": the old file is unchanged";
    EXPECT_EQ(entries, 1) << c << ": no temporary file left";
    EXPECT_EQ(local.Lines({"msgbox"}),
              std::vector<std::string>{"0 msgbox Information: Couldn't save the file"})
        << c;
    // A failure gives neither the confirmation beeps nor the confirmation label.
    EXPECT_TRUE(local.Lines({"beep", "label"}).empty()) << c << ": no confirmation";
    EXPECT_EQ(local.ControlText(kToneField), QStringLiteral("900")) << c << ": typed values stay";
    // Nothing was saved, so the live settings keep the port loaded at build time.
    EXPECT_EQ(q.Settings.PortName, loaded.PortName) << c << ": runs keep the loaded port";
    for (const auto& row : q.Table) {
      for (const QString& cell : row) EXPECT_TRUE(cell.isEmpty()) << c;
    }
  }
}

TEST_F(Save, InformationWindowDestroyedByAnotherClientEndsAsAvslutaInfoDoes) {
  // The main window's end is not the information window's: only its own ends the loop.
  fake.events = {{EventCode::WindowLost, kMainWindow, 100, {}},
                 {EventCode::WindowLost, kInfoWindow, 100, {}},
                 {EventCode::Control, kInfoCloseButton, 100, {}}};
  // The information window's loop ends by throwing RebuildRequest.
  EXPECT_THROW(ShowInfoWindow(p), RebuildRequest);
  // The window closes at 200 ms, after two 100 ms events. The close-button event stays queued,
  // hence one event left.
  EXPECT_EQ(fake.Lines({"close"}), std::vector<std::string>{"200 close 53"});
  EXPECT_EQ(fake.events.size(), 1u);
  EXPECT_EQ(fake.drawingDepth, 0);
}

TEST_F(Save, InformationWindowTextsAndItsOwnLoop) {
  // A main-window button, a close request and a 1000 ms timer tick are all ignored. Only the close
  // button ends the loop.
  fake.events = {{EventCode::Control, kTestButton, 100, {}},
                 {EventCode::Close, 0, 100, {}},
                 {EventCode::Timer, 0, 1000, {}},
                 {EventCode::Control, kInfoCloseButton, 100, {}}};
  // Escape reads as held the whole time. Because it is never examined here, it has no effect.
  fake.escapeDown = [](int, std::int64_t) { return true; };
  EXPECT_THROW(ShowInfoWindow(p), RebuildRequest);
  // The timer tick at 1200 ms (100 + 100 + 1000) refreshes the clock label while this window is
  // current. The close follows the last 100 ms event, at 1300.
  const std::vector<std::string> expected = {
      "0 window 53 0,0,600,600",
      "0 label 54 230,30,300,30 \"Information\"",
      "0 label 55 40,70,550,20 \"Följande morsetecken hanteras av programmet.\"",
      "0 label 56 40,100,550,20 \"A .-   B -...   C -.-.   D -..   E .     F ..-.   G --.   "
      "H ....   I ..   J .---   K -.-   L .-..   M --   N -.   O ---   P .--.\"",
      "0 label 57 40,120,550,20 \"Q --.-   R .-.   S ...   T -   U ..-   V ...-   W .--   "
      "X -..-   Y -.--   Z --..   Å .--.-   Ä .-.-   Ö ---.   @ .--.-.\"",
      "0 label 58 40,140,550,20 \"1 .----   2 ..---   3 ...--   4 ....-    5 .....   "
      "6 -....   7 --...   8 ---..   9 ----.   0 -----\"",
      "0 label 59 40,160,550,20 \"(.) .-.-.-   (,) --..--   (-) -....-   (=) -...-   "
      "(+) .-.-.   (*) ...-.-   (/) -..-.   (?) ..--..\"",
      "0 label 60 40,190,550,20 \"För att styra en sändare används pin 4 och pin 5 i det "
      "seriella uttaget.\"",
      "0 label 61 40,210,550,20 \"Pin 5 är jord och pin 4 är DTR. DTR sätts hög när ett "
      "tecken skall sändas och lite beroende på ditt \"",
      "0 label 62 40,230,550,20 \"RS-232 kort kan antal volt skilja. Du behöver "
      "förmodligen en diod för att hantera den positiva delen\"",
      "0 label 63 40,250,550,20 \"av signalen. Din nycklingsenhet bygger du runt en lite "
      "kraftigare transistor, inga konstigheter där!\"",
      "0 label 64 40,270,550,20 \"Lämna fältet för kommunikationsporten tomt om du inte "
      "vill nyckla via den!\"",
      "0 label 65 40,400,550,20 \"\"",
      "0 button 66 250,550,100,20 \"Avsluta Info\"",
      "0 label 17 950,30,300,40 \"2025-11-27 15:21:07\"",
      "1200 label 17 950,30,300,40 \"2025-11-27 15:21:08\"",
      "1300 close 53",
  };
  EXPECT_EQ(fake.Lines({"window", "label", "button", "close"}), expected);
  // The clock's control stays in window 7.
  EXPECT_EQ(fake.controls[kClock].window, 7) << "the clock stays in the main window";
  EXPECT_EQ(fake.examinations, 0) << "Escape is not examined while the window is open";
  EXPECT_TRUE(fake.Lines({"tone", "wait"}).empty()) << "main-window buttons start nothing";
  EXPECT_EQ(fake.drawingDepth, 0);
}

TEST_F(Save, InformationWindowShowsEveryTableEntryWithItsCode) {
  // The window closes at once; only the labels it drew are checked.
  fake.events = {{EventCode::Control, kInfoCloseButton, 0, {}}};
  EXPECT_THROW(ShowInfoWindow(p), RebuildRequest);
  QString all;
  // Joins every label text with spaces, so each character and its code can be found whichever
  // label holds it.
  for (const auto& e : fake.timeline) {
    if (e.kind == "label") all += QString::fromStdString(e.text) + u' ';
  }
  for (const char* pair : {"A .-", "Å .--.-", "Ö ---.", "@ .--.-.", "0 -----", "(-) -....-",
                           "(,) --..--", "(*) ...-.-", "(?) ..--.."}) {
    EXPECT_TRUE(all.contains(QString::fromUtf8(pair))) << pair;
  }
}

}  // namespace
}  // namespace tonvirke
