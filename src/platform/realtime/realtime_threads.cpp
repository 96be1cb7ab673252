// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/realtime/realtime_threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tonvirke {

namespace {

constexpr auto kService = "org.freedesktop.RealtimeKit1";
constexpr auto kPath = "/org/freedesktop/RealtimeKit1";
// RealtimeKit's own defaults, for a daemon that does not say.
constexpr int kDefaultMaxPriority = 20;
constexpr long long kDefaultRtTimeMaxUs = 200'000;

pid_t ThisThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The threads ever asked to run real-time, for the SIGXCPU handler (a grant that came back too
// late to be counted is covered too): plain atomics, nothing else is safe there.
std::array<std::atomic<pid_t>, 4> promotedThreads{};
std::atomic<rlim_t> softLimit{RLIM_INFINITY};
std::atomic<rlim_t> hardLimit{RLIM_INFINITY};
// Counts the runs begun, and whether one is on: a grant that comes back too late is undone
// unless a later run is on (which wants that thread real-time too), also once its own run has
// ended.
std::atomic<std::uint64_t> runGeneration{0};
std::atomic<bool> runOn{false};

void Remember(pid_t thread) {
  for (auto& slot : promotedThreads) {
    pid_t empty = 0;
    if (slot.load() == thread || slot.compare_exchange_strong(empty, thread)) return;
  }
}

// Whether `thread` is one of this process's threads now (an id of a thread that ended may be
// another process's by now). Plain system calls only: the SIGXCPU handler asks too.
bool OwnThread(pid_t thread) {
  char path[40] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  for (auto t = static_cast<unsigned>(thread); n == 0 || t != 0; t /= 10) {
    digits[n++] = static_cast<char>('0' + t % 10);
  }
  std::size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
  return ::access(path, F_OK) == 0;
}

void DemoteNow(pid_t thread) {
  if (!OwnThread(thread)) return;
  // RealtimeKit grants with SCHED_RESET_ON_FORK, which an ordinary user may not clear: the
  // flag is kept, or the way back to normal is refused.
  const sched_param normal{0};
  ::sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
}

// A real-time thread that ran past the soft limit without sleeping: everything goes back to
// normal priority before the hard limit's SIGKILL, and the soft limit, which the kernel has
// just raised by a second, is set back.
void OnCpuLimit(int) {
  const int saved = errno;
  for (auto& slot : promotedThreads) {
    if (const pid_t thread = slot.load(); thread != 0) DemoteNow(thread);
  }
  const rlimit limit{softLimit.load(), hardLimit.load()};
  if (limit.rlim_max != RLIM_INFINITY) ::setrlimit(RLIMIT_RTTIME, &limit);
  errno = saved;
}

// The budget a real-time thread may run without sleeping: the soft limit is half the hard one,
// so that SIGXCPU always comes first. Never above `maxUs` (RealtimeKit refuses more).
void LimitRealtimeRunning(long long maxUs) {
  static std::atomic<bool> handled{false};
  rlimit now{};
  ::getrlimit(RLIMIT_RTTIME, &now);
  rlimit want = now;
  const auto most = static_cast<rlim_t>(std::max(2LL, maxUs));
  want.rlim_max = now.rlim_max == RLIM_INFINITY ? most : std::min(now.rlim_max, most);
  want.rlim_cur = want.rlim_max / 2;
  if (::setrlimit(RLIMIT_RTTIME, &want) == 0) {
    softLimit.store(want.rlim_cur);
    hardLimit.store(want.rlim_max);
  }
  if (!handled) {
    struct sigaction action {};
    action.sa_handler = &OnCpuLimit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    handled.store(::sigaction(SIGXCPU, &action, nullptr) == 0);
  }
}

bool SetDirectly(pid_t thread, int priority) {
  const sched_param param{priority};
  return ::sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

std::optional<long long> KitProperty(QDBusConnection& bus, const char* name, int timeoutMs) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kPath),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QString::fromLatin1(kService) << QString::fromLatin1(name);
  const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  bool ok = false;
  const long long value =
      qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toLongLong(&ok);
  return ok ? std::optional(value) : std::nullopt;
}

struct Request {
  pid_t thread = 0;
  int priority = 0;
  bool granted = false;
};

// Asks RealtimeKit for each thread; returns why it could not, or an empty text.
QString AskRealtimeKit(std::vector<Request>& requests, int timeoutMs) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return QStringLiteral("no system bus");
  const auto maxPriority = KitProperty(bus, "MaxRealtimePriority", timeoutMs);
  if (!maxPriority) return QStringLiteral("RealtimeKit does not answer");
  const auto maxUs = KitProperty(bus, "RTTimeUSecMax", timeoutMs);
  LimitRealtimeRunning(maxUs.value_or(kDefaultRtTimeMaxUs));
  QString why;
  for (Request& r : requests) {
    QDBusMessage make = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService),
        QStringLiteral("MakeThreadRealtime"));
    // Under RealtimeKit's ceiling, the mixing thread stays above the keying thread.
    const long long most = std::max(2LL, maxPriority.value_or(kDefaultMaxPriority));
    const long long below = RealtimeThreads::kMixingPriority - r.priority;
    const auto priority = static_cast<int>(
        std::clamp<long long>(std::min<long long>(r.priority, most - below), 1, most));
    make << static_cast<quint64>(r.thread) << static_cast<quint32>(priority);
    const QDBusMessage reply = bus.call(make, QDBus::Block, timeoutMs);
    // An answer that did not come in time may still be a grant: the thread tells.
    r.granted = reply.type() == QDBusMessage::ReplyMessage ||
                RealtimeThreads::PolicyOf(r.thread) == SCHED_RR;
    if (!r.granted) why = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
  }
  return why;
}

// The system bus is another process: the asking runs on a thread of its own and the run waits
// for it only so long. A grant that comes back after that is undone by the asking thread.
QString AskWithin(std::vector<Request>& requests, int timeoutMs) {
  struct Asking {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    std::vector<Request> requests;
    QString why;
  };
  auto asking = std::make_shared<Asking>();
  asking->requests = requests;
  const std::uint64_t generation = runGeneration.load();
  std::thread([asking, timeoutMs, generation] {
    std::vector<Request> mine;
    {
      const std::lock_guard lock(asking->mutex);
      mine = asking->requests;
    }
    const QString why = AskRealtimeKit(mine, timeoutMs);
    const std::lock_guard lock(asking->mutex);
    const bool laterRunOn = runOn.load() && runGeneration.load() != generation;
    if (asking->abandoned && !laterRunOn) {
      for (const Request& r : mine) {
        if (r.granted) DemoteNow(r.thread);
      }
    }
    asking->requests = std::move(mine);
    asking->why = why;
    asking->finished = true;
    asking->done.notify_all();
  }).detach();
  std::unique_lock lock(asking->mutex);
  if (!asking->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&asking] { return asking->finished; })) {
    asking->abandoned = true;
    return QStringLiteral("RealtimeKit did not answer in time");
  }
  requests = asking->requests;
  return asking->why;
}

}  // namespace

RealtimeThreads::RealtimeThreads() = default;

RealtimeThreads::~RealtimeThreads() {
  End();
}

int RealtimeThreads::PolicyOf(pid_t thread) {
  const int policy = ::sched_getscheduler(thread);
  return policy < 0 ? policy : policy & ~SCHED_RESET_ON_FORK;
}

bool RealtimeThreads::Promote(pid_t thread, int priority) {
  if (thread == 0) return false;
  LimitRealtimeRunning(kDefaultRtTimeMaxUs);
  bool granted = SetDirectly(thread, priority);
  if (!granted) {
    std::vector<Request> ask{{thread, priority, false}};
    const QString why = AskWithin(ask, kLongestAskMs);
    granted = ask.front().granted;
    if (!granted && !toldRefusal_) {
      toldRefusal_ = true;
      std::fprintf(stderr, "tonvirke: keying at normal priority (no real time: %s)\n",
                   qPrintable(why));
    }
  }
  return granted;
}

void RealtimeThreads::Demote(pid_t thread) {
  if (thread != 0) DemoteNow(thread);
}

bool RealtimeThreads::Begin() {
  if (!enabled_ || active_) return active_;
  active_ = true;
  ++runGeneration;
  runOn.store(true);
  keying_ = keyingThread_ ? keyingThread_() : ThisThread();
  Remember(keying_);
  granted_ = Promote(keying_, kKeyingPriority);
  // Refused for the keying thread: nothing more is asked this run (a bus that does not answer
  // would hold every start).
  if (granted_) Refresh();
  return granted_;
}

void RealtimeThreads::Refresh() {
  if (!active_ || !granted_) return;
  for (Follower& f : followers_) {
    const pid_t thread = f.thread();
    if (thread == 0 || thread == f.asked) continue;
    if (f.asked != 0) Demote(f.asked);
    f.asked = thread;
    Remember(thread);
    Promote(thread, f.priority);
  }
}

void RealtimeThreads::End() {
  if (!active_) return;
  active_ = false;
  runOn.store(false);
  // Whatever was granted, and a grant that may have come back late, ends here: every thread
  // ever asked for, whether this run asked for it or not.
  keying_ = 0;
  for (Follower& f : followers_) f.asked = 0;
  for (auto& slot : promotedThreads) {
    if (const pid_t thread = slot.load(); thread != 0) DemoteNow(thread);
  }
  granted_ = false;
}

void RealtimeThreads::Follow(std::function<pid_t()> thread, int priority) {
  followers_.push_back({std::move(thread), priority, 0});
}

}  // namespace tonvirke
