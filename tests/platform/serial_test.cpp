// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/line_keyer.h"
#include "platform/serial/serial_port.h"
#include "platform/system/clean_exit.h"
#include "platform/system/delay.h"

namespace tonvirke {
namespace {

struct PseudoTerminal {
  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      name = QString::fromLocal8Bit(::ptsname(master));
    }
  }
  ~PseudoTerminal() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  QString name;
};

// Whether this process has `path` open.
bool HoldsOpen(const QString& path) {
  for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System)) {
    if (fd.symLinkTarget() == path) return true;
  }
  return false;
}

bool Opens(HeldPort& port, const QString& name) {
  std::chrono::steady_clock::time_point raised{};
  return port.Prepare(name, SerialSettings{}) && port.Open(raised);
}

// The elements of a transmission on a pseudo-terminal, which has no modem lines: the line
// opens the port for each edge up and closes it for each edge down, in the handed order, and
// holds nothing once the run has ended.
TEST(KeyingLine, APseudoTerminalIsKeyedByOpeningAndClosingAtEveryEdge) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  LineKeyer k(pty.name);
  std::mutex mutex;
  std::vector<std::string> edges;
  k.line.SetEdgeTrace([&](bool up, keying::TimePoint) {
    const std::lock_guard lock(mutex);
    edges.push_back(std::string(up ? "up" : "down") +
                    (HoldsOpen(pty.name) ? ", open" : ", closed"));
  });
  k.Run([&] {
    for (int i = 0; i < 3; ++i) {
      const PortId id = k.ports.Open(k.port, SerialSettings{});
      EXPECT_EQ(k.ports.OpenCount(), 1u);
      k.delay.Wait(5);
      k.ports.Close(id);
      EXPECT_EQ(k.ports.OpenCount(), 0u);
      k.delay.Wait(5);
    }
  });
  const std::lock_guard lock(mutex);
  EXPECT_EQ(edges, (std::vector<std::string>{"up, open", "down, closed", "up, open", "down, closed",
                                             "up, open", "down, closed"}));
  EXPECT_FALSE(HoldsOpen(pty.name));
}

// Elements that take no time (a dot length of 0) are handed faster than any line can key
// them: the main thread waits for room, and every edge is still made, in order.
TEST(KeyingLine, MoreEdgesThanItHoldsAreWaitedForNotLost) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  LineKeyer k(pty.name);
  std::atomic<int> ups{0};
  std::atomic<int> downs{0};
  std::atomic<bool> inOrder{true};
  k.line.SetEdgeTrace([&](bool up, keying::TimePoint) {
    if (up != (ups == downs)) inOrder = false;
    (up ? ups : downs) += 1;
  });
  k.Run([&] {
    for (int i = 0; i < 1500; ++i) k.Element(0, 0);
  });
  EXPECT_EQ(ups.load(), 1500);
  EXPECT_EQ(downs.load(), 1500);
  EXPECT_TRUE(inOrder.load());
}

// A stop (Ctrl+Z) taken at any moment of a run keys nothing more in that run, also before its
// first edge; the next run keys again.
TEST(KeyingLine, AfterAStopARunKeysNothingMoreAndTheNextRunKeysAgain) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    clean_exit::InstallSuspend([] { return true; });
    LineKeyer k(pty.name);
    std::atomic<int> ups{0};
    k.line.SetEdgeTrace([&](bool up, keying::TimePoint) { ups += up ? 1 : 0; });
    const auto run = [&](bool stopFirst) {
      bool stopped = false;
      k.Run([&] {
        if (stopFirst) ::raise(SIGTSTP);
        stopped = k.line.Stopped();
        k.Element(5, 5);
        k.Element(5, 5);
      });
      return stopped;
    };
    const bool stoppedRun = run(true);
    const int upsInStoppedRun = ups.exchange(0);
    const bool nextRunStopped = run(false);
    ::_exit(stoppedRun && upsInStoppedRun == 0 && !nextRunStopped && ups == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SerialPort, EveryOpenTurnsOnHangUpSoTheKernelDropsDtrAtTheLastClose) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  termios line{};
  ASSERT_EQ(::tcgetattr(pty.master, &line), 0);
  line.c_cflag &= ~static_cast<tcflag_t>(HUPCL);  // as `stty -hupcl` leaves a port
  ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &line), 0);
  HeldPort port;
  ASSERT_TRUE(Opens(port, pty.name));
  ASSERT_EQ(::tcgetattr(pty.master, &line), 0);
  EXPECT_NE(line.c_cflag & HUPCL, 0u) << "a killed keyer would leave DTR up";
  EXPECT_FALSE(port.HasModemControl()) << "a pseudo-terminal has no modem lines";
  port.Close();
}

// The kernel's console may be a serial line (it is ttyS0, "COM1", on many servers and virtual
// machines): keying it would garble the console and could hang the machine's log output.
TEST(SerialPort, TheActiveKernelConsoleIsNoKeyingLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a mount namespace of its own";
  if (::access("/dev/ttyS0", F_OK) != 0 || ::access("/sys/dev/char/4:64/device", F_OK) != 0) {
    GTEST_SKIP() << "no first serial line here";
  }
  const std::string saysTtyS0 = testing::TempDir() + "tonvirke-console-ttyS0";
  const std::string saysTty0 = testing::TempDir() + "tonvirke-console-tty0";
  std::ofstream(saysTtyS0) << "tty0 ttyS0\n";
  std::ofstream(saysTty0) << "tty0\n";
  const pid_t child = ::fork();
  if (child == 0) {
    // The console named by a file of the test's, in a mount namespace of the child's own.
    auto console = [](const std::string& file) {
      return ::mount(file.c_str(), "/sys/class/tty/console/active", nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(3);
    }
    if (!console(saysTty0)) ::_exit(3);
    const bool acceptedElsewhere =
        LinePorts::DevicePath(QStringLiteral("COM1")) == QStringLiteral("/dev/ttyS0");
    ::umount("/sys/class/tty/console/active");
    if (!console(saysTtyS0)) ::_exit(3);
    const bool refusedAsConsole = LinePorts::DevicePath(QStringLiteral("COM1")).isEmpty();
    ::_exit(acceptedElsewhere && refusedAsConsole ? 0 : acceptedElsewhere ? 1 : 2);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::remove(saysTtyS0.c_str());
  std::remove(saysTty0.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "the namespace could not be set up";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a serial line that is not the console was refused";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the active console was taken for a keying line";
}

TEST(SerialPort, APortAlreadyOpenIsRefused) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  HeldPort holder;
  HeldPort keyer;
  ASSERT_TRUE(Opens(holder, pty.name));
  EXPECT_FALSE(Opens(keyer, pty.name));
  holder.Close();
  // A pseudo-terminal's slave outlives its closes while the master is open: an exclusive flag
  // left on it would refuse every later open but root's (a pty keyed by opening and closing).
  const int other = ::open(pty.name.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  int exclusive = -1;
  ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the close gave up exclusive use";
  ::close(other);
  EXPECT_TRUE(Opens(keyer, pty.name)) << "free again once the other opener has closed it";
  keyer.Close();
}

TEST(SerialPort, NamesThatAreNoSerialLineAreRefusedBeforeAnythingOpensThem) {
  const std::string file = testing::TempDir() + "tonvirke-not-a-port";
  std::ofstream(file) << "x";
  HeldPort port;
  // As the port field shows them (capitals), and as paths: files, folders, memory devices,
  // the operator's own terminal, consoles and the pseudo-terminal master.
  for (const QString& name :
       {QString(), QStringLiteral(" "), QStringLiteral(" COM9"), QStringLiteral("NOSUCHPORT"),
        QStringLiteral("NULL"), QStringLiteral("ZERO"), QStringLiteral("CONSOLE"),
        QStringLiteral("KMSG"), QStringLiteral("PTMX"), QStringLiteral("TTY"),
        QStringLiteral("TTY1"), QStringLiteral("/dev/null"), QStringLiteral("/DEV/ZERO"),
        QString::fromStdString(file), QStringLiteral("/tmp"), QStringLiteral("COM0"),
        QStringLiteral("COM99999999999"), QStringLiteral("../etc")}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(LinePorts::DevicePath(name), QString());
    EXPECT_FALSE(port.Prepare(name, SerialSettings{}));
  }
  std::remove(file.c_str());
}

TEST(SerialPort, TheControllingTerminalIsNoKeyingLine) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  EXPECT_EQ(LinePorts::DevicePath(pty.name), pty.name) << "someone else's terminal is";
  const pid_t child = ::fork();
  if (child == 0) {
    // A session of its own whose controlling terminal is the pseudo-terminal.
    ::setsid();
    const int fd = ::open(pty.name.toLocal8Bit().constData(), O_RDWR);
    const bool refused = fd >= 0 && LinePorts::DevicePath(pty.name).isEmpty();
    ::_exit(refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SerialPort, APathIsFoundWithoutRegardToCaseAndExactSpellingWins) {
  PseudoTerminal pty;
  PseudoTerminal other;
  ASSERT_FALSE(pty.name.isEmpty());
  ASSERT_FALSE(other.name.isEmpty());
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/Tonvirke-Ports-XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  const QString base = dir.path() + QStringLiteral("/by-id");
  ASSERT_TRUE(QDir().mkpath(base));
  ASSERT_TRUE(QFile::link(pty.name, base + QStringLiteral("/usb-FTDI_Keyer-if00")));
  ASSERT_TRUE(QFile::link(pty.name, base + QStringLiteral("/Twin")));
  ASSERT_TRUE(QFile::link(other.name, base + QStringLiteral("/TWIN")));

  // What the port field shows after the operator typed the path in small letters.
  const QString typed = (base + QStringLiteral("/usb-ftdi_keyer-if00")).toUpper();
  EXPECT_EQ(LinePorts::MapPortName(typed), base + QStringLiteral("/usb-FTDI_Keyer-if00"));
  HeldPort port;
  EXPECT_TRUE(Opens(port, typed));
  port.Close();

  EXPECT_EQ(LinePorts::MapPortName(base + QStringLiteral("/TWIN")), base + QStringLiteral("/TWIN"))
      << "the exact spelling wins";
  EXPECT_EQ(LinePorts::MapPortName(base + QStringLiteral("/twin")), QString())
      << "two names that differ only in case: neither";
  EXPECT_EQ(LinePorts::MapPortName(QStringLiteral("COM1")), QStringLiteral("/dev/ttyS0"));
  EXPECT_EQ(LinePorts::MapPortName(QStringLiteral("COM12")), QStringLiteral("/dev/ttyS11"));
}

TEST(SerialPort, AKeptNameFollowsItsLinkToAnotherDevice) {
  PseudoTerminal first;
  PseudoTerminal second;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString link = dir.path() + QStringLiteral("/keyer");
  ASSERT_TRUE(QFile::link(first.name, link));
  HeldPort port;
  ASSERT_TRUE(Opens(port, link));
  port.Close();
  // The adapter is plugged into another socket: the same name now leads elsewhere.
  ASSERT_TRUE(QFile::remove(link));
  ASSERT_TRUE(QFile::link(second.name, link));
  HeldPort holder;
  ASSERT_TRUE(Opens(holder, second.name));
  EXPECT_FALSE(Opens(port, link)) << "the new device is held elsewhere";
  holder.Close();
}

}  // namespace
}  // namespace tonvirke
