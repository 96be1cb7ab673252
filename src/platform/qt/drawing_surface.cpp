// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/drawing_surface.h"

#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

#include "platform/qt/window_system.h"
#include "platform/system/delay.h"

namespace tonvirke {

// Shows whichever image was last handed to it at the widget's top-left; the opaque-paint attribute
// skips clearing the background, since the image covers the whole widget.
class SurfaceWidget final : public QWidget {
 public:
  explicit SurfaceWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  QImage front;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(0, 0, front);
  }
};

QtDrawingSurface::~QtDrawingSurface() {
  Close();
}

bool QtDrawingSurface::Init() {
  return QGuiApplication::primaryScreen() != nullptr;
}

void QtDrawingSurface::Open(int window, Rect where) {
  // A surface already open is removed first; a window number the window system doesn't know leaves
  // none open.
  Close();
  QWidget* host = windows_.Window(window);
  if (host == nullptr) return;
  widget_ = new SurfaceWidget(host);
  widget_->setGeometry(where.x, where.y, where.width, where.height);
  widget_->lower();
  widget_->show();
  // Sizes below one become one, because a zero-sized QImage is null: a width of 0 gives a
  // 1-pixel-wide image.
  back_ = QImage(std::max(1, where.width), std::max(1, where.height), QImage::Format_RGB32);
  back_.fill(Qt::white);
  widget_->front = back_;
}

void QtDrawingSurface::Clear(Colour colour) {
  back_.fill(QColor(colour.red, colour.green, colour.blue));
}

void QtDrawingSurface::Present() {
  if (!widget_.isNull()) {
    widget_->front = back_;
    widget_->update();
  }
  // Returns at the next 60 Hz frame boundary.
  using namespace std::chrono;
  // One frame is 16,666,666 ns. If now is 50,000,000 ns, integer division gives 3, and (3 + 1) ×
  // frame wakes at 66,666,664 ns.
  const auto frame = nanoseconds(1'000'000'000 / 60);
  const auto now = steady_clock::now().time_since_epoch();
  RealDelay::SleepUntil(steady_clock::time_point((now / frame + 1) * frame));
}

void QtDrawingSurface::Close() {
  // The QPointer reads null if the host window already deleted the widget, and deleting null does
  // nothing.
  delete widget_.data();
  widget_ = nullptr;
}

QWidget* QtDrawingSurface::HostWindow() const {
  return widget_.isNull() ? nullptr : widget_->window();
}

}  // namespace tonvirke
