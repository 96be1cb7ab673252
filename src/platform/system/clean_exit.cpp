// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system/clean_exit.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

namespace tonvirke::clean_exit {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

std::atomic<bool> requested{false};
int pipeEnds[2] = {-1, -1};
std::function<void()>* releaseFn = nullptr;
bool atExitRegistered = false;
bool (*beforeStopFn)() = nullptr;
std::atomic<std::uint64_t> suspensions{0};
std::atomic<int> deferredStop{0};  // the stop signal put off, or 0

void OnSignal(int) {
  const int saved = errno;  // the interrupted code may be about to read it
  requested.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
  errno = saved;
}

void OnStopSignal(int signal);

// The default action, taken by hand now that the line is safe: stopped until continued (and
// not at all in an orphaned process group, as the kernel decides). Counted first, so that no
// thread keys on after the continue without seeing it.
void StopWith(int signal) {
  suspensions.fetch_add(1);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  struct sigaction ours {};
  ours.sa_handler = &OnStopSignal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  ::sigaction(signal, &ours, nullptr);
}

// A continue that comes while a stop is put off (Ctrl+Z and fg during an open): the stop it
// answers is over, and taking it later would leave the keyer stopped with nobody to continue it.
void OnContinue(int) {
  deferredStop.store(0);
}

void OnStopSignal(int signal) {
  const int saved = errno;
  if (beforeStopFn != nullptr && !beforeStopFn()) {
    deferredStop.store(signal);
  } else {
    StopWith(signal);
  }
  errno = saved;
}

// The toolkit ends the process with exit(1) when the X server goes away: turn that into a
// clean end with code 0.
void AtExit() {
  if (releaseFn != nullptr) Now();
}

}  // namespace

void Install(std::function<void()> release) {
  delete releaseFn;
  releaseFn = new std::function<void()>(std::move(release));
  if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeEnds[0] = pipeEnds[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
  if (!atExitRegistered) atExitRegistered = std::atexit(&AtExit) == 0;
}

void StopIfDeferred() {
  const int signal = deferredStop.exchange(0);
  if (signal == 0) return;
  const int saved = errno;
  if (beforeStopFn == nullptr || beforeStopFn()) {
    StopWith(signal);
  } else {
    deferredStop.store(signal);
  }
  errno = saved;
}

void InstallSuspend(bool (*beforeStop)()) {
  beforeStopFn = beforeStop;
  struct sigaction resume {};
  resume.sa_handler = &OnContinue;
  sigemptyset(&resume.sa_mask);
  resume.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &resume, nullptr);
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kStopSignals) {
    // A job started with these ignored (nohup and the like) keeps them ignored.
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

sigset_t Handled() {
  sigset_t set{};
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

std::uint64_t Suspensions() {
  return suspensions.load();
}

void Uninstall() {
  for (int s : kSignals) ::signal(s, SIG_DFL);
  for (int s : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == &OnStopSignal) ::signal(s, SIG_DFL);
  }
  struct sigaction old {};
  if (::sigaction(SIGCONT, nullptr, &old) == 0 && old.sa_handler == &OnContinue) {
    ::signal(SIGCONT, SIG_DFL);
  }
  delete releaseFn;
  releaseFn = nullptr;
}

int SignalFd() {
  return releaseFn != nullptr ? pipeEnds[0] : -1;
}

bool Requested() {
  return releaseFn != nullptr && requested.load();
}

void Now() {
  if (std::function<void()>* release = std::exchange(releaseFn, nullptr)) {
    (*release)();
  }
  ::_exit(0);
}

}  // namespace tonvirke::clean_exit
