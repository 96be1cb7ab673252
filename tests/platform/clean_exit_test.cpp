// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl+Z on the real signal path, in a child process: the line is made safe before the process
// stops, and the stop is counted for the run to see (and a keying edge held across it) once it
// is continued.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/system/clean_exit.h"
#include "platform/system/delay.h"

namespace tonvirke {
namespace {

int hookWrites = -1;           // the child's end of a pipe
std::atomic<int> refusals{0};  // how often the hook says "not now" first

bool MakeSafe() {
  if (refusals.load() > 0) {
    --refusals;
    const char later = 'n';
    [[maybe_unused]] const ssize_t n = ::write(hookWrites, &later, 1);
    return false;
  }
  const char safe = 's';
  [[maybe_unused]] const ssize_t n = ::write(hookWrites, &safe, 1);
  return true;
}

// Forks a child that installs the hook and stops itself with `signal`; the parent sees what
// the hook wrote before the child stopped, continues it, and gets its exit code.
struct StoppedChild {
  char before = 0;  // what the hook wrote before the stop
  bool stopped = false;
  int exitCode = -1;
};

StoppedChild StopAChild(int signal, int refuse) {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // A process group of its own with its parent outside, as a shell's job: the kernel does not
    // stop an orphaned group for these signals.
    ::setpgid(0, 0);
    ::close(ends[0]);
    hookWrites = ends[1];
    refusals = refuse;
    clean_exit::InstallSuspend(&MakeSafe);
    ::raise(signal);
    // A put-off stop happens when the line can be made safe.
    if (refuse > 0) {
      if (clean_exit::Suspensions() != 0) ::_exit(3);
      clean_exit::StopIfDeferred();
    }
    ::_exit(clean_exit::Suspensions() == 1 ? 0 : 1);
  }
  ::close(ends[1]);
  StoppedChild seen;
  int status = 0;
  if (::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status)) {
    seen.stopped = true;
    // Everything the hook wrote is in the pipe by now; the last byte is the one that let it stop.
    char got[8];
    const ssize_t n = ::read(ends[0], got, sizeof got);
    if (n > 0) seen.before = got[n - 1];
    ::kill(child, SIGCONT);
    ::waitpid(child, &status, 0);
  }
  if (WIFEXITED(status)) seen.exitCode = WEXITSTATUS(status);
  ::close(ends[0]);
  return seen;
}

TEST(CleanExit, AStopSignalMakesTheLineSafeFirstAndIsCountedOnceContinued) {
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(signal);
    const StoppedChild child = StopAChild(signal, 0);
    EXPECT_TRUE(child.stopped) << "stopped, as the default action does";
    EXPECT_EQ(child.before, 's') << "the line made safe before the stop";
    EXPECT_EQ(child.exitCode, 0) << "counted once, seen after the continue";
  }
}

TEST(CleanExit, AStopThatCannotBeMadeSafeYetWaitsUntilItCan) {
  const StoppedChild child = StopAChild(SIGTSTP, 1);
  EXPECT_TRUE(child.stopped);
  EXPECT_EQ(child.before, 's') << "stopped only once the hook agreed";
  EXPECT_EQ(child.exitCode, 0) << "not counted while put off, counted once taken";
}

}  // namespace
}  // namespace tonvirke
