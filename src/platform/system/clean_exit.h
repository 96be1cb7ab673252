// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Ends the process cleanly at any moment: on SIGINT, SIGTERM or SIGHUP (a logout, a service
// stop, Ctrl+C), and when the window system goes away under it. The tone stops, the port is
// closed (DTR down, its lock file removed), the settings file is left as it is, and the exit
// code is 0.

#include <csignal>
#include <cstdint>
#include <functional>

namespace tonvirke::clean_exit {

// Takes over the three signals and the toolkit's exit on a lost display. `release` stops the
// tone and closes the port; it runs on the main thread, once.
void Install(std::function<void()> release);
// Gives the signals back; after this, ending the process releases nothing more.
void Uninstall();
// A descriptor that becomes readable when a signal has arrived (-1 when not installed), for
// waits to watch.
int SignalFd();
bool Requested();
// Releases and ends the process with code 0.
[[noreturn]] void Now();

// Ctrl+Z (SIGTSTP) and a background job's use of the terminal (SIGTTIN, SIGTTOU) stop the
// process as they always do, but `beforeStop` runs first, in the signal handler (plain system
// calls only): the tone silenced and DTR dropped, so no transmitter stays keyed while the job
// is suspended. When it returns false (the line cannot be made safe at this moment), the stop
// waits for StopIfDeferred.
void InstallSuspend(bool (*beforeStop)());
// Stops now if a stop was put off (plain system calls only).
void StopIfDeferred();
// How many such stops the process has taken, counted as it stops.
std::uint64_t Suspensions();

// Every signal handled here, the ending and the stopping ones: the set that one thread alone
// takes (the others block it).
sigset_t Handled();

}  // namespace tonvirke::clean_exit
