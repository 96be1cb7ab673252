// SPDX-License-Identifier: GPL-3.0-or-later
// Keys one transmission with the default settings as the program does: the real Qt windows on
// the X server in DISPLAY (the main screen built, the pointer resting on it as after a click),
// the real sound output and keyboard, real time as a run asks for it, and the serial port named
// by the first argument (a pseudo-terminal that bench/keying_timeline.py watches from outside;
// empty: the tone alone).
// Prints how its DTR edges fall against the nominal timeline. Writes the DTR elements to the
// file named by the second argument and the nominal tones to the third, so that a recording of
// the sound can be held against both.
// Usage: bench_keying_timeline PORT DTR-FILE NOMINAL-FILE [--no-realtime]
//                              [--unit MS] [--message TEXT] [--shared-images]
//   --no-realtime  keys at normal priority; --shared-images (last) repaints through shared
//   memory.

#include <sys/resource.h>
#include <unistd.h>
#include <QApplication>
#include <QCursor>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/main_screen.h"
#include "app/startup.h"
#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "morse/transmission.h"
#include "platform/real/real_facilities.h"

using namespace tonvirke;
using Clock = std::chrono::steady_clock;

namespace {

RunParameters Defaults(std::int64_t unit, const QString& message) {
  return {800, unit, message, 4000, 1000, 2000, 1, 1};
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // --shared-images: repaint through shared memory, as the toolkit does unless told otherwise.
  if (argc < 5 || std::strcmp(argv[argc - 1], "--shared-images") != 0) PrepareToolkit();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT DTR-FILE NOMINAL-FILE [--no-realtime]\n", argv[0]);
    return 2;
  }
  bool realtime = true;
  std::int64_t unit = 50;
  QString message = QStringLiteral("TEST DE QX7ZAB =");
  for (int i = 4; i < argc; ++i) {
    realtime = realtime && std::strcmp(argv[i], "--no-realtime") != 0;
    if (std::strcmp(argv[i], "--unit") == 0 && i + 1 < argc) unit = std::atoll(argv[++i]);
    if (std::strcmp(argv[i], "--message") == 0 && i + 1 < argc)
      message = QString::fromUtf8(argv[++i]);
  }
  const QString pty = QString::fromLocal8Bit(argv[1]);

  // The nominal timeline: the same transmission on the virtual clock.
  std::vector<double> nominal;
  std::int64_t nominalEnd = 0;  // the whole transmission on the virtual clock
  std::vector<std::pair<double, double>> nominalTones;  // start and length
  {
    fake::FakePlatform fake;
    fake.workingPorts = {pty};
    Program p(fake.facilities());
    p.Settings.PortName = pty;
    p.Run = Defaults(unit, message);
    SendTransmission(p);
    nominalEnd = fake.now;
    for (const auto& e : fake.timeline) {
      const auto t = static_cast<double>(e.t);
      if (e.kind == "dtr") nominal.push_back(t);
      if (e.kind == "tone" && e.text.starts_with("on")) nominalTones.emplace_back(t, 0.0);
      if (e.kind == "tone" && e.text == "off") {
        nominalTones.back().second = t - nominalTones.back().first;
      }
    }
  }

  // The real one, through the same facilities as the program.
  RealFacilities real;
  real.realtime.SetEnabled(realtime);
  // Written on the keying line's thread; read once the run's end has drained the line.
  std::vector<Clock::time_point> edges;
  real.line.SetEdgeTrace([&edges](bool, Clock::time_point at) { edges.push_back(at); });
  Program p(real.Set());
  // The main screen reads (and first writes) the settings file in the working directory.
  p.ScreenWidth = 1280;
  p.ScreenHeight = 800;
  InitFacilities(p);
  BuildMainScreen(p);
  // The pointer rests on "Testa slingan", as after the operator's click.
  if (QWidget* main = real.windows.Window(kMainWindow)) {
    QCursor::setPos(main->mapToGlobal(QPoint(300, 710)));
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  p.Settings.PortName = pty;
  p.Run = Defaults(unit, message);
  if (!real.sound.Init()) {
    std::printf("no sound output\n");
    return 1;
  }
  // As a run does: real time from the first element to the last.
  const bool granted = real.run.Begin();
  const double cpuBefore = CpuSeconds();
  SendTransmission(p);
  const double cpuUsed = CpuSeconds() - cpuBefore;
  const auto end = real.timeline.Cursor();  // where the transmission's last wait ends
  real.run.End();
  std::printf("real time: %s\n", granted ? "granted" : "not granted");
  // The lead is right when the main thread, however late, never comes near an edge.
  std::printf(
      "main thread: handed every element at least %.1f ms ahead of its moment (lead %lld "
      "ms); late for an element %llu times\n",
      Ms(real.timeline.LeastAhead()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(keying::kLead).count()),
      static_cast<unsigned long long>(real.timeline.Moves()));

  {
    // Per tone of the nominal timeline: start (from the first tone) and length (ms).
    std::ofstream out(argv[3]);
    for (const auto& [t, length] : nominalTones) {
      out << t - nominalTones.front().first << ' ' << length << '\n';
    }
  }
  if (pty.isEmpty()) {  // the tone alone: nothing keyed, the recording says it all
    std::ofstream{argv[2]};
    return 0;
  }
  if (edges.size() != nominal.size() || edges.empty()) {
    std::printf("DTR edges: %zu, nominal %zu\n", edges.size(), nominal.size());
    return 1;
  }
  // Cumulative: each edge against its nominal time from the first edge (the time spent on each
  // element's image, sound and port adds up, as it always has). Interval: each edge against the
  // one before it.
  std::vector<double> errors;
  std::vector<double> intervals;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const double actual = Ms(edges[i] - edges[0]);
    errors.push_back(std::fabs(actual - (nominal[i] - nominal[0])));
    if (i > 0) {
      intervals.push_back(std::fabs(Ms(edges[i] - edges[i - 1]) - (nominal[i] - nominal[i - 1])));
    }
  }
  std::sort(errors.begin(), errors.end());
  std::sort(intervals.begin(), intervals.end());
  const auto nominalTotal = static_cast<double>(nominalEnd);
  // From the transmission's start on the timeline (the first edge, less its nominal moment) to
  // the end of its last wait: longer than nominal only where the main thread fell so far
  // behind that the timeline moved on.
  const double total = Ms(end - edges[0]) + nominal[0];
  std::printf("DTR edges against the nominal timeline (%zu edges, U = %lld ms, \"%s\"):\n",
              edges.size(), static_cast<long long>(unit), qPrintable(message));
  std::printf("  per-edge error, cumulative  median %.3f ms  p99 %.3f ms  max %.3f ms\n",
              errors[errors.size() / 2], errors[errors.size() * 99 / 100], errors.back());
  std::printf("  per-edge error, interval    median %.3f ms  p99 %.3f ms  max %.3f ms\n",
              intervals[intervals.size() / 2], intervals[intervals.size() * 99 / 100],
              intervals.back());
  std::printf("  whole transmission %.1f ms against %.0f ms nominal (%+.3f %%)\n", total,
              nominalTotal, 100.0 * (total - nominalTotal) / nominalTotal);
  std::printf("  processor during the transmission: %.1f %% of a core (all threads)\n",
              100.0 * cpuUsed / (total / 1000.0));
  {
    // Per element: DTR start and length (ms), then its up and down edges as the keyer saw them,
    // on the monotonic clock (ns), to hold the probe's against.
    std::ofstream out(argv[2]);
    for (std::size_t i = 0; i + 1 < edges.size(); i += 2) {
      out << Ms(edges[i] - edges[0]) << ' ' << Ms(edges[i + 1] - edges[i]) << ' '
          << std::chrono::nanoseconds(edges[i].time_since_epoch()).count() << ' '
          << std::chrono::nanoseconds(edges[i + 1].time_since_epoch()).count() << '\n';
    }
  }
  return 0;
}
