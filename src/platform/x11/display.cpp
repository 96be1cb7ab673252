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
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

// A scale factor an operator may mean: a quarter to eight times.
bool SaneFactor(double f) {
  return std::isfinite(f) && f >= 0.25 && f <= 8;
}

bool SaneDpi(double dpi) {
  return std::isfinite(dpi) && dpi >= 24 && dpi <= 768;
}

// A number from the environment as the toolkit reads it, or nothing.
std::optional<double> EnvFactor(const char* name) {
  bool ok = false;
  const double value = qEnvironmentVariable(name).toDouble(&ok);
  return ok ? std::optional(value) : std::nullopt;
}

std::optional<int> EnvInt(const char* name) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  return ok ? std::optional(value) : std::nullopt;
}

// The factor QT_SCREEN_SCALE_FACTORS gives the monitor `name` that comes first in the
// toolkit's order ("2;1" by place, or "DP-1=2;HDMI-1=1" by name; the last that applies wins).
std::optional<double> ScreenFactor(const QString& monitor) {
  std::optional<double> found;
  int place = 0;
  for (const QString& entry : qEnvironmentVariable("QT_SCREEN_SCALE_FACTORS").split(u';')) {
    const qsizetype equals = entry.lastIndexOf(u'=');
    bool ok = false;
    const double value = entry.mid(equals + 1).toDouble(&ok);
    if (!ok || !(value > 0)) continue;
    // Every entry that parses takes a place, named or not.
    const bool first = place++ == 0;
    if (equals >= 0 ? entry.left(equals) == monitor : first) found = value;
  }
  return found;
}

// The toolkit's rounding of a screen's factor (QT_SCALE_FACTOR_ROUNDING_POLICY), never below 1.
double Rounded(double raw) {
  const QString policy = qEnvironmentVariable("QT_SCALE_FACTOR_ROUNDING_POLICY").toLower();
  double rounded = raw;
  if (policy == u"round") {
    rounded = std::round(raw);
  } else if (policy == u"ceil") {
    rounded = std::ceil(raw);
  } else if (policy == u"floor") {
    rounded = std::floor(raw);
  } else if (policy == u"roundpreferfloor") {
    rounded = raw - std::floor(raw) < 0.75 ? std::floor(raw) : std::ceil(raw);
  }
  return std::max(1.0, rounded);
}

// The scale the operator asked for through the toolkit's inputs, as the toolkit would apply it
// to the window on `monitor`; values that make no sense count for nothing.
// `physicalDpi`: the monitor's resolution from its size in millimetres (0 where unknown).
double WantedScale(double desktopDpi, double physicalDpi, const QString& monitor) {
  const auto global = EnvFactor("QT_SCALE_FACTOR");
  const double g = global && SaneFactor(*global) ? *global : 1.0;
  const auto enable = EnvInt("QT_ENABLE_HIGHDPI_SCALING");
  const bool byDpi = !(enable && *enable <= 0);
  const auto fontDpi = EnvInt("QT_FONT_DPI");
  double dpi = fontDpi && SaneDpi(*fontDpi) ? *fontDpi : desktopDpi;
  const auto physical = EnvInt("QT_USE_PHYSICAL_DPI");
  if (physical && *physical > 0 && SaneDpi(physicalDpi)) dpi = physicalDpi;
  double sub = byDpi ? Rounded(dpi / 96.0) : 1.0;
  // A factor of 1 counts as none: the toolkit then goes by the resolution.
  const auto screen = ScreenFactor(monitor);
  if (screen && *screen != 1.0 && SaneFactor(*screen)) sub = *screen;
  return g * sub;
}

// The desktop's text resolution as a settings daemon gives it (XSETTINGS "Xft/DPI", in 1024ths),
// which the toolkit reads before the resource; nothing where there is none.
std::optional<double> XSettingsDpi(xcb_connection_t* c, int screenNumber) {
  const std::string selection = "_XSETTINGS_S" + std::to_string(screenNumber);
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, Atom(c, selection.c_str())),
                                    nullptr),
      &std::free);
  if (owner == nullptr || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
  const xcb_atom_t settings = Atom(c, "_XSETTINGS_SETTINGS");
  const Reply reply(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, owner->owner, settings, settings, 0, 1 << 16), nullptr),
      &std::free);
  if (reply == nullptr || reply->format != 8) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  const std::size_t size = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  // Byte order, three pad bytes, a serial, the number of settings; then each setting: its
  // type, a pad byte, the name's length, the name padded to four, a serial, the value.
  std::size_t at = 0;
  const auto Has = [&](std::size_t n) { return n <= size && at <= size - n; };
  if (!Has(12)) return std::nullopt;
  const bool big = data[0] != 0;
  const auto Card = [&](std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      v |= static_cast<std::uint32_t>(data[at + (big ? width - 1 - i : i)]) << (8 * i);
    }
    at += width;
    return v;
  };
  at = 8;
  const std::uint32_t count = Card(4);
  for (std::uint32_t n = 0; n < count && Has(4); ++n) {
    const std::uint8_t type = data[at];
    at += 2;
    const std::size_t nameLength = Card(2);
    const std::size_t padded = (nameLength + 3) / 4 * 4;
    if (!Has(padded + 4)) return std::nullopt;
    const std::string name(reinterpret_cast<const char*>(data + at), nameLength);
    at += padded + 4;
    if (type == 0) {  // an integer
      if (!Has(4)) return std::nullopt;
      const auto value = static_cast<std::int32_t>(Card(4));
      if (name == "Xft/DPI") return value / 1024.0;
    } else if (type == 1) {  // a string
      if (!Has(4)) return std::nullopt;
      const std::size_t length = Card(4);
      if (length > size || !Has((length + 3) / 4 * 4)) return std::nullopt;
      at += (length + 3) / 4 * 4;
    } else if (type == 2) {  // a colour
      if (!Has(8)) return std::nullopt;
      at += 8;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The desktop's text resolution as the toolkit reads it (the settings daemon's, else the last
// "Xft.dpi:" line of the resources, in whole dots), or 96 where there is none or it makes no
// sense.
double DesktopDpi(xcb_connection_t* c, xcb_window_t root, int screenNumber) {
  if (const auto given = XSettingsDpi(c, screenNumber)) {
    return SaneDpi(*given) ? *given : 96;
  }
  const Reply resources = Property(c, root, "RESOURCE_MANAGER", XCB_ATOM_STRING, 1 << 16);
  double dpi = 96;
  if (resources == nullptr) return dpi;
  const QByteArray text(static_cast<const char*>(xcb_get_property_value(resources.get())),
                        xcb_get_property_value_length(resources.get()));
  for (const QByteArray& line : text.split('\n')) {
    if (!line.startsWith("Xft.dpi:")) continue;
    bool ok = false;
    const double value = std::round(line.mid(8).trimmed().toDouble(&ok));
    dpi = ok && SaneDpi(value) ? value : 96;
  }
  return dpi;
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

// The monitor the window opens on (the primary one, where the toolkit puts a new window): its
// x, y, width, height, and its name; the whole screen without RandR monitors.
struct MonitorPlace {
  std::array<std::int64_t, 4> rect;
  QString name;
  std::array<std::int64_t, 2> millimetres;
};

MonitorPlace Monitor(xcb_connection_t* c, const xcb_screen_t* screen) {
  MonitorPlace whole{{0, 0, screen->width_in_pixels, screen->height_in_pixels},
                     QString(),
                     {screen->width_in_millimeters, screen->height_in_millimeters}};
  const std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr),
      &std::free);
  if (monitors == nullptr) return whole;
  bool found = false;
  xcb_atom_t name = XCB_ATOM_NONE;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (!found || m->primary != 0) {
      whole.rect = {m->x, m->y, m->width, m->height};
      whole.millimetres = {m->width_in_millimeters, m->height_in_millimeters};
      name = m->name;
      found = true;
      if (m->primary != 0) break;
    }
  }
  const std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> named(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, name), nullptr), &std::free);
  if (named != nullptr) {
    whole.name = QString::fromLatin1(xcb_get_atom_name_name(named.get()),
                                     xcb_get_atom_name_name_length(named.get()));
  }
  return whole;
}

// Every scale input the toolkit reads is replaced by one factor of the keyer's own, so that
// the toolkit's window is exactly what was worked out here, whatever the inputs held.
void SetScale(double factor) {
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_SCALE_FACTOR", QByteArray::number(factor, 'f', 4));
  // The windows were laid out for text at 96 dpi in their own pixels; the factor scales both.
  qputenv("QT_FONT_DPI", "96");
  for (const char* name : {"QT_SCREEN_SCALE_FACTORS", "QT_USE_PHYSICAL_DPI",
                           "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_DPI_ADJUSTMENT_POLICY"}) {
    qunsetenv(name);
  }
}

// Without an X screen to measure (Wayland, offscreen), only what makes no sense goes: a zero
// or negative factor maps no window, a huge one allocates gigabytes.
void DropNonsense() {
  const auto global = EnvFactor("QT_SCALE_FACTOR");
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR") && !(global && SaneFactor(*global))) {
    qunsetenv("QT_SCALE_FACTOR");
  }
  const auto fontDpi = EnvInt("QT_FONT_DPI");
  if (qEnvironmentVariableIsSet("QT_FONT_DPI") && !(fontDpi && SaneDpi(*fontDpi))) {
    qunsetenv("QT_FONT_DPI");
  }
  for (const QString& entry : qEnvironmentVariable("QT_SCREEN_SCALE_FACTORS").split(u';')) {
    bool ok = false;
    const double value = entry.mid(entry.lastIndexOf(u'=') + 1).toDouble(&ok);
    if (ok && value > 0 && !SaneFactor(value)) qunsetenv("QT_SCREEN_SCALE_FACTORS");
  }
}

}  // namespace

double FitToScreen(int clientWidth, int clientHeight) {
  DropNonsense();
  if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("xcb")) ||
      clientWidth <= 0 || clientHeight <= 0) {
    return 1.0;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  double factor = 1.0;
  if (xcb_connection_has_error(c) == 0) {
    if (const xcb_screen_t* screen = ScreenOf(c, screenNumber)) {
      // What panels leave free, as the window manager reports it (the first desktop's).
      // With several monitors the work area spans them all: only its part on the window's
      // monitor counts.
      const MonitorPlace place = Monitor(c, screen);
      const auto& monitor = place.rect;
      std::vector<std::uint32_t> work =
          Cardinals(Property(c, screen->root, "_NET_WORKAREA", XCB_ATOM_CARDINAL, 4));
      if (work.size() < 4) work = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
      const std::int64_t left = std::max<std::int64_t>(work[0], monitor[0]);
      const std::int64_t top = std::max<std::int64_t>(work[1], monitor[1]);
      const std::int64_t right =
          std::min<std::int64_t>(std::int64_t{work[0]} + work[2], monitor[0] + monitor[2]);
      const std::int64_t bottom =
          std::min<std::int64_t>(std::int64_t{work[1]} + work[3], monitor[1] + monitor[3]);
      // A work area off the monitor (or a monitor of no size) says nothing: the monitor does.
      const bool overlap = right > left && bottom > top;
      const double freeWidth = static_cast<double>(overlap ? right - left : monitor[2]);
      const double freeHeight = static_cast<double>(overlap ? bottom - top : monitor[3]);
      const auto [mmWide, mmHigh] = place.millimetres;
      const double physical =
          mmWide > 0 && mmHigh > 0
              ? std::round((static_cast<double>(monitor[2]) / static_cast<double>(mmWide) +
                            static_cast<double>(monitor[3]) / static_cast<double>(mmHigh)) *
                           12.7)
              : 0;
      const double wanted =
          WantedScale(DesktopDpi(c, screen->root, screenNumber), physical, place.name);
      const auto frame = FrameExtents(c, screen);
      const double roomX = (freeWidth - frame[0] - frame[1]) / clientWidth;
      const double roomY = (freeHeight - frame[2] - frame[3]) / clientHeight;
      // Rounded down, so that whole pixels never make it one too many.
      const double scale =
          std::floor(std::clamp(std::min({wanted, roomX, roomY}), 0.1, 8.0) * 1e4) / 1e4;
      factor = scale / wanted;
      SetScale(scale);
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
