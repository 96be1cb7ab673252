// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real keying line as the procedures drive it, for the platform tests: the timeline, the
// line, the SerialPorts facility and the waits on the timeline, with a run and an element.
#include <QString>
#include <cstdint>
#include <functional>

#include "platform/keying_timeline.h"
#include "platform/serial/keying_line.h"
#include "platform/serial/serial_port.h"
#include "platform/system/delay.h"

namespace tonvirke {

struct LineKeyer {
  explicit LineKeyer(QString portName) : port(std::move(portName)) {}
  keying::Timeline timeline;
  KeyingLine line{timeline};
  LinePorts ports{line, timeline};
  RealDelay delay{&timeline};
  QString port;

  // One element on the port: its mark, then its gap.
  void Element(std::int64_t markMs, std::int64_t gapMs) {
    const PortId id = ports.Open(port, SerialSettings{});
    delay.Wait(markMs);
    ports.Close(id);
    delay.Wait(gapMs);
  }
  // A run as the program makes one: begun, keyed, and ended once every edge is made.
  void Run(const std::function<void()>& elements) {
    line.Begin();
    elements();
    line.Drain();
    timeline.End();
  }
};

}  // namespace tonvirke
