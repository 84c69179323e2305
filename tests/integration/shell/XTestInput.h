// The pointer and keyboard of the X server, driven as a user drives them through the XTest
// extension, and where a program's window is on the screen. Xlib's macros (None, Bool, KeyPress,
// ...) clash with Qt's names: include this header after the Qt headers; it undefines them.
#pragma once

#include <QPoint>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/XTopLevelWindows.h"

namespace Vexelworks::testing {

class XTestInput {
 public:
  XTestInput() : display_(XOpenDisplay(nullptr)) {}
  ~XTestInput() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  // An X server with the XTest extension is there.
  bool ok() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  void moveTo(QPoint p) {
    XTestFakeMotionEvent(display_, -1, p.x(), p.y(), 0);
    XSync(display_, 0);
  }
  // Presses and releases the left button where the pointer is.
  void click() {
    XTestFakeButtonEvent(display_, 1, 1, 0);
    XTestFakeButtonEvent(display_, 1, 0, 0);
    XSync(display_, 0);
  }
  // The left button alone, for a drag: press where the pointer is, move, release elsewhere.
  void press() {
    XTestFakeButtonEvent(display_, 1, 1, 0);
    XSync(display_, 0);
  }
  void release() {
    XTestFakeButtonEvent(display_, 1, 0, 0);
    XSync(display_, 0);
  }
  // Some client owns the selection `name` (a drag owns "XdndSelection" once it has begun).
  bool selectionOwned(const char* name) { return XGetSelectionOwner(display_, XInternAtom(display_, name, 0)) != 0; }
  // The press goes after the move in the server's event order, so the program sees the pointer
  // arrive first; the server reports the pointer there before the press is sent.
  void clickAt(QPoint p) {
    moveTo(p);
    // A pointer that never arrives shows in what the caller waits for next.
    static_cast<void>(QTest::qWaitFor([&] { return pointer() == p; }, 5000));
    click();
  }
  // Where the server has the pointer now.
  std::optional<QPoint> pointer() {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
      return std::nullopt;
    }
    return QPoint(rootX, rootY);
  }
  // Presses and releases the key, with `modifier` (a key such as XK_Shift_L) held when given.
  void tap(KeySym symbol, KeySym modifier = NoSymbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(display_, modifier);
    if (mod != 0) XTestFakeKeyEvent(display_, mod, 1, 0);
    XTestFakeKeyEvent(display_, code, 1, 0);
    XTestFakeKeyEvent(display_, code, 0, 0);
    if (mod != 0) XTestFakeKeyEvent(display_, mod, 0, 0);
    XSync(display_, 0);
  }
  void type(const std::string& text) {
    for (char c : text) tap(static_cast<KeySym>(c));
  }
  // Starts watching, passively, for another client taking the keyboard, as an open menu does
  // once it takes the keys (keys sent before that go to the window under it): from here on
  // keyboardGrabbedByAnother() follows the focus events the server sends when a keyboard grab
  // begins and ends, as seen on the root window and every mapped top-level window (whichever
  // had the keyboard hears it go). Nothing is taken from anyone, so watching never keeps a menu
  // from the keyboard.
  void watchKeyboardGrabs() {
    // A window that goes between being listed and being watched is no failure.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, DefaultRootWindow(display_), FocusChangeMask);
    vx::test::forEachViewableTopLevelWindow(display_, [&](Window window, const XWindowAttributes&) {
      XSelectInput(display_, window, FocusChangeMask);
      return false;
    });
    XSync(display_, 0);
    XSetErrorHandler(previous);
    readFocusEvents();
    grabbed_ = false;
  }
  // Whether another client holds the keyboard grab, by the focus events read so far (see
  // watchKeyboardGrabs).
  bool keyboardGrabbedByAnother() {
    readFocusEvents();
    return grabbed_;
  }
  // How many top-level windows are mapped; a menu or pop-up that opens adds one.
  int viewableWindowCount() { return vx::test::viewableTopLevelWindowCount(display_); }
  // The top-left corner on the screen of the mapped top-level window titled `title`.
  std::optional<QPoint> windowOrigin(const char* title) {
    const auto window = vx::test::topLevelWindow(display_, title);
    if (!window) return std::nullopt;
    return QPoint(window->x, window->y);
  }

 private:
  // A keyboard grab moves the focus to the grabbing window and back with events of their own
  // modes; other focus changes do not count.
  void readFocusEvents() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != FocusIn && event.type != FocusOut) continue;
      if (event.xfocus.mode == NotifyGrab) grabbed_ = true;
      if (event.xfocus.mode == NotifyUngrab) grabbed_ = false;
    }
  }

  Display* display_;
  bool grabbed_ = false;
};

// Chooses the first icon of the application's window and copies it until another process, asking
// for the file's link, gets a file that exists: the path of that file (none within `patienceMs`).
inline std::optional<std::filesystem::path> copyFirstIconAndReadItsFile(XTestInput& input, int patienceMs) {
  std::optional<std::filesystem::path> file;
  const bool read = QTest::qWaitFor(
      [&] {
        const auto origin = input.windowOrigin("Vexelworks");
        if (!origin) return false;
        input.clickAt(*origin + QPoint(40, 92));
        input.tap(XK_c, XK_Control_L);
        QProcess xclip;
        xclip.start("xclip", {"-selection", "clipboard", "-o", "-t", "text/uri-list"});
        if (!xclip.waitForFinished(20000) || xclip.exitCode() != 0) return false;
        const QUrl url(QString::fromUtf8(xclip.readAllStandardOutput()).trimmed().split('\n').value(0).trimmed());
        if (!url.isLocalFile()) return false;
        const std::filesystem::path path = url.toLocalFile().toStdString();
        if (!std::filesystem::exists(path)) return false;
        file = path;
        return true;
      },
      patienceMs);
  if (!read) return std::nullopt;
  return file;
}

// The application's export folders (what a copy's file is written in) directly in `parent`.
inline std::vector<std::filesystem::path> exportFoldersIn(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    if (entry.path().filename().string().starts_with("vexelworks-export-")) found.push_back(entry.path());
  }
  return found;
}

}  // namespace Vexelworks::testing

#undef None
#undef Bool
#undef Status
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose
#undef Unsorted
#undef Always
#undef Success
#undef True
#undef False
