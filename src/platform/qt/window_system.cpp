// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/window_system.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QValidator>
#include <cmath>
#include <thread>

namespace tonvirke {

void PrepareToolkit() {
  // A repaint through shared memory waits for the X server to have taken the last image (a
  // round trip), and the X server is not real-time: on a busy machine that wait landed inside
  // the keying waits and stretched elements by milliseconds. Plain images are only sent.
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

namespace {

constexpr int kMaxFieldLength = 1048576;

// Enter and keypad Enter press a button as Space does, for operators who use the keyboard.
class KeyerButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !event->isAutoRepeat()) {
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

// A single line: control characters and line or paragraph breaks typed or pasted become
// spaces; with `capitals`, every letter becomes a capital ("å" becomes "Å").
class FieldValidator final : public QValidator {
 public:
  FieldValidator(bool capitals, QObject* parent) : QValidator(parent), capitals_(capitals) {}
  State validate(QString& input, int&) const override {
    for (QChar& c : input) {
      const QChar::Category kind = c.category();
      if (kind == QChar::Other_Control || kind == QChar::Separator_Line ||
          kind == QChar::Separator_Paragraph) {
        c = QLatin1Char(' ');
      }
    }
    if (capitals_) input = input.toUpper();
    return Acceptable;
  }

 private:
  bool capitals_;
};

// The toolkit does not notice another client (xdotool windowclose, a window manager killing the
// window) destroying one of the keyer's windows on X11; the X server tells every client that
// watches the window's structure, as the toolkit does.
class LostWindows final : public QAbstractNativeEventFilter {
 public:
  explicit LostWindows(QtWindowSystem& owner) : owner_(owner) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY) {
      owner_.NativeWindowDestroyed(static_cast<const xcb_destroy_notify_event_t*>(message)->window);
    }
    return false;
  }

 private:
  QtWindowSystem& owner_;
};

}  // namespace

xcb_connection_t* ToolkitX11Connection() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

KeyerWindow::KeyerWindow(QtWindowSystem& owner, int number)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      owner_(owner) {
  setObjectName(QStringLiteral("window%1").arg(number));
  accessibility::MakeFrame(this);
}

void KeyerWindow::closeEvent(QCloseEvent* event) {
  // The close box, the system menu's Close and the close shortcut never close a window.
  event->ignore();
  owner_.Push(EventCode::Close);
}

QtWindowSystem::QtWindowSystem() : gate_(&AskScreenReaderOnTheBus) {
  qApp->installEventFilter(this);
  KeyerApplication::SetGate(&gate_);
  accessibility::Install();
  lostWindows_ = std::make_unique<LostWindows>(*this);
  qApp->installNativeEventFilter(lostWindows_.get());
  // The windows were laid out for a small, narrow system font: at 11 pixels Liberation Sans
  // fits every caption, date and number into its control, where a desktop's default is wider.
  QFont controls(QStringLiteral("Liberation Sans"));
  controls.setPixelSize(11);
  QApplication::setFont(controls);
  // "Verdana" is not found on a Linux desktop; DejaVu Sans was drawn to its proportions.
  QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
}

QtWindowSystem::~QtWindowSystem() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  if (qApp != nullptr) qApp->removeNativeEventFilter(lostWindows_.get());
  if (KeyerApplication::Gate() == &gate_) KeyerApplication::SetGate(nullptr);
  ReleaseAll();
}

QWidget* QtWindowSystem::Window(int number) const {
  auto it = windows_.find(number);
  return it == windows_.end() ? nullptr : it->second.get();
}

void QtWindowSystem::Push(EventCode code, int control) {
  // Timer ticks only wake the loop: one pending is enough.
  if (code == EventCode::Timer && !queue_.empty() && queue_.back().code == EventCode::Timer) {
    return;
  }
  queue_.push_back({code, control});
}

void QtWindowSystem::NativeWindowDestroyed(std::uintptr_t id) {
  for (const auto& [number, window] : windows_) {
    if (window->internalWinId() == id) Push(EventCode::WindowLost, number);
  }
}

bool QtWindowSystem::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type t = event->type();
  if ((t == QEvent::KeyPress || t == QEvent::KeyRelease) && watched->isWidgetType()) {
    // Every key wakes the loop, so that a short tap of Escape is examined held and released.
    Push(EventCode::Other);
  }
  return false;
}

void QtWindowSystem::OpenWindow(int number, Rect client, const QString& title) {
  CloseWindow(number);
  const auto focus = focusOf_.find(number);
  pendingFocus_ = focus == focusOf_.end() ? 0 : focus->second;
  auto window = std::make_unique<KeyerWindow>(*this, number);
  window->setWindowTitle(title);
  window->setFixedSize(client.width, client.height);
  window->setAutoFillBackground(true);
  window->show();
  // The frame is known only once the window manager has framed the window.
  const HeldInput held(&gate_);
  for (int i = 0; i < 20 && window->frameGeometry().size() == window->size(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (QScreen* screen = window->screen()) {
    // Centred in what panels leave free.
    const QRect display = screen->availableGeometry();
    const QSize frame = window->frameGeometry().size();
    window->move(display.x() + (display.width() - std::min(display.width(), frame.width())) / 2,
                 display.y() + (display.height() - std::min(display.height(), frame.height())) / 2);
  }
  window->raise();
  window->activateWindow();
  current_ = number;
  windows_[number] = std::move(window);
}

void QtWindowSystem::CloseWindow(int number) {
  auto it = windows_.find(number);
  if (it == windows_.end()) return;
  std::unique_ptr<KeyerWindow> window = std::move(it->second);
  windows_.erase(it);
  focusOf_.erase(number);
  for (const auto& [control, widget] : controls_) {
    if (!widget.isNull() && widget.data() == window->focusWidget()) {
      focusOf_[number] = control;
    }
  }
  window->hide();
  window.reset();  // its controls go with it; their QPointers turn null
  std::erase_if(controls_, [](const auto& c) { return c.second.isNull(); });
  // Its loss, if it came too, is nothing to a window opened later under the number.
  std::erase_if(queue_, [number](const Pending& e) {
    return e.code == EventCode::WindowLost && e.control == number;
  });
}

void QtWindowSystem::AddTimer(int window, int, int periodMs) {
  QWidget* w = Window(window);
  if (w == nullptr) return;
  auto* timer = new QTimer(w);
  QObject::connect(timer, &QTimer::timeout, this, [this] { Push(EventCode::Timer); });
  timer->start(periodMs);
}

void QtWindowSystem::Place(int number, QWidget* widget, Rect where) {
  auto it = controls_.find(number);
  bool hadFocus = false;
  if (it != controls_.end()) {
    // The window's focus child, also while another window is in front.
    hadFocus = !it->second.isNull() && it->second->window()->focusWidget() == it->second;
    delete it->second.data();
    controls_.erase(it);
  }
  styled_.erase(number);
  widget->setGeometry(where.x, where.y, where.width, where.height);
  widget->show();
  controls_[number] = widget;
  ApplyCaption(number);
  // The focus starts in the first control that takes it, and a window built again gets it back
  // on the control that had it, as does a control made anew under its number.
  if (widget->focusPolicy() == Qt::NoFocus) return;
  const bool first = pendingFocus_ == 0 && widget->window()->focusWidget() == nullptr;
  if (hadFocus || first || number == pendingFocus_) {
    widget->setFocus();
    // Given back after a rebuild, it shows that it has the focus, as after a Tab (the window
    // is not yet active here, so the reason alone would not carry).
    if (!first) widget->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    if (number == pendingFocus_) pendingFocus_ = -1;
  }
}

void QtWindowSystem::AnnounceChanges(int control) {
  announced_.insert(control);
}

void QtWindowSystem::ReadAsStatusBar(int control) {
  statusBar_ = control;
}

void QtWindowSystem::Announce(const QString& text) {
  announcer_.Announce(Window(current_), text);
}

void QtWindowSystem::SetLabelFor(int label, int control) {
  captions_[control] = label;
  ApplyCaption(control);
}

void QtWindowSystem::ApplyCaption(int control) {
  auto caption = captions_.find(control);
  if (caption == captions_.end()) return;
  auto target = controls_.find(control);
  auto label = controls_.find(caption->second);
  if (target == controls_.end() || label == controls_.end() || target->second.isNull()) return;
  auto* captionLabel = qobject_cast<QLabel*>(label->second.data());
  if (captionLabel == nullptr) return;
  // Labelled by its caption; a field is also named by it, while a display of a run keeps what
  // it shows as its name, so that a screen reader announces each new value.
  captionLabel->setBuddy(target->second.data());
  if (qobject_cast<QLabel*>(target->second.data()) == nullptr) {
    target->second->setAccessibleName(captionLabel->text().trimmed());
  }
}

void QtWindowSystem::CreateLabel(int number, Rect where, const QString& text, bool sunken,
                                 int window) {
  QWidget* parent = Window(window == kCurrentWindow ? current_ : window);
  if (parent == nullptr) return;
  // A label already standing under the number in the same window is changed where it stands:
  // showing a new widget under the pointer asks the X server where the pointer is, a round trip
  // that would land between the end of a wait and the next tone.
  auto existing = controls_.find(number);
  QLabel* label = existing == controls_.end() ? nullptr : qobject_cast<QLabel*>(existing->second);
  const bool reuse = label != nullptr && label->parentWidget() == parent;
  if (!reuse) {
    label = new QLabel;
    // Before anything asks for its accessible interface, which is made once (a screen reader
    // may ask as soon as the window has a new child).
    if (announced_.count(number) != 0) accessibility::MakeStatusLine(label);
    if (number == statusBar_) accessibility::MakeWindowStatusLine(label);
    label->setParent(parent);
    label->setTextFormat(Qt::PlainText);
  } else if (styled_.erase(number) != 0) {
    // A new label would have the window's font and colours again.
    label->setFont(QFont());
    label->setPalette(QPalette());
  }
  // On the face colour, like a standard static control; an empty label stays invisible.
  label->setAutoFillBackground(!text.isEmpty() || sunken);
  label->setFrameStyle(sunken ? QFrame::Panel | QFrame::Sunken : QFrame::NoFrame);
  // A label shows one line from its left edge; no character past two per pixel can be seen,
  // and cutting there keeps a growing text (the text sent so far) cheap to show.
  // Its text is also its name to assistive technology; a text set again unchanged sends no
  // event, which a screen reader would have to take and pass over (one a character sent).
  const QString shown = text.left(std::max(64, where.width / 2));
  if (label->text() != shown) label->setText(shown);
  if (!reuse) {
    Place(number, label, where);
    // Its name was given while it was hidden, when no event goes out: a status line's first
    // text is news too.
    if (announced_.count(number) != 0) {
      QAccessibleEvent shown(label, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&shown);
    }
    return;
  }
  const QRect rect(where.x, where.y, where.width, where.height);
  if (label->geometry() != rect) label->setGeometry(rect);
  label->raise();  // on top of its siblings, as a label made anew would be
  ApplyCaption(number);
}

void QtWindowSystem::CreateField(int number, Rect where, const QString& text, bool capitals) {
  QWidget* parent = Window(current_);
  if (parent == nullptr) return;
  auto* field = new QLineEdit(parent);
  field->setMaxLength(kMaxFieldLength);
  field->setValidator(new FieldValidator(capitals, field));
  field->setText(text);
  field->setCursorPosition(0);
  QObject::connect(field, &QLineEdit::textEdited, this,
                   [this, number] { Push(EventCode::Control, number); });
  Place(number, field, where);
}

void QtWindowSystem::CreateButton(int number, Rect where, const QString& text) {
  QWidget* parent = Window(current_);
  if (parent == nullptr) return;
  auto* button = new KeyerButton(text, parent);
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, this,
                   [this, number] { Push(EventCode::Control, number); });
  Place(number, button, where);
}

QString QtWindowSystem::Text(int control) {
  auto it = controls_.find(control);
  if (it == controls_.end() || it->second.isNull()) return {};
  if (auto* field = qobject_cast<QLineEdit*>(it->second.data())) return field->text();
  if (auto* label = qobject_cast<QLabel*>(it->second.data())) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(it->second.data())) return button->text();
  return {};
}

void QtWindowSystem::SetFont(int control, int font) {
  auto c = controls_.find(control);
  auto f = fonts_.find(font);
  if (c != controls_.end() && !c->second.isNull() && f != fonts_.end()) {
    c->second->setFont(f->second);
    styled_.insert(control);
  }
}

void QtWindowSystem::SetTextColour(int control, Colour colour) {
  auto c = controls_.find(control);
  if (c == controls_.end() || c->second.isNull()) return;
  QPalette palette = c->second->palette();
  palette.setColor(QPalette::WindowText, QColor(colour.red, colour.green, colour.blue));
  c->second->setPalette(palette);
  c->second->update();
  styled_.insert(control);
}

void QtWindowSystem::LoadFont(int number, const QString& face, int points, bool bold, bool proof) {
  QScreen* screen = QGuiApplication::primaryScreen();
  double dpi = 96.0;  // when the display's resolution cannot be read
  if (screen != nullptr && screen->logicalDotsPerInchY() > 0) dpi = screen->logicalDotsPerInchY();
  QFont font(face);
  font.setPixelSize(static_cast<int>(std::lround(points * dpi / 72.0)));
  font.setBold(bold);
  font.setStyleStrategy(proof ? QFont::PreferQuality : QFont::PreferDefault);
  fonts_[number] = font;
}

void QtWindowSystem::ShowMessageBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

void QtWindowSystem::ReleaseAll() {
  while (!windows_.empty()) CloseWindow(windows_.begin()->first);
  controls_.clear();
  styled_.clear();
  fonts_.clear();
  captions_.clear();
  queue_.clear();
}

}  // namespace tonvirke
