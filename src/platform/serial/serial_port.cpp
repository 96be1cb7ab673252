// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/serial/serial_port.h"

#include "platform/serial/keying_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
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

// The lock file other serial programs look for while a port is in use (the UUCP convention
// that Qt SerialPort, minicom and the like follow): LCK.. and the name below /dev (slashes as
// underscores) in the first lock folder that can be written.
QString LockFilePath(const QString& device) {
  QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  for (const QString& folder :
       {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
        QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"), QDir::tempPath()}) {
    const QFileInfo info(folder);
    if (info.isDir() && info.isWritable()) return folder + QStringLiteral("/LCK..") + name;
  }
  return {};
}

// The line settings the keyer holds a port at: raw, 19200 8N1 as asked, no flow control
// unless asked, the modem lines not watched, and HUPCL, so that the kernel drops DTR at the
// last close however the keyer ends (a port left set to -hupcl would keep the transmitter
// keyed after a crash).
termios LineSettings(termios t, const SerialSettings& s) {
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | HUPCL;
  t.c_cflag |= s.dataBits == 7 ? CS7 : s.dataBits == 6 ? CS6 : s.dataBits == 5 ? CS5 : CS8;
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  if (s.parity) t.c_cflag |= PARENB;
  if (s.handshake) t.c_cflag |= CRTSCTS;
  const speed_t speed = s.baud == 9600 ? B9600 : s.baud == 38400 ? B38400 : B19200;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  return t;
}

bool SameLine(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b);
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

bool LinePorts::Opening() {
  return opening.load();
}

void LinePorts::SetAfterOpening(void (*after)()) {
  afterOpening = after;
}

void LinePorts::DropDtrInHaste() {
  for (const OpenLine& line : openLines) {
    if (line.fd < 0) continue;
    // RTS too: the open raised it, and a PTT line may hang on it.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(line.fd, TIOCMBIC, &lines);
  }
}

void LinePorts::ReleaseInHaste() {
  for (OpenLine& line : openLines) {
    if (line.fd < 0) continue;
    const int dtr = TIOCM_DTR;
    ::ioctl(line.fd, TIOCMBIC, &dtr);
    ::ioctl(line.fd, TIOCNXCL);
    ::close(line.fd);
    if (line.lock[0] != '\0') ::unlink(line.lock.data());
    line.fd = -1;
  }
}

QString LinePorts::MapPortName(const QString& name) {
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

QString LinePorts::DevicePath(const QString& name) {
  const QString path = MapPortName(name);
  struct stat st {};
  return !path.isEmpty() && StatOf(path, st) && IsSerialLine(st) ? path : QString();
}

PortId LinePorts::Open(const QString& name, const SerialSettings&) {
  // The line opens with its own settings (19200 8N1, no flow control): one port, one keyer.
  const PortId id = next_++;
  if (next_ == kNoPort) next_ = 1;
  if (open_) Close(*open_);
  open_ = id;
  line_.Hand(name, {timeline_.Moment(std::chrono::steady_clock::now()), true});
  return id;
}

void LinePorts::Close(PortId port) {
  if (open_ != port) return;
  open_.reset();
  // At the cursor as it stands: a late main thread lengthens no mark by moving the timeline.
  line_.Hand({}, {timeline_.Cursor(), false});
}

void LinePorts::CloseAll() {
  if (open_) Close(*open_);
}

HeldPort::HeldPort() = default;
HeldPort::~HeldPort() {
  Close();
}

bool HeldPort::Prepare(const QString& name, const SerialSettings& settings) {
  Close();
  settings_ = settings;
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
    lastPath_ = LinePorts::DevicePath(name);
    lastDevice_ = !lastPath_.isEmpty() && StatOf(lastPath_, st) ? st.st_rdev : 0;
    // Opened and locked under its own name (/dev/ttyUSB0, not a link to it), so that its lock
    // file is the one other programs look for.
    devicePath_ = QFileInfo(lastPath_).canonicalFilePath();
    opensOfDevice_ = 0;
  }
  if (lastPath_.isEmpty() || devicePath_.isEmpty()) return false;
  // Taken before the moment, with everything else that is not the open itself.
  const QString lockPath = LockFilePath(devicePath_);
  if (!lockPath.isEmpty()) {
    lock_ = std::make_unique<QLockFile>(lockPath);
    lock_->setStaleLockTime(0);  // stale only when its process is gone
    if (!lock_->tryLock(0)) {
      lock_.reset();
      return false;  // another program keys on it
    }
  }
  return true;
}

bool HeldPort::Open(std::chrono::steady_clock::time_point& raised) {
  if (devicePath_.isEmpty() || fd_ >= 0) return false;
  const QByteArray path = QFile::encodeName(devicePath_);
  {
    const OpeningScope scope;
    // The system raises DTR and RTS in the open: its return is the edge up. Non-blocking, as
    // nothing may wait for a carrier.
    fd_ = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    raised = std::chrono::steady_clock::now();
    if (fd_ < 0) return false;
    if (opensOfDevice_ < 2) ++opensOfDevice_;
    // A PTT line wired to RTS must not key, so RTS goes down at once, before a stop put off
    // for the open is taken. A line without modem control (a pseudo-terminal) refuses: its
    // DTR is keyed by opening and closing.
    const int rts = TIOCM_RTS;
    const auto asked = std::chrono::steady_clock::now();
    modem_ = ::ioctl(fd_, TIOCMBIC, &rts) == 0;
    commandTook_ = std::chrono::steady_clock::now() - asked;
    NoteOpen(fd_, lock_ ? QFile::encodeName(lock_->fileName()) : QByteArray());
  }
  // No other opener while it is held (root aside; the lock file covers that).
  ::ioctl(fd_, TIOCEXCL);
  // Settings only where they differ: each change is a round of the adapter's transfers, and
  // they stay with the device from one hold to the next.
  termios now{};
  if (::tcgetattr(fd_, &now) == 0) {
    const termios wanted = LineSettings(now, settings_);
    if (!SameLine(now, wanted)) ::tcsetattr(fd_, TCSANOW, &wanted);
  }
  return true;
}

bool HeldPort::IsOpen() const {
  return fd_ >= 0;
}

int HeldPort::Command(bool up) {
  if (fd_ < 0) return EBADF;
  const int dtr = TIOCM_DTR;
  return ::ioctl(fd_, up ? TIOCMBIS : TIOCMBIC, &dtr) == 0 ? 0 : errno;
}

void HeldPort::Close(std::chrono::steady_clock::time_point* dropped) {
  if (fd_ >= 0) {
    NoteClosed(fd_);
    // A pseudo-terminal's slave keeps the flag past its last close while the master is open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    if (dropped != nullptr) *dropped = std::chrono::steady_clock::now();
    fd_ = -1;
  }
  lock_.reset();  // unlocks
}

}  // namespace tonvirke
