// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QValidator>
#include <algorithm>

namespace tonvirke::accessibility {

namespace {

constexpr char kFrameProperty[] = "tonvirkeFrame";
constexpr char kStatusProperty[] = "tonvirkeStatusLine";
constexpr char kWindowStatusProperty[] = "tonvirkeWindowStatusLine";
constexpr char kNoticeProperty[] = "tonvirkeNotice";
// The most texts said together: a run that counts faster than they can be said skips counts.
constexpr qsizetype kMostWaiting = 4;
// Announcements said apart: enough for a screen reader some seconds behind.
constexpr int kNotices = 8;

bool Marked(const QObject* object, const char* property) {
  return object != nullptr && object->property(property).toBool();
}

// A window is a frame to assistive technology, which is where a screen reader looks for the
// status bar; its status line comes last among its children, where the search begins.
class FrameAccessible final : public QAccessibleWidget {
 public:
  explicit FrameAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
  QString text(QAccessible::Text kind) const override {
    // The title is padded with spaces for the way it is drawn, not for the ear.
    if (kind == QAccessible::Name) return widget()->windowTitle().trimmed();
    return QAccessibleWidget::text(kind);
  }
  QAccessibleInterface* child(int index) const override { return Children().value(index); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return static_cast<int>(Children().indexOf(const_cast<QAccessibleInterface*>(child)));
  }

 private:
  QList<QAccessibleInterface*> Children() const {
    QList<QAccessibleInterface*> children;
    QAccessibleInterface* status = nullptr;
    for (int i = 0; i < QAccessibleWidget::childCount(); ++i) {
      QAccessibleInterface* c = QAccessibleWidget::child(i);
      if (c != nullptr && Marked(c->object(), kWindowStatusProperty)) {
        status = c;
      } else {
        children.append(c);
      }
    }
    if (status != nullptr) children.append(status);
    return children;
  }
};

// A label that is a status line: the role lets a screen reader find it, and its name is what
// it says.
class StatusLineAccessible final : public QAccessibleWidget {
 public:
  explicit StatusLineAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}
  QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
    return static_cast<const QLabel*>(widget())->text();
  }
};

// A field as the toolkit presents one, except that its text is one run of attributes: the
// toolkit's own gives runs of no length, and a screen reader that splits the text by them
// leaves off the last character ("80" for "800").
class FieldAccessible final : public QAccessibleWidget,
                              public QAccessibleTextInterface,
                              public QAccessibleEditableTextInterface {
 public:
  explicit FieldAccessible(QLineEdit* field)
      : QAccessibleWidget(field, QAccessible::EditableText) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return Field()->text();
    return QAccessibleWidget::text(kind);
  }
  void setText(QAccessible::Text kind, const QString& text) override {
    if (kind != QAccessible::Value) {
      QAccessibleWidget::setText(kind, text);
      return;
    }
    Field()->selectAll();
    Field()->insert(text);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (Field()->isReadOnly()) {
      s.readOnly = true;
    } else {
      s.editable = true;
    }
    s.selectableText = true;
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface) {
      return static_cast<QAccessibleEditableTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }

  // Text.
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !Field()->hasSelectedText()) return;
    *start = Field()->selectionStart();
    *end = Field()->selectionEnd();
  }
  int selectionCount() const override { return Field()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) Field()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) Field()->setSelection(start, end - start);
  }
  int cursorPosition() const override { return Field()->cursorPosition(); }
  void setCursorPosition(int position) override { Field()->setCursorPosition(position); }
  QString text(int start, int end) const override {
    if (start > end) return {};
    return Field()->text().mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(Field()->text().size()); }
  QRect characterRect(int offset) const override {
    const QString all = Field()->text();
    if (offset < 0 || offset >= all.size()) return {};
    // Measured from the text cursor, which knows how far the text is scrolled.
    const QFontMetrics metrics(Field()->font());
    const QRect cursor = Field()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const int x = cursor.x() + cursor.width() / 2 + metrics.horizontalAdvance(all.left(offset)) -
                  metrics.horizontalAdvance(all.left(Field()->cursorPosition()));
    const QRect local(x, cursor.y(), metrics.horizontalAdvance(all.mid(offset, 1)),
                      metrics.height());
    return {Field()->mapToGlobal(local.topLeft()), local.size()};
  }
  int offsetAtPoint(const QPoint& point) const override {
    return Field()->cursorPositionAt(Field()->mapFromGlobal(point));
  }
  void scrollToSubstring(int start, int end) override {
    Field()->setCursorPosition(end);
    Field()->setCursorPosition(start);
  }
  QString attributes(int offset, int* start, int* end) const override {
    // One run of no attributes over the whole text.
    (void)offset;
    *start = 0;
    *end = characterCount();
    return {};
  }

  // Editing, as typing does it: through the field's validator, and reported as an edit.
  void deleteText(int start, int end) override { replaceText(start, end, QString()); }
  void insertText(int offset, const QString& text) override {
    if (offset < 0 || offset > characterCount()) return;
    Field()->deselect();
    Field()->setCursorPosition(offset);
    Field()->insert(text);
  }
  void replaceText(int start, int end, const QString& text) override {
    if (start < 0 || start > end || end > characterCount()) return;
    Field()->setSelection(start, end - start);
    Field()->insert(text);
  }

 private:
  QLineEdit* Field() const { return static_cast<QLineEdit*>(widget()); }
};

QAccessibleInterface* Interfaces(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (Marked(widget, kFrameProperty)) return new FrameAccessible(widget);
  if (auto* field = qobject_cast<QLineEdit*>(widget)) return new FieldAccessible(field);
  if (auto* label = qobject_cast<QLabel*>(widget);
      label != nullptr && Marked(label, kStatusProperty)) {
    return new StatusLineAccessible(label);
  }
  if (Marked(widget, kNoticeProperty))
    return new QAccessibleWidget(widget, QAccessible::Notification);
  return nullptr;
}

// Of no size, it draws nothing and is never under the pointer.
QWidget* NewNotice(QWidget* parent) {
  auto* notice = new QWidget;
  notice->setProperty(kNoticeProperty, true);  // before anything asks for its interface
  notice->setFocusPolicy(Qt::NoFocus);
  notice->setAttribute(Qt::WA_TransparentForMouseEvents);
  notice->setParent(parent);
  notice->setGeometry(0, 0, 0, 0);
  if (parent->isVisible()) notice->show();
  return notice;
}

// The notifications that a window's announcements appear in: under its status line, so that a
// screen reader says only the text, not "notification" before it. One for each of the last few
// announcements: a screen reader that falls behind asks for a name when it gets to the event,
// and must find the text that came with it.
QList<QWidget*> Notices(QWidget* window) {
  QWidget* under = window;
  const auto labels = window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  for (QLabel* label : labels) {
    if (Marked(label, kWindowStatusProperty)) under = label;
  }
  QList<QWidget*> notices;
  for (QObject* child : under->children()) {
    if (Marked(child, kNoticeProperty)) notices.append(static_cast<QWidget*>(child));
  }
  if (notices.isEmpty()) notices.append(NewNotice(under));
  return notices;
}

}  // namespace

void Install() {
  static const bool installed = [] {
    QAccessible::installFactory(&Interfaces);
    return true;
  }();
  (void)installed;
}

void MakeFrame(QWidget* window) {
  window->setProperty(kFrameProperty, true);
}

void MakeStatusLine(QLabel* label) {
  label->setProperty(kStatusProperty, true);
}

void MakeWindowStatusLine(QLabel* label) {
  label->setProperty(kWindowStatusProperty, true);
  // Made now, while the label is hidden, so that showing them asks the X server nothing later.
  for (int i = 0; i < kNotices; ++i) NewNotice(label);
}

Announcer::Announcer() {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] { SayWaiting(); });
}

std::chrono::milliseconds Announcer::SayingTime(const QString& text) {
  return std::chrono::milliseconds(300 + 70 * std::min<qsizetype>(text.size(), 200));
}

void Announcer::Announce(QWidget* window, const QString& text) {
  const QString said = text.trimmed();
  if (said.isEmpty() || window == nullptr) return;
  if (window_ != window) waiting_.clear();  // a window gone takes what it had to say along
  window_ = window;
  waiting_.append(said);
  while (waiting_.size() > kMostWaiting) waiting_.removeFirst();
  const auto now = std::chrono::steady_clock::now();
  if (now >= saidUntil_) {
    SayWaiting();
  } else if (!timer_.isActive()) {
    timer_.start(std::chrono::ceil<std::chrono::milliseconds>(saidUntil_ - now));
  }
}

void Announcer::SayWaiting() {
  if (waiting_.isEmpty() || window_.isNull()) return;
  const QString said = waiting_.join(QStringLiteral(", "));
  waiting_.clear();
  const QList<QWidget*> notices = Notices(window_);
  QWidget* notice = notices.at(static_cast<qsizetype>(said_++ % notices.size()));
  notice->setAccessibleName(said);
  // A notification that appears is spoken wherever the focus is; it never really hides.
  QAccessibleEvent hidden(notice, QAccessible::ObjectHide);
  QAccessible::updateAccessibility(&hidden);
  QAccessibleEvent shown(notice, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
  saidUntil_ = std::chrono::steady_clock::now() + SayingTime(said);
}

}  // namespace tonvirke::accessibility
