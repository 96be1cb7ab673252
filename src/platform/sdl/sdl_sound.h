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
#include "platform/sdl/spsc_ring.h"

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
  // A failed or lost output is opened again no more often than this (each try may block for
  // kLongestOpen).
  static constexpr auto kRetryEvery = std::chrono::seconds(5);
  // A loss this soon after the output was told back is not told, nor its return.
  static constexpr auto kQuietAfterBack = std::chrono::seconds(60);

  SdlSound() = default;
  ~SdlSound() override { Shutdown(); }
  SdlSound(const SdlSound&) = delete;
  SdlSound& operator=(const SdlSound&) = delete;

  bool Init() override;
  void Reopen() override;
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
  // Samples of voices that have finished playing, handed back by the mixer until the main
  // thread takes them (the mixing thread never frees).
  std::size_t SamplesAwaitingRelease() const { return returned_.Size(); }

  // The thread that mixes (0 until the output has mixed once), and what to do once the output
  // is open (real time for that thread, say).
  pid_t MixingThread() const { return mixingThread_.load(std::memory_order_relaxed); }
  void SetOnOpened(std::function<void()> opened) { opened_ = std::move(opened); }
  // The clock that spaces the tries to open (tests step it).
  void SetRetryClock(std::function<Moment()> now) { now_ = std::move(now); }
  // How often an output has been asked of SDL.
  int OpenAttempts() const { return attempts_; }

 private:
  using Samples = std::vector<float>;
  struct Voice {
    const Samples* data = nullptr;  // kept alive by the main thread (inFlight_)
    SoundId id = kNoSound;
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::size_t pos = 0;
    bool active = false;
    Moment startsAt{};  // the moment `start` was asked for
  };

  // One open on a thread of its own, shared with the thread until it has finished.
  struct Opening;
  // Starts an open unless one is under way, and waits for it up to kLongestOpen.
  void TryOpen();
  // Takes the device of an open that has finished, if any: unpaused and settled.
  void TakeOpened();
  // Closes the device and forgets what was mixed on it; the sounds made stay.
  void CloseDevice();
  // A play or a stop, handed to the mixer without a lock: the main thread runs at normal
  // priority, and a lock it held when preempted would hold up the real-time mixer.
  struct Command {
    bool play = false;
    SoundId id = kNoSound;
    const Samples* data = nullptr;
    Moment at{};
  };
  // Callback and Mix run on SDL's audio thread, with the device lock held around them by SDL.
  // A late buffer is a broken tone, so in them: no allocation, no free, no lock but the
  // device's, no logging, and no system call that can block.
  static void Callback(void* self, Uint8* stream, int len);
  void Mix(float* out, int frames);
  // Carries out the commands handed so far. With the device locked (in Mix, or by the main
  // thread when the ring is full).
  void ApplyCommands();
  void Apply(const Command& c);
  // A voice's samples go back to the main thread (with the device locked).
  void Finish(Voice& v);
  void Hand(const Command& c);
  // The output frame at which something asked for at a moment should happen. Call with the
  // device locked.
  std::int64_t FrameAt(Moment at) const;
  SoundId Add(std::shared_ptr<const Samples> samples);
  // Lets go of the samples the mixer has finished with (main thread).
  void TakeBack();

  int initCalls_ = 0;
  bool ok_ = false;
  bool failed_ = false;  // no output since it failed or was lost
  bool quiet_ = false;   // that loss was not told
  bool toldBack_ = false;
  bool shutDown_ = false;  // for good: nothing is opened again
  Moment lastBack_{};
  SDL_AudioDeviceID device_ = 0;
  std::shared_ptr<Opening> opening_;
  std::function<Moment()> now_ = [] { return std::chrono::steady_clock::now(); };
  Moment lastTry_{};
  int attempts_ = 0;
  std::map<SoundId, std::shared_ptr<const Samples>> sounds_;
  SoundId next_ = 1;
  std::function<void()> opened_;
  std::atomic<pid_t> mixingThread_{0};

  // Main thread: the samples of every voice handed to the mixer and not yet handed back.
  std::vector<std::shared_ptr<const Samples>> inFlight_;
  SpscRing<Command, 256> commands_;  // main thread to mixer
  SpscRing<const Samples*, 2 * static_cast<std::size_t>(kVoices)> returned_;  // to main

  // The audio thread's; guarded by the device lock.
  std::array<Voice, kVoices> voices_{};
  std::int64_t rendered_ = 0;
  FrameClock clock_{kRate / 500.0, kLatencyFrames};  // steps over 2 ms are taken at once
};

}  // namespace tonvirke
