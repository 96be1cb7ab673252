// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/x11/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <QFile>
#include <QString>
#include <cstring>

namespace tonvirke {

namespace {

bool XDisplayAnswers() {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

bool WaylandDisplayAnswers() {
  QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (name.isEmpty()) return false;
  if (!name.startsWith(QLatin1Char('/'))) {
    name = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + name;
  }
  const QByteArray path = QFile::encodeName(name);
  sockaddr_un address{};
  if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

bool ChooseWindowSystem() {
  const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (chosen.isEmpty()) {
    if (XDisplayAnswers()) {
      qputenv("QT_QPA_PLATFORM", "xcb");
      return true;
    }
    return WaylandDisplayAnswers();
  }
  if (chosen.startsWith(QLatin1String("xcb"))) return XDisplayAnswers();
  if (chosen.startsWith(QLatin1String("wayland"))) return WaylandDisplayAnswers();
  return true;  // offscreen, vnc and the like: whatever the user asked for
}

}  // namespace tonvirke
