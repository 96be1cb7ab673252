// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "platform/facilities.h"

namespace tonvirke {

class RealLocalClock final : public LocalClock {
 public:
  // Fills the mask with the current local time, month counted from 1.
  QString Format(const QString& mask) override;
  // One past the turn of the next second: 250 ms into a second gives 751.
  std::int64_t MsToNextSecond() override;
};

}  // namespace tonvirke
