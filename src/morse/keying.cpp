// SPDX-License-Identifier: GPL-3.0-or-later
#include "morse/keying.h"

#include "core/program.h"
#include "morse/tone_wav.h"

namespace tonvirke {

namespace {

// Owns a sound or an open port for the length of one element (0 is "none" for both).
template <typename ReleaseFn>
class ElementResource {
 public:
  ElementResource(std::uint32_t id, ReleaseFn release) : id_(id), release_(release) {}
  ~ElementResource() { Release(); }
  ElementResource(const ElementResource&) = delete;
  ElementResource& operator=(const ElementResource&) = delete;
  std::uint32_t id() const { return id_; }
  // Zeroing the id lets an early explicit Release and the later destructor together free the
  // handle just once.
  void Release() {
    if (id_ != 0) release_(id_);
    id_ = 0;
  }

 private:
  std::uint32_t id_;
  ReleaseFn release_;
};

// QString compares by UTF-16 code units, so a name sorting above a single space is keyed, and an
// empty name is not.
bool KeysPort(const Program& p) {
  // Text order on purpose, so " COM9" is still tried (Keying.PortIsKeyedOnlyForNamesAboveASpace).
  return p.Settings.PortName > QStringLiteral(" ");
}

void KeyElement(Program& p, std::int64_t ms) {
  // The element gap follows Silent elements as well as Keyed ones, so the message timing holds
  // even when no sound could be made.
  if (KeyTone(p, ms) != KeyToneResult::Skipped) p.fx.delay.Wait(p.Timing.ElementGapMs);
}

}  // namespace

void AbandonRunIfSuspended(Program& p) {
  if (p.fx.delay.Suspensions() == p.SuspensionsAtRunStart) return;
  p.fx.surface.EndDrawing();
  RebuildMainScreen(p);
}

KeyToneResult KeyTone(Program& p, std::int64_t ms) {
  AbandonRunIfSuspended(p);
  if (!p.fx.sound.Init()) return KeyToneResult::Skipped;
  const auto image = BuildToneWav(ToneSampleRate, p.Run.ToneHz);
  if (!image) return KeyToneResult::Skipped;
  // The id is wrapped before it is checked; the wrapper's release skips a zero id such as
  // kNoSound.
  ElementResource sound(p.fx.sound.MakeSound(*image),
                        [&p](SoundId id) { p.fx.sound.ReleaseSound(id); });
  if (sound.id() == kNoSound) return KeyToneResult::Silent;
  p.fx.sound.Play(sound.id());
  // When there is no port to key, the wrapper holds kNoPort, which its release skips.
  ElementResource port(
      KeysPort(p) ? p.fx.serial.Open(p.Settings.PortName, SerialSettings{}) : kNoPort,
      [&p](PortId id) { p.fx.serial.Close(id); });
  p.fx.delay.Wait(ms);
  p.fx.sound.Stop(sound.id());
  // The tone is stopped and freed before the port is closed.
  sound.Release();
  port.Release();
  // The explicit releases come first, so a rebuild thrown here leaves no sound or port held.
  AbandonRunIfSuspended(p);
  return KeyToneResult::Keyed;
}

void KeyDot(Program& p) {
  // Escape is polled only before dots. Drawing is ended before the rebuild, so the drawing depth
  // is zero when RebuildRequest is thrown.
  p.fx.keyboard.Examine();
  if (p.fx.keyboard.EscapeReleased()) {
    p.fx.surface.EndDrawing();
    RebuildMainScreen(p);
  }
  KeyElement(p, p.Timing.DotMs);
}

void KeyDash(Program& p) {
  KeyElement(p, p.Timing.DashMs);
}

}  // namespace tonvirke
