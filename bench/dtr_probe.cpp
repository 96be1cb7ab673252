// SPDX-License-Identifier: GPL-3.0-or-later
// A probe on the keying line from outside the keyer: the port is a pseudo-terminal, opened for
// every element (DTR up) and closed after it (DTR down), so each open and close of its slave
// device, seen through inotify, is an edge. Runs real-time itself (where it may), so that its
// time stamps are not the load's. Prints "up NS STEAL" and "down NS STEAL" lines until SIGINT
// or SIGTERM: the time on the monotonic clock, and the time the virtual machine had taken
// from all processors so far (the steal column of /proc/stat, in clock ticks).
// Usage: bench_dtr_probe SLAVE-DEVICE

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void OnStop(int) {
  stopping = 1;
}

// The steal time of all processors so far, in clock ticks; -1 where the system does not say.
long long StolenTicks(int stat) {
  char text[512];
  const ssize_t n = ::pread(stat, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  long long f[8] = {};
  // "cpu  user nice system idle iowait irq softirq steal ..."
  if (std::sscanf(text, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &f[0], &f[1], &f[2], &f[3],
                  &f[4], &f[5], &f[6], &f[7]) != 8) {
    return -1;
  }
  return f[7];
}

long long NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SLAVE-DEVICE\n", argv[0]);
    return 2;
  }
  const sched_param param{60};
  const bool realtime = ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  ::mlockall(MCL_CURRENT | MCL_FUTURE);
  struct sigaction action {};
  action.sa_handler = &OnStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, argv[1], IN_OPEN | IN_CLOSE) < 0) {
    std::perror("inotify");
    return 1;
  }
  std::fprintf(stderr, "dtr probe on %s%s\n", argv[1], realtime ? ", real-time" : "");
  const int stat = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  // Kept in memory until the end, so that nothing is written while edges come.
  struct Edge {
    bool up;
    long long ns;
    long long stolen;
  };
  std::vector<Edge> edges;
  edges.reserve(1 << 16);
  alignas(inotify_event) char buffer[4096];
  while (stopping == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const long long t = NowNs();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const long long stolen = StolenTicks(stat);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((e->mask & IN_OPEN) != 0) edges.push_back({true, t, stolen});
      if ((e->mask & IN_CLOSE) != 0) edges.push_back({false, t, stolen});
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  for (const Edge& e : edges) std::printf("%s %lld %lld\n", e.up ? "up" : "down", e.ns, e.stolen);
  return 0;
}
