// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/serial/serial_port.h"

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

TEST(SerialPort, APseudoTerminalOpensAndClosesEachEdgeHeldJustBeforeIt) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  QtSerialPorts ports;
  std::vector<bool> dtr;
  std::vector<std::string> edges;
  ports.SetDtrTrace([&](bool up) {
    dtr.push_back(up);
    edges.emplace_back(up ? "DTR up" : "DTR down");
  });
  // Whether this process has the slave open.
  const auto slaveOpen = [&pty] {
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System)) {
      if (fd.symLinkTarget() == pty.name) return true;
    }
    return false;
  };
  QtSerialPorts::Moment held{};
  ports.SetEdgeTiming(
      [&](bool up) {
        edges.push_back(std::string(up ? "hold up" : "hold down") +
                        (slaveOpen() ? ", open" : ", closed"));
        held = std::chrono::steady_clock::now();
        return true;
      },
      [&](bool up, QtSerialPorts::Moment at) {
        edges.push_back(std::string(up ? "made up" : "made down") +
                        (slaveOpen() ? ", open" : ", closed"));
        EXPECT_GE(at, held);
      });
  for (int i = 0; i < 3; ++i) {
    const PortId id = ports.Open(pty.name, SerialSettings{});
    ASSERT_NE(id, kNoPort);
    EXPECT_EQ(ports.OpenCount(), 1u);
    ports.Close(id);
    EXPECT_EQ(ports.OpenCount(), 0u);
  }
  EXPECT_EQ(dtr, (std::vector<bool>{true, false, true, false, true, false}));
  const std::vector<std::string> element = {"hold up, closed", "DTR up",   "made up, open",
                                            "hold down, open", "DTR down", "made down, closed"};
  ASSERT_EQ(edges.size(), 18u);
  for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edges[i], element[i % 6]) << i;
  // A hold that says no: the port is not opened, and nothing is made.
  edges.clear();
  ports.SetEdgeTiming([](bool) { return false; },
                      [&](bool, QtSerialPorts::Moment) { edges.emplace_back("made"); });
  EXPECT_EQ(ports.Open(pty.name, SerialSettings{}), kNoPort);
  EXPECT_EQ(ports.OpenCount(), 0u);
  EXPECT_TRUE(edges.empty());
}

TEST(SerialPort, EveryOpenTurnsOnHangUpSoTheKernelDropsDtrAtTheLastClose) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  termios line{};
  ASSERT_EQ(::tcgetattr(pty.master, &line), 0);
  line.c_cflag &= ~static_cast<tcflag_t>(HUPCL);  // as `stty -hupcl` leaves a port
  ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &line), 0);
  QtSerialPorts ports;
  const PortId id = ports.Open(pty.name, SerialSettings{});
  ASSERT_NE(id, kNoPort);
  ASSERT_EQ(::tcgetattr(pty.master, &line), 0);
  EXPECT_NE(line.c_cflag & HUPCL, 0u) << "a killed keyer would leave DTR up";
  ports.Close(id);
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
        QtSerialPorts::DevicePath(QStringLiteral("COM1")) == QStringLiteral("/dev/ttyS0");
    ::umount("/sys/class/tty/console/active");
    if (!console(saysTtyS0)) ::_exit(3);
    const bool refusedAsConsole = QtSerialPorts::DevicePath(QStringLiteral("COM1")).isEmpty();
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
  QtSerialPorts holder;
  QtSerialPorts keyer;
  const PortId held = holder.Open(pty.name, SerialSettings{});
  ASSERT_NE(held, kNoPort);
  EXPECT_EQ(keyer.Open(pty.name, SerialSettings{}), kNoPort);
  holder.Close(held);
  const PortId free = keyer.Open(pty.name, SerialSettings{});
  EXPECT_NE(free, kNoPort) << "free again once the other opener has closed it";
  keyer.Close(free);
}

TEST(SerialPort, NamesThatAreNoSerialLineAreRefusedBeforeAnythingOpensThem) {
  const std::string file = testing::TempDir() + "tonvirke-not-a-port";
  std::ofstream(file) << "x";
  QtSerialPorts ports;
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
    EXPECT_EQ(QtSerialPorts::DevicePath(name), QString());
    EXPECT_EQ(ports.Open(name, SerialSettings{}), kNoPort);
  }
  std::remove(file.c_str());
}

TEST(SerialPort, TheControllingTerminalIsNoKeyingLine) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.name.isEmpty());
  EXPECT_EQ(QtSerialPorts::DevicePath(pty.name), pty.name) << "someone else's terminal is";
  const pid_t child = ::fork();
  if (child == 0) {
    // A session of its own whose controlling terminal is the pseudo-terminal.
    ::setsid();
    const int fd = ::open(pty.name.toLocal8Bit().constData(), O_RDWR);
    const bool refused = fd >= 0 && QtSerialPorts::DevicePath(pty.name).isEmpty();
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
  EXPECT_EQ(QtSerialPorts::MapPortName(typed), base + QStringLiteral("/usb-FTDI_Keyer-if00"));
  QtSerialPorts ports;
  const PortId id = ports.Open(typed, SerialSettings{});
  EXPECT_NE(id, kNoPort);
  ports.Close(id);

  EXPECT_EQ(QtSerialPorts::MapPortName(base + QStringLiteral("/TWIN")),
            base + QStringLiteral("/TWIN"))
      << "the exact spelling wins";
  EXPECT_EQ(QtSerialPorts::MapPortName(base + QStringLiteral("/twin")), QString())
      << "two names that differ only in case: neither";
  EXPECT_EQ(QtSerialPorts::MapPortName(QStringLiteral("COM1")), QStringLiteral("/dev/ttyS0"));
  EXPECT_EQ(QtSerialPorts::MapPortName(QStringLiteral("COM12")), QStringLiteral("/dev/ttyS11"));
}

TEST(SerialPort, AKeptNameFollowsItsLinkToAnotherDevice) {
  PseudoTerminal first;
  PseudoTerminal second;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString link = dir.path() + QStringLiteral("/keyer");
  ASSERT_TRUE(QFile::link(first.name, link));
  QtSerialPorts ports;
  PortId id = ports.Open(link, SerialSettings{});
  ASSERT_NE(id, kNoPort);
  ports.Close(id);
  // The adapter is plugged into another socket: the same name now leads elsewhere.
  ASSERT_TRUE(QFile::remove(link));
  ASSERT_TRUE(QFile::link(second.name, link));
  QtSerialPorts holder;
  const PortId held = holder.Open(second.name, SerialSettings{});
  ASSERT_NE(held, kNoPort);
  EXPECT_EQ(ports.Open(link, SerialSettings{}), kNoPort) << "the new device is held elsewhere";
  holder.Close(held);
}

}  // namespace
}  // namespace tonvirke
