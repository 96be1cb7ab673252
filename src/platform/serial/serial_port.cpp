// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/serial/serial_port.h"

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

QtSerialPorts::QtSerialPorts() = default;
QtSerialPorts::~QtSerialPorts() {
  CloseAll();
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

PortId QtSerialPorts::Open(const QString& name, const SerialSettings& settings) {
  // Every element opens the same port: one stat tells that the name still finds that device.
  struct stat st {};
  const auto now = std::chrono::steady_clock::now();
  // A name that found nothing is looked up again only after a second (a port plugged in later
  // is still found), not inside every element's time.
  const bool recentlyMissing =
      name == lastName_ && lastPath_.isEmpty() && now - lastLookup_ < std::chrono::seconds(1);
  if (recentlyMissing) return kNoPort;
  if (name != lastName_ || lastPath_.isEmpty() || !StatOf(lastPath_, st) ||
      st.st_rdev != lastDevice_) {
    lastLookup_ = now;
    lastName_ = name;
    lastPath_ = DevicePath(name);
    lastDevice_ = !lastPath_.isEmpty() && StatOf(lastPath_, st) ? st.st_rdev : 0;
    // Opened under its own name (/dev/ttyUSB0, not a link to it), so that its lock file is the
    // one other programs look for.
    devicePath_ = QFileInfo(lastPath_).canonicalFilePath();
    lockPath_.clear();
  }
  const QString path = devicePath_;
  if (lastPath_.isEmpty() || path.isEmpty()) return kNoPort;
  auto port = std::make_unique<QSerialPort>();
  port->setPortName(path);
  port->setReadBufferSize(settings.inputBuffer);
  // Set before the open, which applies them: after it, each would cost another round of
  // terminal settings inside the element's time.
  port->setBaudRate(settings.baud);
  port->setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits));
  port->setParity(settings.parity ? QSerialPort::EvenParity : QSerialPort::NoParity);
  port->setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  port->setFlowControl(settings.handshake ? QSerialPort::HardwareControl
                                          : QSerialPort::NoFlowControl);
  // Everything above is done before the line waits for its moment; what remains is the open.
  if (hold_ && !hold_(true)) return kNoPort;
  const OpeningScope scope;
  // For writing only: nothing is read from the line, and a port open for reading has a read
  // notifier made at the open and removed at the close, at the edges, on every element.
  if (!port->open(QIODevice::WriteOnly)) return kNoPort;
  // The system raised DTR inside the open.
  raisedAt_ = std::chrono::steady_clock::now();
  // The system raises RTS with DTR at the open; a PTT line wired to RTS must not key, so it
  // goes down first, straight on the descriptor. Pseudo-terminals have no modem lines and
  // refuse both; the element goes on regardless.
  const int rts = TIOCM_RTS;
  const int fd = static_cast<int>(port->handle());
  ::ioctl(fd, TIOCMBIC, &rts);
  // With HUPCL the kernel drops DTR at the last close, however the keyer ends (killed,
  // crashed): a port left set to -hupcl would keep the transmitter keyed.
  termios line{};
  if (::tcgetattr(fd, &line) == 0 && (line.c_cflag & HUPCL) == 0) {
    line.c_cflag |= HUPCL;
    ::tcsetattr(fd, TCSANOW, &line);
  }
  port->setDataTerminalReady(true);
  if (trace_) trace_(true);
  if (made_) made_(true, raisedAt_);  // after RTS is down: this may wait for the sound output
  if (lockPath_.isEmpty()) lockPath_ = FindLockFile(path);  // once per device
  NoteOpen(static_cast<int>(port->handle()), lockPath_);
  const PortId id = next_++;
  if (next_ == kNoPort) next_ = 1;
  ports_[id] = std::move(port);
  return id;
}

void QtSerialPorts::Close(PortId port) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  if (hold_) hold_(false);
  const bool lineDropped = it->second->setDataTerminalReady(false);
  const Moment dropped = std::chrono::steady_clock::now();
  if (trace_) trace_(false);
  NoteClosed(static_cast<int>(it->second->handle()));
  it->second->close();
  if (made_) {
    // A line without modem signals (a pseudo-terminal) drops with the close, somewhere inside
    // the toolkit's close (its lock file goes after): the middle is the best guess.
    made_(false,
          lineDropped ? dropped : dropped + (std::chrono::steady_clock::now() - dropped) / 2);
  }
  ports_.erase(it);
}

void QtSerialPorts::CloseAll() {
  while (!ports_.empty()) Close(ports_.begin()->first);
}

}  // namespace tonvirke
