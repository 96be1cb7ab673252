// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <sys/types.h>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/facilities.h"

class QSerialPort;

namespace tonvirke {

// The keying line: a serial port whose DTR is active exactly while it is open.
class QtSerialPorts final : public SerialPorts {
 public:
  QtSerialPorts();
  ~QtSerialPorts() override;
  PortId Open(const QString& name, const SerialSettings& settings) override;
  void Close(PortId port) override;
  void CloseAll() override;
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
  // Observes DTR changes (for benchmarks): true when raised.
  void SetDtrTrace(std::function<void(bool)> trace) { trace_ = std::move(trace); }
  // Around each change of DTR (true: up): `hold` just before it, to let the change wait for its
  // moment (false: the port is not opened after all), and `made` with the moment the line
  // changed.
  using Moment = std::chrono::steady_clock::time_point;
  void SetEdgeTiming(std::function<bool(bool)> hold, std::function<void(bool, Moment)> made) {
    hold_ = std::move(hold);
    made_ = std::move(made);
  }
  std::size_t OpenCount() const { return ports_.size(); }
  // When DTR last went up, while a port is open (it is up then); nothing while none is.
  std::optional<std::chrono::steady_clock::time_point> KeyedSince() const {
    if (ports_.empty()) return std::nullopt;
    return raisedAt_;
  }

 private:
  std::map<PortId, std::unique_ptr<QSerialPort>> ports_;
  PortId next_ = 1;
  std::function<void(bool)> trace_;
  std::function<bool(bool)> hold_;
  std::function<void(bool, Moment)> made_;
  std::chrono::steady_clock::time_point raisedAt_{};
  // The last name found and its device: every element opens the same port, and finding a
  // name means listing folders and asking the kernel what the device is.
  QString lastName_;
  QString lastPath_;
  dev_t lastDevice_ = 0;
  std::chrono::steady_clock::time_point lastLookup_{};
  QString devicePath_;
  QByteArray lockPath_;  // the lock file Qt SerialPort keeps for devicePath_ while it is open
};

}  // namespace tonvirke
