// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sdl/sound_beep.h"

namespace tonvirke {

// Plays a sine for `ms`; when MakeSine gives kNoSound the call still waits, so timing holds
// without sound.
void SoundBeep::Beep(int hz, std::int64_t ms) {
  const SoundId id = sound_.MakeSine(hz);
  if (id != kNoSound) sound_.Play(id);
  // The tone lasts this long, since Play and Stop each take effect one fixed latency after their
  // call.
  delay_.Wait(ms);
  if (id != kNoSound) {
    sound_.Stop(id);
    sound_.ReleaseSound(id);
  }
}

}  // namespace tonvirke
