// SPDX-License-Identifier: GPL-3.0-or-later
// Resources stay level: a hundred screen rebuilds and ten thousand transmissions on the real
// Qt windows (offscreen) leave the descriptors and resident memory where they were after the
// first.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QKeyEvent>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/main_screen.h"
#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "platform/files/text_files.h"
#include "platform/qt/drawing_surface.h"
#include "platform/qt/window_system.h"
#include "platform/realtime/realtime_threads.h"
#include "platform/sdl/sdl_sound.h"
#include "platform/sdl/sound_beep.h"
#include "platform/serial/keying_line.h"
#include "platform/serial/serial_port.h"
#include "platform/system/delay.h"
#include "platform/system/local_clock.h"
#include "platform/x11/keyboard.h"
#include "run/run_modes.h"
#include "temp_dir.h"

namespace tonvirke {
namespace {

struct Usage {
  long descriptors;
  long residentKb;
};

Usage Now() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  const auto fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  return {static_cast<long>(fds), resident * sysconf(_SC_PAGESIZE) / 1024};
}

class Resources : public InTempDir {
 protected:
  fake::FakePlatform fake;
  QtWindowSystem windows;
  QtDrawingSurface surface{windows};
  keying::Timeline timeline;
  RealDelay delay{&timeline};
  RealLocalClock clock;
  SdlSound sound;
  KeyingLine line{timeline};
  LinePorts serial{line, timeline};
  SoundBeep beep{sound, delay};
  LocalTextFiles files;
  RealtimeThreads realtime;
};

TEST_F(Resources, AHundredRebuildsHoldWhatTheFirstHeld) {
  Program p(Facilities{windows, surface, fake.keyboard, delay, clock, sound, serial, beep, files,
                       fake.realtime});
  p.ScreenWidth = 1280;
  p.ScreenHeight = 800;
  Usage first{};
  for (int i = 0; i < 100; ++i) {
    BuildMainScreen(p);
    QCoreApplication::processEvents();
    if (i == 4) first = Now();  // after the first few, once Qt's caches have filled
  }
  const Usage last = Now();
  std::printf("rebuilds: %ld descriptors, %ld kB after 5; %ld descriptors, %ld kB after 100\n",
              first.descriptors, first.residentKb, last.descriptors, last.residentKb);
  EXPECT_EQ(last.descriptors, first.descriptors);
  EXPECT_LT(last.residentKb - first.residentKb, 2048);
  EXPECT_EQ(windows.ControlCount(), 35u);  // the banner and the 34 controls, nothing left over
}

TEST_F(Resources, TenThousandTransmissionsHoldWhatTheFirstHeld) {
  setenv("SDL_AUDIODRIVER", "none", 1);  // no sound output: every element is skipped
  fake.recording = false;  // the fake surface would otherwise keep a timeline of every pump
  Program p(Facilities{windows, fake.surface, fake.keyboard, delay, clock, sound, serial, beep,
                       files, realtime});
  p.ScreenWidth = 1280;
  p.ScreenHeight = 800;
  BuildMainScreen(p);
  auto set = [](const char* text) { return QString::fromUtf8(text); };
  windows.CreateField(kUnitField, {320, 310, 50, 20}, set("0"), false);
  windows.CreateField(kMessageField, {320, 340, 900, 20}, set("TEST DE QX7ZAB ="), true);
  windows.CreateField(kCarrierField, {320, 400, 50, 20}, set("0"), false);
  windows.CreateField(kRepeatPauseField, {320, 460, 50, 20}, set("0"), false);
  windows.CreateField(kRepeatCountField, {320, 490, 50, 20}, set("100"), false);
  RunRepeated(p);
  const Usage first = Now();
  windows.CreateField(kRepeatCountField, {320, 490, 50, 20}, set("10000"), false);
  RunRepeated(p);
  const Usage last = Now();
  std::printf(
      "transmissions: %ld descriptors, %ld kB after 100; %ld descriptors, %ld kB after "
      "10,100\n",
      first.descriptors, first.residentKb, last.descriptors, last.residentKb);
  EXPECT_EQ(p.CounterText, QStringLiteral(" 10000"));
  EXPECT_EQ(last.descriptors, first.descriptors);
  EXPECT_LT(last.residentKb - first.residentKb, 2048);
  EXPECT_EQ(serial.OpenCount(), 0u);
  EXPECT_EQ(sound.HeldSounds(), 0u);
}

// Without an X server (here the offscreen platform, as natively on Wayland) Escape is read from
// the toolkit's key events: a press and release that arrive together count as a tap, and only
// the keyed window's keys count.
TEST_F(Resources, WithoutX11EscapeComesFromTheKeyedWindowsKeyEvents) {
  windows.OpenWindow(7, {0, 0, 400, 300}, QStringLiteral("keyed"));
  surface.Open(7, {0, 0, 400, 300});
  windows.OpenWindow(53, {0, 0, 200, 200}, QStringLiteral("other"));
  X11Keyboard keyboard(surface);
  ASSERT_TRUE(keyboard.Init());
  auto tap = [](QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
  };
  QWidget* keyed = windows.Window(7);
  keyed->activateWindow();
  QApplication::setActiveWindow(keyed);
  keyboard.Examine();
  ASSERT_FALSE(keyboard.EscapeReleased());
  tap(windows.Window(53));
  keyboard.Examine();
  EXPECT_FALSE(keyboard.EscapeReleased()) << "a key of another window";
  tap(keyed);
  keyboard.Examine();
  EXPECT_TRUE(keyboard.EscapeReleased());
  keyboard.Examine();
  EXPECT_FALSE(keyboard.EscapeReleased()) << "once";

  // A tap made just before the keyed window is rebuilt is not a tap in the new one.
  tap(keyed);
  windows.OpenWindow(7, {0, 0, 400, 300}, QStringLiteral("keyed again"));
  surface.Open(7, {0, 0, 400, 300});
  QApplication::setActiveWindow(windows.Window(7));
  keyboard.Examine();
  EXPECT_FALSE(keyboard.EscapeReleased()) << "a tap outlived the window it was made in";
  tap(windows.Window(7));
  keyboard.Examine();
  EXPECT_TRUE(keyboard.EscapeReleased()) << "a tap in the new window counts";
  keyboard.Release();
  windows.ReleaseAll();
}

// The fake stands in for the real window system in the unit tests: where the real one makes
// nothing (the current window has been closed), neither does the fake.
TEST_F(Resources, TheFakeMakesNothingInAClosedWindowAsTheRealOneDoes) {
  WindowSystem& fakeWindows = fake.windowSystem;
  for (WindowSystem* w : {static_cast<WindowSystem*>(&windows), &fakeWindows}) {
    w->OpenWindow(8, {0, 0, 400, 300}, QStringLiteral("closing"));
    w->CreateLabel(40, {10, 10, 100, 20}, QStringLiteral("before"), false);
    w->CloseWindow(8);
    w->CreateLabel(41, {10, 40, 100, 20}, QStringLiteral("after"), false);
    w->CreateField(42, {10, 70, 100, 20}, QStringLiteral("after"), false);
    w->CreateButton(43, {10, 100, 100, 20}, QStringLiteral("after"));
  }
  for (int number : {40, 41, 42, 43}) {
    EXPECT_FALSE(windows.Has(number)) << number;
    EXPECT_EQ(fake.Has(number), windows.Has(number)) << number;
  }
  windows.ReleaseAll();
}

}  // namespace
}  // namespace tonvirke

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
