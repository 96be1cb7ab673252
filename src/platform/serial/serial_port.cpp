// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/serial/serial_port.h"

#include "platform/serial/keying_line.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPort>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tonvirke {

namespace {

bool StatOf(const QString& path, struct stat& st) {
  return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

bool Exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The device number of the process's controlling terminal, or 0 without one.
dev_t ControllingTerminal() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // After the command name in brackets: state, parent, group, session, terminal.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 5) return 0;
  const unsigned long tty = fields[4].toULong();
  return tty == 0 ? 0 : makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00));
}

// True for a serial line or a pseudo-terminal, decided from the device before anything opens
// it: never the controlling terminal, a console, a virtual terminal, the pseudo-terminal
// master, or a device that is no terminal at all (opening some of these does harm: a watchdog
// arms, a terminal is set to 19200 baud raw).
bool IsSerialLine(const struct stat& st) {
  if (!S_ISCHR(st.st_mode) || st.st_rdev == ControllingTerminal()) return false;
  const unsigned int maj = major(st.st_rdev);
  if (maj >= 136 && maj <= 143) return true;  // the slave side of a pseudo-terminal
  const QString sys = QStringLiteral("/sys/dev/char/%1:%2").arg(maj).arg(minor(st.st_rdev));
  // A serial line is in the kernel's tty class with a device behind it; virtual terminals,
  // /dev/tty, /dev/console and /dev/ptmx have none.
  if (QFileInfo(sys + QStringLiteral("/subsystem")).canonicalFilePath() !=
          QStringLiteral("/sys/class/tty") ||
      !Exists(sys + QStringLiteral("/device"))) {
    return false;
  }
  QFile consoles(QStringLiteral("/sys/class/tty/console/active"));
  const QString name = QFileInfo(QFileInfo(sys).canonicalFilePath()).fileName();
  return !consoles.open(QIODevice::ReadOnly) ||
         !QString::fromLatin1(consoles.readAll())
              .split(QRegularExpression(QStringLiteral("\\s+")))
              .contains(name);
}

// `absolute` as spelt when that exists; otherwise found one component at a time without regard
// to case. A component that matches more than one entry finds nothing.
QString FindIgnoringCase(const QString& absolute) {
  if (Exists(absolute)) return absolute;
  QString found;
  for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    const QString exact = found + QLatin1Char('/') + part;
    if (Exists(exact)) {
      found = exact;
      continue;
    }
    const QDir folder(found.isEmpty() ? QStringLiteral("/") : found);
    QString match;
    for (const QString& entry :
         folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
      if (entry.compare(part, Qt::CaseInsensitive) != 0) continue;
      if (!match.isEmpty()) return {};
      match = entry;
    }
    if (match.isEmpty()) return {};
    found += QLatin1Char('/') + match;
  }
  return found;
}

// The lock file Qt SerialPort made for `device` while it is open: LCK.. and the name below /dev
// (slashes as underscores) in the first of its lock folders that has it.
QByteArray FindLockFile(const QString& device) {
  QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  for (const QString& folder :
       {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
        QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"), QDir::tempPath()}) {
    const QString path = folder + QStringLiteral("/LCK..") + name;
    if (Exists(path)) return QFile::encodeName(path);
  }
  return {};
}

// The open lines as plain descriptors and lock files, for ReleaseInHaste.
struct OpenLine {
  std::atomic<int> fd{-1};  // read by signal handlers on any thread
  std::array<char, 512> lock{};
};
std::array<OpenLine, 8> openLines;
std::atomic<bool> opening{false};
void (*afterOpening)() = nullptr;

// Marks the time between the system's open and the port's note in openLines.
class OpeningScope {
 public:
  OpeningScope() { opening.store(true); }
  ~OpeningScope() {
    opening.store(false);
    if (afterOpening != nullptr) afterOpening();
  }
  OpeningScope(const OpeningScope&) = delete;
  OpeningScope& operator=(const OpeningScope&) = delete;
};

void NoteOpen(int fd, const QByteArray& lock) {
  for (OpenLine& line : openLines) {
    if (line.fd.load() >= 0) continue;
    line.lock.fill(0);
    std::memcpy(line.lock.data(), lock.constData(),
                std::min<std::size_t>(static_cast<std::size_t>(lock.size()), line.lock.size() - 1));
    line.fd.store(fd);  // last: the lock's name is complete when a handler sees the line
    return;
  }
}

void NoteClosed(int fd) {
  for (OpenLine& line : openLines) {
    if (line.fd == fd) line.fd = -1;
  }
}

}  // namespace

bool QtSerialPorts::Opening() {
  return opening.load();
}

void QtSerialPorts::SetAfterOpening(void (*after)()) {
  afterOpening = after;
}

void QtSerialPorts::DropDtrInHaste() {
  for (const OpenLine& line : openLines) {
    if (line.fd < 0) continue;
    const int dtr = TIOCM_DTR;
    ::ioctl(line.fd, TIOCMBIC, &dtr);
  }
}

void QtSerialPorts::ReleaseInHaste() {
  for (OpenLine& line : openLines) {
    if (line.fd < 0) continue;
    const int dtr = TIOCM_DTR;
    ::ioctl(line.fd, TIOCMBIC, &dtr);
    ::close(line.fd);
    if (line.lock[0] != '\0') ::unlink(line.lock.data());
    line.fd = -1;
  }
}

QString QtSerialPorts::MapPortName(const QString& name) {
  if (name.isEmpty() || name.contains(QChar(u'\0'))) return {};
  bool isNumber = false;
  const int com =
      name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) ? name.mid(3).toInt(&isNumber) : 0;
  if (isNumber && com >= 1 && !name.mid(3).startsWith(QLatin1Char('+'))) {
    return QStringLiteral("/dev/ttyS%1").arg(com - 1);
  }
  // The port field writes capitals: a path or a name under /dev is found without regard to case.
  if (name.startsWith(QLatin1Char('/'))) return FindIgnoringCase(name);
  if (!name.contains(QLatin1Char('/'))) return FindIgnoringCase(QStringLiteral("/dev/") + name);
  return {};
}

QString QtSerialPorts::DevicePath(const QString& name) {
  const QString path = MapPortName(name);
  struct stat st {};
  return !path.isEmpty() && StatOf(path, st) && IsSerialLine(st) ? path : QString();
}

PortId QtSerialPorts::Open(const QString& name, const SerialSettings&) {
  // The line opens with its own settings (19200 8N1, no flow control): one port, one keyer.
  const PortId id = next_++;
  if (next_ == kNoPort) next_ = 1;
  if (open_) Close(*open_);
  open_ = id;
  line_.Hand(name, {timeline_.Moment(std::chrono::steady_clock::now()), true});
  return id;
}

void QtSerialPorts::Close(PortId port) {
  if (open_ != port) return;
  open_.reset();
  // At the cursor as it stands: a late main thread lengthens no mark by moving the timeline.
  line_.Hand({}, {timeline_.Cursor(), false});
}

void QtSerialPorts::CloseAll() {
  if (open_) Close(*open_);
}

HeldPort::HeldPort() = default;
HeldPort::~HeldPort() {
  Close();
}

bool HeldPort::Prepare(const QString& name, const SerialSettings& settings) {
  // Every hold opens the same port: one stat tells that the name still finds that device.
  struct stat st {};
  const auto now = std::chrono::steady_clock::now();
  // A name that found nothing is looked up again only after a second (a port plugged in later
  // is still found).
  const bool recentlyMissing =
      name == lastName_ && lastPath_.isEmpty() && now - lastLookup_ < std::chrono::seconds(1);
  if (recentlyMissing) return false;
  if (name != lastName_ || lastPath_.isEmpty() || !StatOf(lastPath_, st) ||
      st.st_rdev != lastDevice_) {
    lastLookup_ = now;
    lastName_ = name;
    lastPath_ = QtSerialPorts::DevicePath(name);
    lastDevice_ = !lastPath_.isEmpty() && StatOf(lastPath_, st) ? st.st_rdev : 0;
    // Opened under its own name (/dev/ttyUSB0, not a link to it), so that its lock file is the
    // one other programs look for.
    devicePath_ = QFileInfo(lastPath_).canonicalFilePath();
    lockPath_.clear();
  }
  if (lastPath_.isEmpty() || devicePath_.isEmpty()) return false;
  port_ = std::make_unique<QSerialPort>();
  port_->setPortName(devicePath_);
  port_->setReadBufferSize(settings.inputBuffer);
  // Set before the open, which applies them: after it, each would be another round of
  // terminal settings.
  port_->setBaudRate(settings.baud);
  port_->setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits));
  port_->setParity(settings.parity ? QSerialPort::EvenParity : QSerialPort::NoParity);
  port_->setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  port_->setFlowControl(settings.handshake ? QSerialPort::HardwareControl
                                           : QSerialPort::NoFlowControl);
  return true;
}

bool HeldPort::Open() {
  if (!port_) return false;
  {
    const OpeningScope scope;
    // For writing only: nothing is read from the line, and a port open for reading has a read
    // notifier, which belongs to an event loop this thread does not run.
    if (!port_->open(QIODevice::WriteOnly)) {
      port_.reset();
      return false;
    }
    if (lockPath_.isEmpty()) lockPath_ = FindLockFile(devicePath_);  // once per device
    NoteOpen(static_cast<int>(port_->handle()), lockPath_);
  }
  const int fd = static_cast<int>(port_->handle());
  // The system raises RTS with DTR at the open; a PTT line wired to RTS must not key, so it
  // goes down at once. A line without modem control (a pseudo-terminal) refuses: its DTR is
  // keyed by opening and closing.
  const int rts = TIOCM_RTS;
  modem_ = ::ioctl(fd, TIOCMBIC, &rts) == 0;
  // With HUPCL the kernel drops DTR at the last close, however the keyer ends (killed,
  // crashed): a port left set to -hupcl would keep the transmitter keyed.
  termios line{};
  if (::tcgetattr(fd, &line) == 0 && (line.c_cflag & HUPCL) == 0) {
    line.c_cflag |= HUPCL;
    ::tcsetattr(fd, TCSANOW, &line);
  }
  return true;
}

bool HeldPort::IsOpen() const {
  return port_ && port_->isOpen();
}

int HeldPort::Command(bool up) {
  if (!IsOpen()) return EBADF;
  // Straight on the descriptor: the toolkit would read the lines first, another transfer.
  const int dtr = TIOCM_DTR;
  return ::ioctl(static_cast<int>(port_->handle()), up ? TIOCMBIS : TIOCMBIC, &dtr) == 0 ? 0
                                                                                         : errno;
}

void HeldPort::Close() {
  if (!port_) return;
  if (port_->isOpen()) {
    NoteClosed(static_cast<int>(port_->handle()));
    port_->close();
  }
  port_.reset();
}

}  // namespace tonvirke
