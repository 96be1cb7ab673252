// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/realtime/realtime_threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tonvirke {

namespace {

constexpr auto kService = "org.freedesktop.RealtimeKit1";
constexpr auto kPath = "/org/freedesktop/RealtimeKit1";
// How long an asking thread keeps at it after the run has stopped waiting: long enough to see a
// late grant and undo it, and then it ends whatever the bus does.
constexpr auto kAskingLasts = std::chrono::seconds(10);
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

// A slot of a thread that has ended (a mixing thread of a sound output closed since) is taken
// again: a run that opens the output again and again would fill them all otherwise.
void Remember(pid_t thread) {
  for (const auto& slot : promotedThreads) {
    if (slot.load() == thread) return;
  }
  for (auto& slot : promotedThreads) {
    pid_t held = slot.load();
    if ((held == 0 || !OwnThread(held)) && slot.compare_exchange_strong(held, thread)) return;
  }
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

// The system bus's address, taken before anything in the process reads it (TakeSystemBus).
std::string& SystemBusAddress() {
  static std::string address = [] {
    const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return std::string(
        given != nullptr && *given != '\0' ? given : "unix:path=/run/dbus/system_bus_socket");
  }();
  return address;
}

using Message = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// A connection of the asking thread's own to the system bus. It shares no lock with the
// toolkit or the sound output, and no step of it waits past the asking's deadline: connecting,
// signing on and every call are driven here, on this thread.
class KitBus {
 public:
  explicit KitBus(std::chrono::steady_clock::time_point until) : until_(until) {
    if (sd_bus_new(&bus_) < 0) {
      bus_ = nullptr;
      return;
    }
    if (sd_bus_set_address(bus_, SystemBusAddress().c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      sd_bus_unref(bus_);
      bus_ = nullptr;
    }
  }
  ~KitBus() {
    // Closed without flushing: nothing here may wait on a bus that hangs.
    if (bus_ != nullptr) sd_bus_close_unref(bus_);
  }
  KitBus(const KitBus&) = delete;
  KitBus& operator=(const KitBus&) = delete;

  bool Connected() const { return bus_ != nullptr; }

  // A method call to RealtimeKit, with its arguments appended by `append`; the reply, or null
  // with `why` set.
  template <typename Append>
  Message Call(const char* interface, const char* member, Append append, QString& why) {
    Message reply(nullptr, &sd_bus_message_unref);
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, kService, kPath, interface, member) < 0) {
      why = QStringLiteral("no message could be made");
      return reply;
    }
    const Message call(raw, &sd_bus_message_unref);
    if (append(call.get()) < 0) {
      why = QStringLiteral("no message could be made");
      return reply;
    }
    struct Pending {
      sd_bus_message* reply = nullptr;
    } pending;
    const auto OnReply = [](sd_bus_message* m, void* data, sd_bus_error*) {
      static_cast<Pending*>(data)->reply = sd_bus_message_ref(m);
      return 0;
    };
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, call.get(), OnReply, &pending, MicrosecondsLeft()) < 0) {
      why = QStringLiteral("no system bus");
      return reply;
    }
    while (pending.reply == nullptr) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      const std::uint64_t left = MicrosecondsLeft();
      if (left <= 1) break;
      // A signal (SIGCONT after a stop, say) only cuts the wait short.
      if (const int waited = sd_bus_wait(bus_, left); waited < 0 && waited != -EINTR) break;
    }
    sd_bus_slot_unref(slot);
    reply.reset(pending.reply);
    if (reply == nullptr) {
      why = QStringLiteral("RealtimeKit did not answer in time");
    } else if (sd_bus_message_is_method_error(reply.get(), nullptr) != 0) {
      const sd_bus_error* error = sd_bus_message_get_error(reply.get());
      why = QString::fromUtf8(error != nullptr && error->message != nullptr ? error->message
                              : error != nullptr && error->name != nullptr  ? error->name
                                                                            : "refused");
      reply.reset();
    }
    return reply;
  }

  std::optional<long long> Property(const char* name, QString& why) {
    const Message reply = Call(
        "org.freedesktop.DBus.Properties", "Get",
        [name](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kService, name); }, why);
    if (reply == nullptr) return std::nullopt;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply.get(), &type, &contents) <= 0 || type != 'v' ||
        contents == nullptr || std::strlen(contents) != 1 ||
        sd_bus_message_enter_container(reply.get(), 'v', contents) <= 0) {
      return std::nullopt;
    }
    // Whichever integer type the daemon's version answers with, read as that type.
    const auto read = [&reply, kind = contents[0]](auto value) -> std::optional<long long> {
      if (sd_bus_message_read_basic(reply.get(), kind, &value) <= 0) return std::nullopt;
      if constexpr (std::is_same_v<decltype(value), std::uint64_t>) {
        return static_cast<long long>(std::min<std::uint64_t>(value, INT64_MAX));
      } else {
        return static_cast<long long>(value);
      }
    };
    switch (contents[0]) {
      case 'i':
        return read(std::int32_t{});
      case 'u':
        return read(std::uint32_t{});
      case 'x':
        return read(std::int64_t{});
      case 't':
        return read(std::uint64_t{});
      default:
        break;
    }
    return std::nullopt;
  }

 private:
  std::uint64_t MicrosecondsLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        until_ - std::chrono::steady_clock::now());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, left.count()));
  }

  sd_bus* bus_ = nullptr;
  std::chrono::steady_clock::time_point until_;
};

struct Request {
  pid_t thread = 0;
  int priority = 0;
  bool granted = false;
};

// Asks RealtimeKit for each thread, on a connection of its own made afresh each time (a bus or
// a daemon that restarted is simply there again); returns why it could not, or an empty text.
QString AskRealtimeKit(std::vector<Request>& requests,
                       std::chrono::steady_clock::time_point until) {
  KitBus bus(until);
  if (!bus.Connected()) return QStringLiteral("no system bus");
  QString why;
  const auto maxPriority = bus.Property("MaxRealtimePriority", why);
  if (!maxPriority) return why.isEmpty() ? QStringLiteral("RealtimeKit does not answer") : why;
  const auto maxUs = bus.Property("RTTimeUSecMax", why);
  LimitRealtimeRunning(maxUs.value_or(kDefaultRtTimeMaxUs));
  why.clear();
  for (Request& r : requests) {
    // Under RealtimeKit's ceiling, the mixing thread stays above the keying thread.
    const long long most = std::max(2LL, maxPriority.value_or(kDefaultMaxPriority));
    const long long below = RealtimeThreads::kMixingPriority - r.priority;
    const auto priority = static_cast<std::uint32_t>(
        std::clamp<long long>(std::min<long long>(r.priority, most - below), 1, most));
    QString refused;
    const Message reply = bus.Call(
        kService, "MakeThreadRealtime",
        [&r, priority](sd_bus_message* m) {
          return sd_bus_message_append(m, "tu", static_cast<std::uint64_t>(r.thread), priority);
        },
        refused);
    // An answer that did not come in time may still be a grant: the thread tells.
    r.granted = reply != nullptr || RealtimeThreads::PolicyOf(r.thread) == SCHED_RR;
    if (!r.granted) why = refused;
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
  std::thread([asking, generation] {
    std::vector<Request> mine;
    {
      const std::lock_guard lock(asking->mutex);
      mine = asking->requests;
    }
    const QString why = AskRealtimeKit(mine, std::chrono::steady_clock::now() + kAskingLasts);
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

void RealtimeThreads::TakeSystemBus() {
  SystemBusAddress();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/dev/null", 1);
}

int RealtimeThreads::PolicyOf(pid_t thread) {
  const int policy = ::sched_getscheduler(thread);
  return policy < 0 ? policy : policy & ~SCHED_RESET_ON_FORK;
}

bool RealtimeThreads::Promote(pid_t thread, int priority) {
  if (thread == 0) return false;
  LimitRealtimeRunning(kDefaultRtTimeMaxUs);
  if (SetDirectly(thread, priority)) return true;
  std::vector<Request> ask{{thread, priority, false}};
  why_ = AskWithin(ask, kLongestAskMs);
  return ask.front().granted;
}

void RealtimeThreads::Tell(bool granted) {
  // One line when real time goes and one when it comes back, never one a run.
  if (!granted && had_ != Had::Refused) {
    std::fprintf(stderr, "tonvirke: keying at normal priority (no real time: %s)\n",
                 qPrintable(why_));
  } else if (granted && had_ == Had::Refused) {
    std::fputs("tonvirke: real time again for keying\n", stderr);
  }
  had_ = granted ? Had::Granted : Had::Refused;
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
  Tell(granted_);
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
