// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The core reaches the world only through these interfaces: one small interface per kind of
// facility. The program uses the real implementations (platform/<kind>/, wired together by
// RealFacilities in platform/real/); the tests use a deterministic fake on a virtual clock
// (tests/fake/fake_platform.h). Nothing here knows the program. Every call comes from the main
// (GUI) thread: the real implementations own widgets and unguarded state, and none is safe to
// call from another thread.
//
// Time while a run keys: the fake records every call at its virtual moment. The real platform
// puts a transmission on one timeline (platform/keying_timeline.h): a Play, Stop, Open or Close
// takes effect at the timeline's current moment, the sum of the waits since the run's first
// element, and Delay::Wait moves that moment on and returns up to a lead (150 ms) before it, so
// the main thread runs at most a lead ahead of what is keyed; RealTime::End returns once the
// last edge has been made. On the fake the lead is 0: each call takes effect as it is made.

#include <QString>
#include <cstdint>
#include <memory>
#include <span>

namespace tonvirke {

struct Colour {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const Colour&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// WindowLost: one of the program's windows was destroyed by something else (another client,
// the window manager); LastEventControl then gives the window's number.
enum class EventCode { None, Control, Close, Timer, Other, WindowLost };

// Creating into this "window" means the current window (the one opened last).
inline constexpr int kCurrentWindow = -1;

// Numbered top-level windows with their controls, timers and fonts, the program's event queue,
// and the message box. A number is a name: creating under a number in use replaces what stands
// there. NextEvent blocks without limit and ShowMessageBox until the operator dismisses it;
// OpenWindow waits up to about 0.15 s for the window manager to frame the window; the rest
// return at once. Main thread only. Real: QtWindowSystem (platform/qt); fake: FakeWindows, which
// delivers a script and throws ScriptExhausted when it runs out.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Opens (or replaces) a top-level window, centred, shown and active; it becomes current.
  virtual void OpenWindow(int number, Rect client, const QString& title) = 0;
  virtual void CloseWindow(int number) = 0;
  virtual void AddTimer(int window, int timer, int periodMs) = 0;

  virtual void CreateLabel(int number, Rect where, const QString& text, bool sunken,
                           int window) = 0;
  // In the current window.
  void CreateLabel(int number, Rect where, const QString& text, bool sunken) {
    CreateLabel(number, where, text, sunken, kCurrentWindow);
  }
  virtual void CreateField(int number, Rect where, const QString& text, bool capitals) = 0;
  virtual void CreateButton(int number, Rect where, const QString& text) = 0;
  virtual QString Text(int control) = 0;
  // Names `control` after the caption `label` for assistive technology (a screen reader
  // announces the field by the label beside it); holds for later creations under the number.
  virtual void SetLabelFor(int label, int control) = 0;
  // Makes the label under `control` a status line for assistive technology: named by its text,
  // each new text sent as a change (which a screen reader shows where it has the focus, and
  // Orca speaks only through Announce); holds for later creations under the number. What is
  // drawn does not change.
  virtual void AnnounceChanges(int control) = 0;
  // Makes the status line under `control` the one a screen reader reads as its window's status
  // bar; holds for later creations under the number.
  virtual void ReadAsStatusBar(int control) = 0;
  // A screen reader says `text` in the current window without the focus moving; a text that
  // comes while the one before is still being said follows it. Nothing drawn changes.
  virtual void Announce(const QString& text) = 0;
  virtual void SetFont(int control, int font) = 0;
  virtual void SetTextColour(int control, Colour colour) = 0;

  virtual void LoadFont(int number, const QString& face, int points, bool bold, bool proof) = 0;

  // Blocks, for as long as it takes, until anything arrives for the program's windows.
  virtual EventCode NextEvent() = 0;
  // Processes at most one pending delivery without waiting.
  virtual EventCode TakeOneEvent() = 0;
  // The control of the last Control event taken, or the window of the last WindowLost.
  virtual int LastEventControl() = 0;

  // Modal: returns once dismissed. The windows keep repainting meanwhile and timer ticks queue.
  virtual void ShowMessageBox(const QString& title, const QString& text) = 0;

  // Releases every window, control and font.
  virtual void ReleaseAll() = 0;
};

// A plain surface at the bottom of a window's client area, only ever cleared, with a back
// buffer that Present shows. BeginDrawing and EndDrawing come in pairs and nest: the main screen
// leaves drawing begun while it is shown, and every way to a rebuild ends it first, so the depth
// is 0 when RebuildRequest is thrown. Present blocks until the next 60 Hz frame (up to 17 ms);
// the rest return at once. Main thread only. Real: QtDrawingSurface (platform/qt), for which the
// bracket does nothing; fake: FakeSurface, which counts the depth in drawingDepth.
class DrawingSurface {
 public:
  virtual ~DrawingSurface() = default;
  virtual bool Init() = 0;
  virtual void Open(int window, Rect where) = 0;
  virtual void Clear(Colour colour) = 0;
  virtual void BeginDrawing() = 0;
  virtual void EndDrawing() = 0;
  // Shows the back buffer; returns at the display's next refresh.
  virtual void Present() = 0;
  virtual void Close() = 0;
};

// Polls the Escape key for the keyed window (the one holding the drawing surface). Examine takes
// one reading; EscapeReleased then reports, however often it is asked, whether that reading
// found Escape let go after being seen held (or tapped in between): it holds for exactly one
// examination. While the window is not in front nothing is reported. The rule is EscapeState
// (key_state.h), shared by the real and the fake. Init opens an X connection of its own; after
// that only the first Examine of each new keyed window waits on the X server (one round trip),
// and the rest return at once. Main thread only.
// Real: X11Keyboard (platform/x11); fake: FakeKeyboard, fed by escapeDown and escapeTapped.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool Init() = 0;
  virtual void Examine() = 0;
  virtual bool EscapeReleased() = 0;
  virtual void Release() = 0;
};

// Waits on the monotonic clock; the windows repaint and answer a screen reader meanwhile, and
// input is kept for the event loop (a screen reader still gets each key at once). While a run
// keys, Wait moves the keying timeline on by the time asked and returns up to the lead before
// that moment, so that the work between waits never adds up and never delays an edge; outside
// a run it waits the time asked from the call. WaitForInput blocks at most the time asked. In
// the program, a signal that ends it (SIGINT, SIGTERM, SIGHUP) ends the process inside either
// wait. Main thread only. Real: RealDelay (platform/system); fake: FakeTime, which records the
// wait and moves its virtual clock on.
class Delay {
 public:
  virtual ~Delay() = default;
  // Negative returns at once; zero yields the processor once.
  virtual void Wait(std::int64_t ms) = 0;
  // Waits up to `ms`, returning earlier when the window system has something new for the
  // program (a key pressed or let go, say). Not for timing: for polling without a busy loop.
  virtual void WaitForInput(std::int64_t ms) = 0;
  // How often the process has been stopped (Ctrl+Z) and continued so far: a wait across a stop
  // lasted longer than asked. Does not block.
  virtual std::uint64_t Suspensions() = 0;
};

// The local date and time as the operator's screen shows it. Neither call blocks. Main thread
// only. Real: RealLocalClock (platform/system); fake: FakeTime, starting at FakePlatform::start.
class LocalClock {
 public:
  virtual ~LocalClock() = default;
  // The mask with %yyyy %mm %dd %hh %ii %ss (either case) replaced by the current local time.
  virtual QString Format(const QString& mask) = 0;
  // Milliseconds until the displayed second next changes (1 to 1000).
  virtual std::int64_t MsToNextSecond() = 0;
};

// A run's keying, from its start to its end. Begin is called as a run starts to key and End as
// it stops, also when it unwinds. Begin makes the threads that make the edges real-time (never
// the main thread) and may block up to a second for RealtimeKit on the system bus; it says
// whether real time was granted, and where it is not nothing else changes. End returns once
// every edge of the run has been made and the keying line is released (DTR down, the port
// closed), so that whatever follows (a rebuilt screen, "Klart") comes after the last edge.
// Main thread only. Real: KeyingRun (platform/real) over RealtimeThreads (platform/realtime);
// fake: FakeRealTime, which records realtime on and off.
class RealTime {
 public:
  virtual ~RealTime() = default;
  virtual bool Begin() = 0;
  virtual void End() = 0;
};

using SoundId = std::uint32_t;
inline constexpr SoundId kNoSound = 0;

// Sounds made once from a WAV image and played as loops through one output. Play and Stop take
// effect at the sample matching their moment (the call's, or while a run keys the timeline's)
// plus one fixed latency, so a tone lasts exactly as long as the waits between the two calls.
// Init may block up to 2 s for the sound server (SdlSound::kLongestOpen) and up to 0.5 s more for
// the output to settle, and so may Reopen when it tries; Shutdown waits for the audio thread to
// finish; Play and Stop wait at most for one mixing pass (the device lock). Main thread only.
// Real: TimedSound (platform/real) over SdlSound (platform/sdl); fake: FakeSound, which records
// tone on and off.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Only the first call opens the output; later calls say whether there is one.
  virtual bool Init() = 0;
  // Between elements, at a transmission's start: an output that was lost is closed, and one
  // that failed or was lost is tried again (no more often than every few seconds). Nothing
  // before the first Init.
  virtual void Reopen() = 0;
  virtual SoundId MakeSound(std::span<const std::uint8_t> wavImage) = 0;
  virtual void Play(SoundId sound) = 0;  // looping, from the first sample
  virtual void Stop(SoundId sound) = 0;
  virtual void ReleaseSound(SoundId sound) = 0;
  virtual void Shutdown() = 0;
};

struct SerialSettings {
  int baud = 19200;
  int dataBits = 8;
  int stopBits = 1;
  bool parity = false;
  bool handshake = false;
  int inputBuffer = 1024;
};

using PortId = std::uint32_t;
inline constexpr PortId kNoPort = 0;

// The keying line, as the procedures see it: Open raises DTR for one element and Close drops
// it, RTS held inactive. Only serial lines and pseudo-terminals are keyed, never the controlling
// terminal or a console; a port that cannot be opened (missing, locked by another program,
// pulled out) means no keying, with the timing unchanged. Neither call blocks: in the program
// they hand the edge, at the timeline's moment, to the keying line (platform/serial), which
// holds the port for the run and makes the edge then; the port is released when the line will
// be idle for over a second and at the run's end. The id only pairs a Close with its Open.
// Main thread only. Real: LinePorts (platform/serial); fake: FakeSerial, which opens the names
// in workingPorts at the call.
class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // DTR is active from the open's moment until the Close's.
  virtual PortId Open(const QString& name, const SerialSettings& settings) = 0;
  virtual void Close(PortId port) = 0;
  virtual void CloseAll() = 0;
};

// A short tone for the operator. Acquire says whether there is anything to beep with. Beep blocks
// for its duration, sounding or not. Main thread only. Real: SoundBeep (platform/sdl), a sine
// through the sound output, which Acquire opens (blocking as SoundOutput::Init does) and Beep waits
// out through the Delay; fake: FakeBeep, which records the beep and moves the virtual clock on.
class SystemBeep {
 public:
  virtual ~SystemBeep() = default;
  virtual bool Acquire() = 0;
  // Returns when the tone has ended.
  virtual void Beep(int hz, std::int64_t ms) = 0;
  virtual void Release() = 0;
};

// One open text file, UTF-8: read in full at the open, written in full at Close (see TextFiles).
class TextFile {
 public:
  virtual ~TextFile() = default;  // closes the file
  virtual bool AtEnd() = 0;
  virtual QString ReadLine() = 0;
  virtual void Write(const QString& text) = 0;
  virtual void WriteLine(const QString& text) = 0;  // text, then CR LF
  // Everything written reaches the file; false when it could not.
  virtual bool Close() = 0;
};

// Text files for the settings. Only regular files open, each held under an exclusive advisory
// lock while open; a file someone else holds fails at once and is never waited for. OpenRead
// reads the whole file (up to LocalTextFiles::kLargestRead) before it returns; what is written is
// kept until Close, which syncs it to the disk (and blocks on the disk for it); a created file
// replaces the old one only once completely written. Main thread only. The real LocalTextFiles
// (platform/files) serves the tests too, on real files in a temporary folder.
class TextFiles {
 public:
  virtual ~TextFiles() = default;
  // Each returns null on failure; an open file is held exclusively.
  virtual std::unique_ptr<TextFile> OpenRead(const QString& name) = 0;
  virtual std::unique_ptr<TextFile> Create(const QString& name) = 0;
  virtual std::unique_ptr<TextFile> OpenAppend(const QString& name) = 0;
};

// The set the program holds for its whole life: RealFacilities::Set() in the program,
// FakePlatform::facilities() in the tests.
struct Facilities {
  WindowSystem& windows;
  DrawingSurface& surface;
  Keyboard& keyboard;
  Delay& delay;
  LocalClock& clock;
  SoundOutput& sound;
  SerialPorts& serial;
  SystemBeep& beep;
  TextFiles& files;
  RealTime& realtime;
};

}  // namespace tonvirke
