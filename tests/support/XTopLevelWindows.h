// The mapped top-level windows of an X display: how many there are, where the one with a given
// title is on the screen, and the icon a window carries. Xlib only, so the Xvfb tests (through
// shell/XTestInput.h) and the application benchmarks share it; code using Qt includes it after
// the Qt headers.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

struct XWindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Calls visit(window, attributes) for each mapped top-level window until it returns true.
template <typename Visit>
void forEachViewableTopLevelWindow(Display* display, Visit visit) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (visit(children[i], attributes)) break;
  }
  if (children != nullptr) XFree(children);
}

// How many top-level windows are mapped; a menu or pop-up that opens adds one.
inline int viewableTopLevelWindowCount(Display* display) {
  int viewable = 0;
  forEachViewableTopLevelWindow(display, [&](Window, const XWindowAttributes&) {
    ++viewable;
    return false;
  });
  return viewable;
}

// The mapped top-level window titled `title`.
inline std::optional<Window> topLevelWindowId(Display* display, const std::string& title) {
  std::optional<Window> found;
  forEachViewableTopLevelWindow(display, [&](Window window, const XWindowAttributes&) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
      if (title == name) found = window;
      XFree(name);
    }
    return found.has_value();
  });
  return found;
}

// One image of a window's icon as the window manager reads it (_NET_WM_ICON): non-premultiplied
// ARGB pixels, row by row.
struct XWindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

// Every image the window's _NET_WM_ICON holds; none when it has no icon.
inline std::vector<XWindowIcon> windowIcons(Display* display, Window window) {
  std::vector<XWindowIcon> icons;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, "_NET_WM_ICON", 0);
  if (XGetWindowProperty(display, window, property, 0, 1L << 24, 0, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return icons;
  }
  if (format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    unsigned long at = 0;
    while (at + 2 <= count) {
      const unsigned long width = values[at], height = values[at + 1];
      at += 2;
      if (width == 0 || height == 0 || width > 4096 || height > 4096 || width * height > count - at) break;
      XWindowIcon icon;
      icon.width = static_cast<int>(width);
      icon.height = static_cast<int>(height);
      icon.argb.reserve(width * height);
      for (unsigned long i = 0; i < width * height; ++i)
        icon.argb.push_back(static_cast<std::uint32_t>(values[at + i]));
      at += width * height;
      icons.push_back(std::move(icon));
    }
  }
  XFree(data);
  return icons;
}

// The mapped top-level window titled `title`, in screen coordinates.
inline std::optional<XWindowGeometry> topLevelWindow(Display* display, const std::string& title) {
  std::optional<XWindowGeometry> found;
  forEachViewableTopLevelWindow(display, [&](Window window, const XWindowAttributes& attributes) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
      if (title == name) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        found = XWindowGeometry{x, y, attributes.width, attributes.height};
      }
      XFree(name);
    }
    return found.has_value();
  });
  return found;
}

}  // namespace vx::test
