// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonvirke {
// Each run mode takes the whole program state by reference, so a forward declaration suffices
// here.
struct Program;
void ReadRunParameters(Program& p);
void RunTestTransmission(Program& p);
void RunRepeated(Program& p);
void RunTimeWindow(Program& p);
}  // namespace tonvirke
