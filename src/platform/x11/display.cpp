// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/x11/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <QFile>
#include <QString>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tonvirke {

namespace {

// The screen the connection's display names, or null.
const xcb_screen_t* ScreenOf(xcb_connection_t* c, int number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data : nullptr;
}

// The toolkit draws in true colour only: on a display of 8 bits or with a palette its first
// repaint crashes.
bool Paintable(xcb_connection_t* c, int screenNumber) {
  const xcb_screen_t* screen = ScreenOf(c, screenNumber);
  if (screen == nullptr) return false;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id != screen->root_visual) continue;
      const auto kind = visuals.data->_class;
      return depths.data->depth >= 15 &&
             (kind == XCB_VISUAL_CLASS_TRUE_COLOR || kind == XCB_VISUAL_CLASS_DIRECT_COLOR);
    }
  }
  return false;
}

DisplayChoice XDisplay() {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return DisplayChoice::None;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  DisplayChoice choice = DisplayChoice::None;
  if (xcb_connection_has_error(c) == 0) {
    choice = Paintable(c, screen) ? DisplayChoice::Ready : DisplayChoice::Unpaintable;
  }
  xcb_disconnect(c);
  return choice;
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

using Reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Reply Property(xcb_connection_t* c, xcb_window_t window, const char* name, xcb_atom_t type,
               std::uint32_t longs) {
  return Reply(xcb_get_property_reply(
                   c, xcb_get_property(c, 0, window, Atom(c, name), type, 0, longs), nullptr),
               &std::free);
}

std::vector<std::uint32_t> Cardinals(const Reply& reply) {
  if (reply == nullptr || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

// The desktop's text scale as the toolkit reads it: Xft.dpi over 96.
double DesktopScale(xcb_connection_t* c, xcb_window_t root) {
  const Reply resources = Property(c, root, "RESOURCE_MANAGER", XCB_ATOM_STRING, 1 << 16);
  if (resources == nullptr) return 1.0;
  const QByteArray text(static_cast<const char*>(xcb_get_property_value(resources.get())),
                        xcb_get_property_value_length(resources.get()));
  for (const QByteArray& line : text.split('\n')) {
    if (!line.startsWith("Xft.dpi:")) continue;
    bool ok = false;
    const double dpi = line.mid(8).trimmed().toDouble(&ok);
    if (ok && dpi >= 24 && dpi <= 960) return dpi / 96.0;
  }
  return 1.0;
}

// The frame the window manager will put around a window: left, right, top, bottom. Asked for
// before any window exists (_NET_REQUEST_FRAME_EXTENTS); none without a window manager, and a
// title bar of 32 and borders of 4 where it does not say.
std::array<std::uint32_t, 4> FrameExtents(xcb_connection_t* c, const xcb_screen_t* screen) {
  std::array<std::uint32_t, 4> frame{4, 4, 32, 4};
  if (Cardinals(Property(c, screen->root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, 1))
          .empty()) {
    return {0, 0, 0, 0};
  }
  const std::vector<std::uint32_t> supported =
      Cardinals(Property(c, screen->root, "_NET_SUPPORTED", XCB_ATOM_ATOM, 1024));
  if (std::find(supported.begin(), supported.end(), Atom(c, "_NET_REQUEST_FRAME_EXTENTS")) ==
      supported.end()) {
    return frame;
  }
  const xcb_window_t probe = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_client_message_event_t request{};
  request.response_type = XCB_CLIENT_MESSAGE;
  request.format = 32;
  request.window = probe;
  request.type = Atom(c, "_NET_REQUEST_FRAME_EXTENTS");
  xcb_send_event(c, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&request));
  xcb_flush(c);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<std::uint32_t> got =
        Cardinals(Property(c, probe, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, 4));
    if (got.size() == 4) {
      std::copy(got.begin(), got.end(), frame.begin());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  return frame;
}

// The monitor the window opens on (the primary one, where the toolkit puts a new window), as
// x, y, width, height; the whole screen without RandR monitors.
std::array<std::int64_t, 4> Monitor(xcb_connection_t* c, const xcb_screen_t* screen) {
  std::array<std::int64_t, 4> whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  const std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr),
      &std::free);
  if (monitors == nullptr) return whole;
  bool found = false;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (!found || m->primary != 0) {
      whole = {m->x, m->y, m->width, m->height};
      found = true;
      if (m->primary != 0) break;
    }
  }
  return whole;
}

}  // namespace

double FitToScreen(int clientWidth, int clientHeight) {
  if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("xcb"))) return 1.0;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  double factor = 1.0;
  if (xcb_connection_has_error(c) == 0) {
    if (const xcb_screen_t* screen = ScreenOf(c, screenNumber)) {
      // What panels leave free, as the window manager reports it (the first desktop's).
      // With several monitors the work area spans them all: only its part on the window's
      // monitor counts.
      const auto monitor = Monitor(c, screen);
      std::vector<std::uint32_t> work =
          Cardinals(Property(c, screen->root, "_NET_WORKAREA", XCB_ATOM_CARDINAL, 4));
      if (work.size() < 4) work = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
      const std::int64_t left = std::max<std::int64_t>(work[0], monitor[0]);
      const std::int64_t top = std::max<std::int64_t>(work[1], monitor[1]);
      const std::int64_t right =
          std::min<std::int64_t>(std::int64_t{work[0]} + work[2], monitor[0] + monitor[2]);
      const std::int64_t bottom =
          std::min<std::int64_t>(std::int64_t{work[1]} + work[3], monitor[1] + monitor[3]);
      const std::array<double, 4> area{
          0, 0, static_cast<double>(std::max<std::int64_t>(0, right - left)),
          static_cast<double>(std::max<std::int64_t>(0, bottom - top))};
      bool userSet = false;
      const double user = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&userSet);
      const double scale = DesktopScale(c, screen->root) * (userSet && user > 0 ? user : 1.0);
      const auto frame = FrameExtents(c, screen);
      const double width = clientWidth * scale + frame[0] + frame[1];
      const double height = clientHeight * scale + frame[2] + frame[3];
      if (width > area[2] || height > area[3]) {
        const double roomX = (area[2] - frame[0] - frame[1]) / (clientWidth * scale);
        const double roomY = (area[3] - frame[2] - frame[3]) / (clientHeight * scale);
        // A little under, so that rounding to whole pixels never makes it one too many.
        factor = std::clamp(std::min(roomX, roomY) * 0.999, 0.25, 1.0);
        qputenv("QT_SCALE_FACTOR",
                QByteArray::number((userSet && user > 0 ? user : 1.0) * factor, 'f', 4));
      }
    }
  }
  xcb_disconnect(c);
  return factor;
}

DisplayChoice ChooseWindowSystem() {
  const auto wayland = [] {
    return WaylandDisplayAnswers() ? DisplayChoice::Ready : DisplayChoice::None;
  };
  const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (chosen.isEmpty()) {
    const DisplayChoice x = XDisplay();
    if (x == DisplayChoice::None) return wayland();
    qputenv("QT_QPA_PLATFORM", "xcb");
    return x;
  }
  if (chosen.startsWith(QLatin1String("xcb"))) return XDisplay();
  if (chosen.startsWith(QLatin1String("wayland"))) return wayland();
  return DisplayChoice::Ready;  // offscreen, vnc and the like: whatever the user asked for
}

}  // namespace tonvirke
