// SPDX-License-Identifier: GPL-3.0-or-later
// The composition root: builds the real facilities and hands them to the program.

#include <pthread.h>
#include <unistd.h>
#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/run_program.h"
#include "core/controls.h"
#include "core/program.h"
#include "platform/qt/input_gate.h"
#include "platform/qt/window_system.h"
#include "platform/real/real_facilities.h"
#include "platform/realtime/realtime_threads.h"
#include "platform/serial/serial_port.h"
#include "platform/system/clean_exit.h"
#include "platform/x11/display.h"

int main(int argc, char** argv) {
  using namespace tonvirke;
  // The stop and end signals are taken by the keying line's thread alone (it unblocks them):
  // blocked here before any thread exists, so every thread made later blocks them too.
  const sigset_t lineSignals = clean_exit::Handled();
  ::pthread_sigmask(SIG_BLOCK, &lineSignals, nullptr);
  RealtimeThreads::TakeSystemBus();
  // Before anything else, and before any file is touched.
  switch (ChooseWindowSystem()) {
    case DisplayChoice::Ready:
      break;
    case DisplayChoice::None:
      std::fputs("tonvirke: no display could be opened; start the keyer in a desktop session.\n",
                 stderr);
      return 0;
    case DisplayChoice::Unpaintable:
      std::fputs(
          "tonvirke: the display shows too few colours to draw the keyer's window; use a "
          "display of 16 bits or more.\n",
          stderr);
      return 0;
  }
  PrepareToolkit();
  // The main window on a screen smaller than it (or at a large text scale).
  FitToScreen(kScreenWidth, kScreenHeight);
  // Every event passes the keyer's input gate first: a screen reader's keys, input kept back.
  KeyerApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tonvirke"));
  // The task switcher shows the keyer's own icon and finds its menu entry by this name.
  QApplication::setDesktopFileName(QStringLiteral("tonvirke"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tonvirke-64.png")));
  // The keyer decides when it ends; closing its last window is not the end.
  QApplication::setQuitOnLastWindowClosed(false);

  RealFacilities real;

  // A signal or a lost display ends the program at once: tone off, port closed, exit code 0.
  // Plain system calls only: this may run while the process is already exiting.
  clean_exit::Install([&real] {
    real.mixer.Silence();
    // A port being opened is not yet known to the release: wait for it a little.
    for (int i = 0; i < 200 && LinePorts::Opening(); ++i) ::usleep(1000);
    LinePorts::ReleaseInHaste();
  });
  // On the keying line's thread, between two of its system calls.
  clean_exit::InstallSuspend([] {
    // Mid-open the system has raised DTR on a port not yet noted: stop once it is.
    if (LinePorts::Opening()) return false;
    SdlSound::MuteInHaste();
    LinePorts::DropDtrInHaste();
    return true;
  });
  LinePorts::SetAfterOpening(&clean_exit::StopIfDeferred);
  // Another client destroying the main window leaves nothing to drive the keyer.
  real.keyboard.SetOnWindowLost([] { clean_exit::Now(); });
  // The event loops watch for a signal too (without a descriptor, the waits still check).
  std::unique_ptr<QSocketNotifier> signalled;
  if (clean_exit::SignalFd() >= 0) {
    signalled = std::make_unique<QSocketNotifier>(clean_exit::SignalFd(), QSocketNotifier::Read);
    QObject::connect(signalled.get(), &QSocketNotifier::activated, [] { clean_exit::Now(); });
  }

  Program program(real.Set());
  const int code = RunProgram(program);
  clean_exit::Uninstall();
  return code;
}
