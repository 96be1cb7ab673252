// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <SDL.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/facilities.h"
#include "platform/frame_clock.h"

namespace tonvirke {

// Sound output on one SDL audio device at 48000 Hz with its own mixer of looping voices.
// Play and Stop take effect at the sample that corresponds to the moment of the call (PlayAt
// and StopAt: the moment given, on the keying timeline) plus one fixed latency, so a tone lasts
// exactly as long as the time between its two moments.
class SdlSound final : public SoundOutput {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kVoices = 64;
  // 43 ms: smaller buffers underran PulseAudio on a loaded two-core machine and broke tones.
  static constexpr int kBufferFrames = 2048;
  // One buffer and 10 ms beyond the furthest-ahead position a callback has been seen at.
  static constexpr std::int64_t kLatencyFrames = kBufferFrames + kRate / 100;
  static constexpr std::int64_t kSettleFrames = kRate / 5;
  // How long the sound server may take to open the output before the keyer goes on without.
  static constexpr auto kLongestOpen = std::chrono::seconds(2);

  SdlSound() = default;
  ~SdlSound() override { Shutdown(); }
  SdlSound(const SdlSound&) = delete;
  SdlSound& operator=(const SdlSound&) = delete;

  bool Init() override;
  SoundId MakeSound(std::span<const std::uint8_t> wavImage) override;
  void Play(SoundId sound) override { PlayAt(sound, std::chrono::steady_clock::now()); }
  void Stop(SoundId sound) override { StopAt(sound, std::chrono::steady_clock::now()); }
  using Moment = std::chrono::steady_clock::time_point;
  void PlayAt(SoundId sound, Moment at);
  void StopAt(SoundId sound, Moment at);
  void ReleaseSound(SoundId sound) override;
  void Shutdown() override;
  // Every voice falls silent at once; for an end in a hurry (closing the device waits for the
  // output thread).
  void Silence();
  // From a signal handler, before the process stops: the mixer sends silence until the next
  // Play (nothing but an atomic flag).
  static void MuteInHaste();

  // One period of a sine of `hz` (for the beep), made from samples rather than an image;
  // kNoSound without an output or for a frequency without a whole-sample period.
  SoundId MakeSine(int hz);

  std::size_t HeldSounds() const { return sounds_.size(); }
  // Samples still referenced by a voice that has finished playing, until the main thread takes
  // them back (the mixing thread never frees).
  std::size_t SamplesAwaitingRelease();

  // The thread that mixes (0 until the output has mixed once), and what to do once the output
  // is open (real time for that thread, say).
  pid_t MixingThread() const { return mixingThread_.load(std::memory_order_relaxed); }
  void SetOnOpened(std::function<void()> opened) { opened_ = std::move(opened); }

 private:
  using Samples = std::vector<float>;
  struct Voice {
    std::shared_ptr<const Samples> data;
    SoundId id = kNoSound;
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::size_t pos = 0;
    bool active = false;
    Moment startsAt{};  // the moment `start` was asked for
  };

  static SDL_AudioDeviceID OpenDevice(const SDL_AudioSpec& want);
  // Callback and Mix run on SDL's audio thread, with the device lock held around them by SDL.
  // A late buffer is a broken tone, so in them: no allocation, no free, no lock but the
  // device's, no logging, and no system call that can block.
  static void Callback(void* self, Uint8* stream, int len);
  void Mix(float* out, int frames);
  // The output frame at which something asked for at a moment should happen. Call with the
  // device locked.
  std::int64_t FrameAt(Moment at) const;
  SoundId Add(std::shared_ptr<const Samples> samples);
  // Takes the samples of finished voices back from the mixer, to be freed on this thread.
  using Reclaimed = std::array<std::shared_ptr<const Samples>, kVoices>;
  void Reclaim(Reclaimed& into);

  int initCalls_ = 0;
  bool ok_ = false;
  SDL_AudioDeviceID device_ = 0;
  std::map<SoundId, std::shared_ptr<const Samples>> sounds_;
  SoundId next_ = 1;
  std::function<void()> opened_;
  std::atomic<pid_t> mixingThread_{0};

  // Shared with the audio thread; guarded by the device lock.
  std::array<Voice, kVoices> voices_{};
  std::int64_t rendered_ = 0;
  FrameClock clock_{kRate / 500.0, kLatencyFrames};  // steps over 2 ms are taken at once
};

}  // namespace tonvirke
