// SPDX-License-Identifier: GPL-3.0-or-later
// A USB serial adapter at the system-call boundary, preloaded (LD_PRELOAD) into a keyer whose
// port is a pseudo-terminal: the port gets modem lines and each call costs what the adapter's
// Linux driver spends on it in USB control transfers, and every change of DTR is logged when
// the transfer that makes it completes. Only the port named in ADAPTER_MODEL_PORT is modelled;
// everything else passes through.
//
//   ADAPTER_MODEL        board | ftdi | pl2303 | ch341 | cp210x  (board: a UART on the board,
//                        which costs nothing)
//   ADAPTER_MODEL_PORT   the pseudo-terminal's slave, as the keyer opens it
//   ADAPTER_MODEL_LOG    the log: "<CLOCK_MONOTONIC ns> open|up|down|rts-up|rts-down|close" a
//                        line, each edge of DTR (up, down) and RTS when the transfer that
//                        makes it completes
//   ADAPTER_MODEL_TRANSFER_US  one control transfer (default 1000)
// While the file ADAPTER_MODEL_LOG.unplugged exists the adapter is pulled out: its lines are
// down, opens fail (ENODEV) and every call on a descriptor opened before fails with EIO, also
// once it is back.
//
// What the drivers do (drivers/tty/tty_port.c, drivers/usb/serial/*.c): the first open sends
// the driver's set-up transfers, then every open raises DTR and RTS (one transfer); each
// TIOCMBIS, TIOCMBIC or TIOCMSET is one transfer, TIOCMGET one more on FTDI; a tcsetattr that
// changes the line settings a few; the last close of a PL2303 sleeps max(10 * 256 / baud s,
// 0.1 s) before HUPCL drops DTR and RTS (one transfer).

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Adapter {
  const char* name;
  int setupTransfers;     // before DTR rises at a first open
  int settingsTransfers;  // a tcsetattr that changes the line
  bool getCostsTransfer;  // TIOCMGET asks the device
  bool drainsAtClose;     // the PL2303 family's drain delay
  bool free;              // a UART on the board: register writes, no bus
};

constexpr Adapter kAdapters[] = {
    {"board", 0, 0, false, false, true},   {"ftdi", 5, 3, true, false, false},
    {"pl2303", 7, 2, false, true, false},  {"ch341", 5, 2, false, false, false},
    {"cp210x", 3, 3, false, false, false},
};

struct Model {
  const Adapter* adapter = nullptr;
  dev_t device = 0;
  long transferNs = 1000000;
  int logFd = -1;
  char unpluggedFlag[4096] = {};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // The device.
  bool dtr = false;
  bool rts = false;
  int users = 0;
  unsigned generation = 1;  // a replug makes a new device
  bool unplugged = false;
  bool everOpened = false;
  speed_t speed = 0;
  tcflag_t cflag = 0;
  // Descriptors on it, with the generation they were opened in.
  unsigned fds[4096] = {};
};

Model model;
bool ready = false;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void Sleep(long long ns) {
  if (ns <= 0) return;
  const long long until = NowNs() + ns;
  timespec ts{static_cast<time_t>(until / 1000000000LL), static_cast<long>(until % 1000000000LL)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void Transfers(int n) {
  if (!model.adapter->free) Sleep(model.transferNs * n);
}

void Log(const char* what) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lld %s\n", NowNs(), what);
  if (model.logFd >= 0 && n > 0) {
    [[maybe_unused]] const ssize_t w = ::write(model.logFd, line, static_cast<size_t>(n));
  }
}

void SetDtr(bool up) {
  if (model.dtr != up) Log(up ? "up" : "down");
  model.dtr = up;
}

void SetRts(bool up) {
  if (model.rts != up) Log(up ? "rts-up" : "rts-down");
  model.rts = up;
}

__attribute__((constructor)) void Init() {
  const char* name = std::getenv("ADAPTER_MODEL");
  const char* port = std::getenv("ADAPTER_MODEL_PORT");
  const char* log = std::getenv("ADAPTER_MODEL_LOG");
  if (name == nullptr || port == nullptr || log == nullptr) return;
  for (const Adapter& a : kAdapters) {
    if (std::strcmp(a.name, name) == 0) model.adapter = &a;
  }
  struct stat st {};
  if (model.adapter == nullptr || ::stat(port, &st) != 0) return;
  model.device = st.st_rdev;
  if (const char* us = std::getenv("ADAPTER_MODEL_TRANSFER_US")) {
    model.transferNs = std::atol(us) * 1000L;
  }
  model.logFd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::snprintf(model.unpluggedFlag, sizeof model.unpluggedFlag, "%s.unplugged", log);
  ready = true;
}

// The model's state is the device's: one call at a time, and no signal handler in between (a
// USB control transfer is not interrupted either).
class Locked {
 public:
  Locked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
    ::pthread_mutex_lock(&model.mutex);
    // Pulled out or put back since the last call.
    const bool out = ::access(model.unpluggedFlag, F_OK) == 0;
    if (out && !model.unplugged) {
      model.unplugged = true;
      SetDtr(false);
      SetRts(false);
    } else if (!out && model.unplugged) {
      model.unplugged = false;
      ++model.generation;
      model.users = 0;
      model.everOpened = false;
    }
  }
  ~Locked() {
    ::pthread_mutex_unlock(&model.mutex);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  sigset_t saved_;
};

bool Modelled(int fd) {
  return ready && fd >= 0 && fd < 4096 && model.fds[fd] != 0;
}

// Whether the descriptor still reaches the device (not pulled out since it was opened).
bool Alive(int fd) {
  return !model.unplugged && model.fds[fd] == model.generation;
}

int OpenModelled(int fd) {
  if (fd < 0 || fd >= 4096) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != model.device) return fd;
  const Locked lock;
  if (model.unplugged) {
    Next<int (*)(int)>("close")(fd);
    errno = ENODEV;
    return -1;
  }
  Log("open");
  if (!model.everOpened) {
    Transfers(model.adapter->setupTransfers);
    model.everOpened = true;
  }
  ++model.users;
  model.fds[fd] = model.generation;
  // tty_port_block_til_ready: DTR and RTS up at every open (the keyer's lines run at a baud).
  Transfers(1);
  SetDtr(true);
  SetRts(true);
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    model.speed = cfgetospeed(&t);
    model.cflag = t.c_cflag;
  }
  return fd;
}

}  // namespace

extern "C" {

// The open family's mode is there only when the flags ask for one.
#define TONVIRKE_MODE_ARG(flags, mode)          \
  mode_t mode = 0;                              \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) { \
    va_list args;                               \
    va_start(args, flags);                      \
    mode = va_arg(args, mode_t);                \
    va_end(args);                               \
  }

int open(const char* path, int flags, ...) {
  TONVIRKE_MODE_ARG(flags, mode)
  const int fd = Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  return ready ? OpenModelled(fd) : fd;
}

int open64(const char* path, int flags, ...) {
  TONVIRKE_MODE_ARG(flags, mode)
  const int fd = Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
  return ready ? OpenModelled(fd) : fd;
}

int openat(int dir, const char* path, int flags, ...) {
  TONVIRKE_MODE_ARG(flags, mode)
  const int fd = Next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
  return ready ? OpenModelled(fd) : fd;
}

// What callers built with _FORTIFY_SOURCE call instead (the system's own libraries are).
int __open_2(const char* path, int flags) {
  const int fd = Next<int (*)(const char*, int)>("__open_2")(path, flags);
  return ready ? OpenModelled(fd) : fd;
}

int __open64_2(const char* path, int flags) {
  const int fd = Next<int (*)(const char*, int)>("__open64_2")(path, flags);
  return ready ? OpenModelled(fd) : fd;
}

int close(int fd) {
  static const auto real = Next<int (*)(int)>("close");
  if (!Modelled(fd)) return real(fd);
  const Locked lock;
  const bool alive = Alive(fd);
  model.fds[fd] = 0;
  // A device pulled out since this descriptor was opened is gone with all its state (the kernel
  // frees a hung-up USB tty at its last close); the pseudo-terminal standing in for it outlives
  // it, and would keep the exclusive use its opener asked for, refusing every later open.
  if (!alive) Next<int (*)(int, unsigned long, void*)>("ioctl")(fd, TIOCNXCL, nullptr);
  if (alive && --model.users == 0) {
    if (model.adapter->drainsAtClose) {
      const long long baud = model.speed == B19200 ? 19200 : 9600;
      const long long drainNs = 10LL * 256 * 1000000000LL / baud;
      Sleep(drainNs > 100000000LL ? drainNs : 100000000LL);
    }
    if ((model.cflag & HUPCL) != 0) {
      Transfers(1);
      SetDtr(false);
      SetRts(false);
    }
  }
  const int result = real(fd);
  Log("close");
  return result;
}

int tcsetattr(int fd, int when, const termios* t) {
  static const auto real = Next<int (*)(int, int, const termios*)>("tcsetattr");
  if (!Modelled(fd)) return real(fd, when, t);
  const Locked lock;
  if (!Alive(fd)) {
    errno = EIO;
    return -1;
  }
  constexpr tcflag_t kLine = CBAUD | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | HUPCL | CLOCAL;
  if (cfgetospeed(t) != model.speed || (t->c_cflag & kLine) != (model.cflag & kLine)) {
    Transfers(model.adapter->settingsTransfers);
  }
  model.speed = cfgetospeed(t);
  model.cflag = t->c_cflag;
  return real(fd, when, t);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  static const auto real = Next<int (*)(int, unsigned long, void*)>("ioctl");
  if (!Modelled(fd)) return real(fd, request, arg);
  const Locked lock;
  if (!Alive(fd)) {
    errno = EIO;
    return -1;
  }
  int* bits = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      if (model.adapter->getCostsTransfer) Transfers(1);
      *bits = (model.dtr ? TIOCM_DTR : 0) | (model.rts ? TIOCM_RTS : 0);
      return 0;
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET: {
      const bool set = request == TIOCMBIS;
      const bool all = request == TIOCMSET;
      Transfers(1);
      if ((*bits & TIOCM_RTS) != 0 || all) SetRts(all ? (*bits & TIOCM_RTS) != 0 : set);
      if ((*bits & TIOCM_DTR) != 0 || all) SetDtr(all ? (*bits & TIOCM_DTR) != 0 : set);
      return 0;
    }
    default:
      return real(fd, request, arg);
  }
}

}  // extern "C"
