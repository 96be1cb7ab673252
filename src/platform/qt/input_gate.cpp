// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/input_gate.h"

#include <xcb/xproto.h>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>
#include <chrono>
#include <optional>
#include <utility>

namespace tonvirke {

namespace {

InputGate* gGate = nullptr;

// The accessibility bus waits up to 3 s for a screen reader to answer; a little longer here,
// so that its answer decides, and a hung bus still cannot keep a key for long.
constexpr auto kBusGivesUp = std::chrono::milliseconds(2900);
constexpr int kAnswerWaitMs = 3500;
// How long a screen reader that the bus gave up on may take to catch up.
constexpr auto kBusDistrusted = std::chrono::seconds(10);

bool IsInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::NativeGesture:
    case QEvent::ContextMenu:
      return true;
    default:
      return false;
  }
}

// What the event says now, to be made again when it is delivered: a pointer event shares its
// points with the device, which moves them on with the pointer, so the values are kept instead.
InputGate::Remade Keep(const QEvent* event) {
  const auto* input = dynamic_cast<const QInputEvent*>(event);
  const quint64 timestamp = input != nullptr ? input->timestamp() : 0;
  const auto stamped = [timestamp](QInputEvent* e) {
    e->setTimestamp(timestamp);
    return std::unique_ptr<QEvent>(e);
  };
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      const auto* m = static_cast<const QMouseEvent*>(event);
      return [=, type = m->type(), at = m->position(), scene = m->scenePosition(),
              global = m->globalPosition(), button = m->button(), buttons = m->buttons(),
              modifiers = m->modifiers(), device = m->pointingDevice()] {
        return stamped(
            new QMouseEvent(type, at, scene, global, button, buttons, modifiers, device));
      };
    }
    case QEvent::Wheel: {
      const auto* w = static_cast<const QWheelEvent*>(event);
      return [=, at = w->position(), global = w->globalPosition(), pixels = w->pixelDelta(),
              angle = w->angleDelta(), buttons = w->buttons(), modifiers = w->modifiers(),
              phase = w->phase(), inverted = w->inverted(), source = w->source(),
              device = w->pointingDevice()] {
        return stamped(new QWheelEvent(at, global, pixels, angle, buttons, modifiers, phase,
                                       inverted, source, device));
      };
    }
    case QEvent::Enter: {
      const auto* e = static_cast<const QEnterEvent*>(event);
      return [=, at = e->position(), scene = e->scenePosition(), global = e->globalPosition(),
              device = e->pointingDevice()] {
        return stamped(new QEnterEvent(at, scene, global, device));
      };
    }
    default: {
      std::shared_ptr<const QEvent> copy(event->clone());
      return [copy] { return std::unique_ptr<QEvent>(copy->clone()); };
    }
  }
}

// A key as the accessibility bus describes one (its device event).
struct BusKey {
  std::uint32_t type = 0;  // 0 pressed, 1 released
  std::int32_t keysym = 0;
  std::int32_t keycode = 0;
  std::int32_t modifiers = 0;
  std::int32_t timestamp = 0;
  QString text;
  bool isText = false;
};

QDBusArgument& operator<<(QDBusArgument& out, const BusKey& key) {
  out.beginStructure();
  out << key.type << key.keysym << key.keycode << key.modifiers << key.timestamp << key.text
      << key.isText;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, BusKey& key) {
  in.beginStructure();
  in >> key.type >> key.keysym >> key.keycode >> key.modifiers >> key.timestamp >> key.text >>
      key.isText;
  in.endStructure();
  return in;
}

// The names a screen reader knows keys by, where they differ from the text a key types; on the
// keypad some have a name of their own.
struct KeyNames {
  Qt::Key key;
  const char* name;
  const char* onKeypad;  // null: the same
};
constexpr KeyNames kKeyNames[] = {
    {Qt::Key_Tab, "Tab", nullptr},
    {Qt::Key_Backtab, "Backtab", nullptr},
    {Qt::Key_Control, "Control_L", nullptr},
    {Qt::Key_Left, "Left", "KP_Left"},
    {Qt::Key_Right, "Right", "KP_Right"},
    {Qt::Key_Up, "Up", "KP_Up"},
    {Qt::Key_Down, "Down", "KP_Down"},
    {Qt::Key_Enter, "Return", nullptr},
    {Qt::Key_Return, "Return", nullptr},
    {Qt::Key_Backspace, "BackSpace", nullptr},
    {Qt::Key_Delete, "Delete", nullptr},
    {Qt::Key_PageUp, "Page_Up", "KP_Page_Up"},
    {Qt::Key_PageDown, "Page_Down", "KP_Page_Down"},
    {Qt::Key_Home, "Home", "KP_Home"},
    {Qt::Key_End, "End", "KP_End"},
    {Qt::Key_Escape, "Escape", nullptr},
    {Qt::Key_Space, "space", nullptr},
    {Qt::Key_CapsLock, "Caps_Lock", nullptr},
    {Qt::Key_NumLock, "Num_Lock", nullptr},
    {Qt::Key_Insert, "Insert", nullptr},
};

QString KeyName(const QKeyEvent& key) {
  const bool keypad = (key.modifiers() & Qt::KeypadModifier) != 0;
  // The keypad's 5 without Num Lock; elsewhere Clear types what it types.
  if (key.key() == Qt::Key_Clear && keypad) return QStringLiteral("KP_Begin");
  for (const KeyNames& k : kKeyNames) {
    if (k.key != key.key()) continue;
    return QString::fromLatin1(keypad && k.onKeypad != nullptr ? k.onKeypad : k.name);
  }
  return key.text();
}

BusKey ToBusKey(const QKeyEvent& key) {
  BusKey k;
  k.type = key.type() == QEvent::KeyPress ? 0 : 1;
  k.keysym = static_cast<std::int32_t>(key.nativeVirtualKey());
  k.keycode = static_cast<std::int32_t>(key.nativeScanCode());
  k.timestamp = static_cast<std::int32_t>(QDateTime::currentMSecsSinceEpoch() & 0x7fffffff);
  k.text = KeyName(key);
  k.isText = !k.text.isEmpty();
  // The bus's modifier bits: shift 0, shift lock 1, control 2, alt 3, meta 4; a modifier key's
  // own press does not count itself.
  const Qt::KeyboardModifiers m = key.modifiers();
  const auto bit = [&k](int n) { k.modifiers |= 1 << n; };
  if ((m & Qt::ShiftModifier) && key.key() != Qt::Key_Shift) bit(0);
  if ((key.nativeModifiers() & XCB_MOD_MASK_LOCK) != 0) bit(1);
  if ((m & Qt::ControlModifier) && key.key() != Qt::Key_Control) bit(2);
  if ((m & Qt::AltModifier) && key.key() != Qt::Key_Alt) bit(3);
  if ((m & Qt::MetaModifier) && key.key() != Qt::Key_Meta) bit(4);
  return k;
}

}  // namespace

bool BusGaveUp(const BusAnswer& answer) {
  // A bus that gives no answer at all may have a screen reader that took the key.
  if (answer.error != QDBusError::NoError) {
    return answer.error == QDBusError::Timeout || answer.error == QDBusError::NoReply;
  }
  // "Not taken" after the bus gave up on the screen reader means nobody knows.
  return !answer.taken && answer.took >= kBusGivesUp;
}

bool TakenByScreenReader(const BusAnswer& answer) {
  // A key that the screen reader was about to take must not key the transmitter. After giving
  // up once, the bus no longer waits for that screen reader: it hands it each key and answers
  // "not taken" at once, while the screen reader, only slow, still acts on them when it gets
  // there. Until it has caught up, no key is the keyer's.
  if (BusGaveUp(answer) || answer.sinceGivenUp < kBusDistrusted) return true;
  // One that has nobody to ask answers at once, and the key is the keyer's.
  return answer.error == QDBusError::NoError && answer.taken;
}

}  // namespace tonvirke

Q_DECLARE_METATYPE(tonvirke::BusKey)

namespace tonvirke {

InputGate::InputGate(AskScreenReader ask)
    : ask_(std::move(ask)), self_(std::make_shared<InputGate*>(this)) {}

InputGate::~InputGate() {
  *self_ = nullptr;
}

bool InputGate::Take(QObject* receiver, QEvent* event) {
  // Only input from the window system, on its way to a window: what the gate hands on later
  // is no longer spontaneous and passes. A character composed from dead keys comes from the
  // input method straight to the field, and keeps its place among the keys.
  if (event == delivering_) return false;
  const bool composed = event->type() == QEvent::InputMethod;
  if (!composed &&
      (!event->spontaneous() || !IsInput(event->type()) || !receiver->isWindowType())) {
    return false;
  }
  // Outside a wait, what was kept for the event loop goes first (a nested loop, such as a
  // message box's, takes events too).
  if (!held_) Deliver();
  const bool key =
      !composed && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease);
  if (key) {
    const std::uint64_t id = nextId_++;
    std::weak_ptr<InputGate*> gate = self_;
    const bool asked = ask_ && ask_(*static_cast<QKeyEvent*>(event), [gate, id](bool taken) {
                         if (auto g = gate.lock(); g && *g != nullptr) (*g)->Answered(id, taken);
                       });
    if (asked) {
      kept_.push_back({id, receiver, event->type(), Keep(event), State::Asking});
      return true;
    }
  }
  if (!held_ && kept_.empty()) return false;
  // A pointer that moves on replaces its last move still kept: the place it is now is enough.
  if (event->type() == QEvent::MouseMove && !kept_.empty() &&
      kept_.back().type == QEvent::MouseMove && kept_.back().receiver == receiver) {
    kept_.back().remade = Keep(event);
    return true;
  }
  kept_.push_back({nextId_++, receiver, event->type(), Keep(event), State::Deliver});
  return true;
}

void InputGate::Hold(bool held) {
  held_ = held;
}

void InputGate::Answered(std::uint64_t id, bool taken) {
  for (Entry& k : kept_) {
    // A release never acts on its own, and one whose press went on must follow it, or a
    // button would stay pressed.
    const bool drop = taken && k.type != QEvent::KeyRelease;
    if (k.id == id && k.state == State::Asking) k.state = drop ? State::Drop : State::Deliver;
  }
  Deliver();
}

void InputGate::Deliver() {
  // Each is taken off before it is delivered: a loop that an event starts delivers the next.
  if (held_) return;
  while (!kept_.empty() && kept_.front().state != State::Asking) {
    Entry k = std::move(kept_.front());
    kept_.pop_front();
    if (k.state == State::Deliver && !k.receiver.isNull()) {
      const std::unique_ptr<QEvent> event = k.remade();
      QEvent* const outer = delivering_;
      delivering_ = event.get();
      QCoreApplication::sendEvent(k.receiver, event.get());
      delivering_ = outer;
    }
  }
}

bool AskScreenReaderOnTheBus(const QKeyEvent& key, InputGate::Answer answer) {
  // The toolkit's own connection to the accessibility bus, made when assistive technology is
  // on; without it no screen reader can be listening.
  QDBusConnection bus(QStringLiteral("a11y"));
  if (!bus.isConnected()) return false;
  static const QMetaType registered = qDBusRegisterMetaType<BusKey>();
  (void)registered;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.a11y.atspi.Registry"),
      QStringLiteral("/org/a11y/atspi/registry/deviceeventcontroller"),
      QStringLiteral("org.a11y.atspi.DeviceEventController"),
      QStringLiteral("NotifyListenersSync"));
  call << QVariant::fromValue(ToBusKey(key));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kAnswerWaitMs));
  const auto asked = std::chrono::steady_clock::now();
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [answer = std::move(answer), asked](QDBusPendingCallWatcher* w) {
                     // On the window thread, as every answer.
                     static std::optional<std::chrono::steady_clock::time_point> givenUp;
                     const QDBusPendingReply<bool> reply = *w;
                     w->deleteLater();
                     const auto now = std::chrono::steady_clock::now();
                     BusAnswer said;
                     said.error = reply.isError() ? reply.error().type() : QDBusError::NoError;
                     said.taken = !reply.isError() && reply.value();
                     said.took = now - asked;
                     if (BusGaveUp(said)) givenUp = now;
                     if (givenUp) said.sinceGivenUp = now - *givenUp;
                     answer(TakenByScreenReader(said));
                   });
  return true;
}

KeyerApplication::KeyerApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool KeyerApplication::notify(QObject* receiver, QEvent* event) {
  if (gGate != nullptr && receiver != nullptr && gGate->Take(receiver, event)) return true;
  return QApplication::notify(receiver, event);
}

void KeyerApplication::SetGate(InputGate* gate) {
  gGate = gate;
}

InputGate* KeyerApplication::Gate() {
  return gGate;
}

}  // namespace tonvirke
