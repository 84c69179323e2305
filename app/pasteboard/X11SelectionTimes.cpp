#include "app/pasteboard/X11SelectionTimes.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace Vexelworks {

namespace {

// The server's present time: a zero-length append to a property of a window of its own, and
// the time of the PropertyNotify the server answers with. One round trip on its own connection,
// so no event of the application's connection is taken.
class ServerClock {
 public:
  ~ServerClock() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  // The property it changes (also named in the events that set Qt's time).
  xcb_atom_t property() const { return property_; }

  std::optional<xcb_timestamp_t> now() {
    if (!open()) return std::nullopt;
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, property_, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      const bool found = (event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
                         reinterpret_cast<xcb_property_notify_event_t*>(event)->window == window_;
      const xcb_timestamp_t time = found ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
      std::free(event);
      if (found) return time;
    }
    // The connection broke: the server went away.
    xcb_disconnect(connection_);
    connection_ = nullptr;
    failed_ = true;
    return std::nullopt;
  }

 private:
  bool open() {
    if (connection_ != nullptr) return true;
    if (failed_) return false;
    failed_ = true;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(connection);
      return false;
    }
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    static constexpr char kName[] = "_VX_SERVER_TIME";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(kName)), kName), nullptr);
    if (atom == nullptr) {
      xcb_disconnect(connection);
      return false;
    }
    property_ = atom->atom;
    std::free(atom);
    connection_ = connection;
    window_ = window;
    failed_ = false;
    return true;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  bool failed_ = false;
};

// X times wrap around; a is later than b when it is less than half the clock ahead.
bool later(xcb_timestamp_t a, xcb_timestamp_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Sends the application's own connection a property change event at `time` for `window` (one
// of its windows): the event Qt takes its time from, delivered to the window's creator alone.
void sendTime(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_timestamp_t time) {
  xcb_property_notify_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_PROPERTY_NOTIFY;
  event.window = window;
  event.atom = property;
  event.time = time;
  event.state = XCB_PROPERTY_NEW_VALUE;
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

class SelectionTimeGuard : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (request->time == XCB_CURRENT_TIME) return false;
    const auto now = clock_.now();
    if (!now || !later(request->time, *now)) return false;
    // The request itself is answered unchanged (the requestor matches the answer by its time),
    // and Qt takes its time as the latest.
    if (!badTime_ || later(request->time, *badTime_)) badTime_ = request->time;
    window_ = request->owner;
    if (drags_ == 0) settle();
    return false;
  }

  void dragStarted() { ++drags_; }
  void dragEnded() {
    if (drags_ > 0) --drags_;
    if (drags_ == 0) settle();
  }

 private:
  // Brings Qt's time back to the server's after a bad one: Qt's time only moves forward and
  // wraps, so one event half the clock past the bad time, then one at the present time.
  void settle() {
    if (!badTime_) return;
    const xcb_timestamp_t bad = *badTime_;
    badTime_.reset();
    const auto now = clock_.now();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (!now || connection == nullptr || window_ == XCB_WINDOW_NONE) return;
    sendTime(connection, window_, clock_.property(), bad + 0x7FFFFFFFu);
    sendTime(connection, window_, clock_.property(), *now);
    xcb_flush(connection);
  }

  ServerClock clock_;
  int drags_ = 0;
  std::optional<xcb_timestamp_t> badTime_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

SelectionTimeGuard* installedGuard = nullptr;

}  // namespace

void guardX11SelectionTimes() {
  if (installedGuard != nullptr || qGuiApp == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
  // Lives as long as the process: the application may still get events while it shuts down.
  installedGuard = new SelectionTimeGuard;
  qGuiApp->installNativeEventFilter(installedGuard);
}

X11DragTimes::X11DragTimes() {
  guardX11SelectionTimes();
  if (installedGuard != nullptr) installedGuard->dragStarted();
}

X11DragTimes::~X11DragTimes() {
  if (installedGuard != nullptr) installedGuard->dragEnded();
}

}  // namespace Vexelworks
