// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <sys/types.h>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/facilities.h"
#include "platform/keying_timeline.h"

class QLockFile;

namespace tonvirke {

class KeyingLine;

// The keying line as the program's procedures see it: each open hands the line an edge up at
// the timeline's current moment, each close an edge down; the line (KeyingLine, on a thread of
// its own) holds the port and makes them. Main thread only.
class LinePorts final : public SerialPorts {
 public:
  LinePorts(KeyingLine& line, keying::Timeline& timeline) : line_(line), timeline_(timeline) {}
  PortId Open(const QString& name, const SerialSettings& settings) override;
  void Close(PortId port) override;
  void CloseAll() override;
  // How many elements are handed up and not yet down.
  std::size_t OpenCount() const { return open_.has_value() ? 1 : 0; }

  // For an end in a hurry (a signal, the display gone while the process exits): DTR down, the
  // port closed and its lock file removed with plain system calls, touching no toolkit object.
  static void ReleaseInHaste();
  // DTR down on every open port, leaving it open (before the process stops); plain system calls.
  static void DropDtrInHaste();
  // While a port is being opened: the system has raised DTR, but the port is not yet known to
  // DropDtrInHaste. `after` runs once each opening is over (a stop put off till then, say).
  static bool Opening();
  static void SetAfterOpening(void (*after)());

  // The serial line or pseudo-terminal a port name refers to, or empty.
  static QString DevicePath(const QString& name);
  // "COMn" is /dev/ttyS(n-1); other names are paths or names under /dev, found as spelt or,
  // failing that, one component at a time without regard to case (ambiguous: not found).
  static QString MapPortName(const QString& name);

 private:
  KeyingLine& line_;
  keying::Timeline& timeline_;
  std::optional<PortId> open_;
  PortId next_ = 1;
};

// The port the keying line holds, on the line's thread only, with plain system calls: each
// one is then one driver operation at a moment the line knows (DTR rises inside the open
// itself, at its return). Locked for other programs as serial programs do (a UUCP lock file)
// and opened exclusively; RTS held down; 19200 8N1 raw with HUPCL, set only where the device
// differs, and left with it at the close.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // Finds the device for `name` and takes its lock, off the timeline; false when there is none
  // or another program holds it. Looks the name up again only when it or its device changed.
  bool Prepare(const QString& name, const SerialSettings& settings);
  // The open itself: DTR rises inside it, at the moment noted in `raised`. False when it
  // failed.
  bool Open(std::chrono::steady_clock::time_point& raised);
  bool IsOpen() const;
  // Whether DTR can be keyed by command (a pseudo-terminal has no modem lines). Known after Open.
  bool HasModemControl() const { return modem_; }
  // What the open's own modem-control command (RTS down) took: a first measure of what a
  // command takes on this port.
  std::chrono::steady_clock::duration CommandTook() const { return commandTook_; }
  // Whether the last open was the first of this device in the process: a USB adapter's driver
  // does its set-up then, so that open says nothing of the next.
  bool FirstOpenOfDevice() const { return opensOfDevice_ == 1; }
  // DTR up or down by one command; 0 or the error (EIO: the adapter was pulled out).
  int Command(bool up);
  // Closes (DTR drops with it where it was up, at the moment noted in `dropped`) and gives the
  // lock back.
  void Close(std::chrono::steady_clock::time_point* dropped = nullptr);

 private:
  int fd_ = -1;
  bool modem_ = false;
  int opensOfDevice_ = 0;
  std::chrono::steady_clock::duration commandTook_{};
  SerialSettings settings_;
  std::unique_ptr<QLockFile> lock_;
  // The last name found and its device: every hold opens the same port, and finding a name
  // means listing folders and asking the kernel what the device is.
  QString lastName_;
  QString lastPath_;
  dev_t lastDevice_ = 0;
  std::chrono::steady_clock::time_point lastLookup_{};
  QString devicePath_;
};

}  // namespace tonvirke
