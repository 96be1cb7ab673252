// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The drawing surface: a white widget at the bottom of a window's client area, with a back
// buffer that "present" shows at the display's next refresh.

#include <QImage>
#include <QPointer>

#include "platform/facilities.h"

class QWidget;

namespace tonvirke {

class QtWindowSystem;
class SurfaceWidget;

class QtDrawingSurface final : public DrawingSurface {
 public:
  explicit QtDrawingSurface(QtWindowSystem& windows) : windows_(windows) {}
  ~QtDrawingSurface() override;
  bool Init() override;
  void Open(int window, Rect where) override;
  void Clear(Colour colour) override;
  // The surface is only ever cleared, which needs no drawing bracket.
  void BeginDrawing() override {}
  void EndDrawing() override {}
  void Present() override;
  void Close() override;
  // The window that holds the surface; keyboard polling is bound to it.
  QWidget* HostWindow() const;

 private:
  QtWindowSystem& windows_;
  QPointer<SurfaceWidget> widget_;
  QImage back_;
};

}  // namespace tonvirke
