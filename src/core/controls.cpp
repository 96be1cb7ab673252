// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/controls.h"

#include <array>

namespace tonvirke {

namespace {

// clang-format off
constexpr std::array<FieldRow, 10> kFields = {{
    {kPortField, kPortCaption, {320, 250, 50, 20}, true, &KeyerSettings::PortName, nullptr},
    {kToneField, kToneCaption, {320, 280, 50, 20}, false, &KeyerSettings::ToneHz,
     &RunParameters::ToneHz},
    {kUnitField, kUnitCaption, {320, 310, 50, 20}, false, &KeyerSettings::CharLengthMs,
     &RunParameters::CharLengthMs},
    {kMessageField, kMessageCaption, {320, 340, 900, 20}, true, &KeyerSettings::MessageText,
     nullptr},
    {kCarrierField, kCarrierCaption, {320, 400, 50, 20}, false, &KeyerSettings::CarrierMs,
     &RunParameters::CarrierMs},
    {kCarrierPauseField, kCarrierPauseCaption, {320, 430, 50, 20}, false,
     &KeyerSettings::CarrierPauseMs, &RunParameters::CarrierPauseMs},
    {kRepeatPauseField, kRepeatPauseCaption, {320, 460, 50, 20}, false,
     &KeyerSettings::RepeatPauseMs, &RunParameters::RepeatPauseMs},
    {kRepeatCountField, kRepeatCountCaption, {320, 490, 50, 20}, false,
     &KeyerSettings::RepeatCount, &RunParameters::RepeatCount},
    {kStartField, kStartCaption, {320, 550, 100, 20}, false, &KeyerSettings::StartTime, nullptr},
    {kStopField, kStopCaption, {320, 580, 100, 20}, false, &KeyerSettings::StopTime, nullptr},
}};
// clang-format on

}  // namespace

// Gives the whole table in its row order, as a view over storage that lasts for the program's
// life.
std::span<const FieldRow> FieldTable() {
  return kFields;
}

// Searches the ten rows by field number. Field numbers in the table are distinct, so the first
// match is the only one.
const FieldRow* FindField(int number) {
  for (const FieldRow& row : kFields) {
    if (row.number == number) return &row;
  }
  // A caption's number, or any number that is not a field, gives null.
  return nullptr;
}

}  // namespace tonvirke
