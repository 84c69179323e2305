// Keeps Qt's idea of the X server's time honest while icons are dragged and copied.
//
// Qt's X11 layer claims the clipboard (and the drag's selection) with the latest time it has seen
// in any event, and that time only ever moves forward. A drop target may ask for a drag's data
// with a time the server never gave out (a GTK file manager asks with one days ahead of the
// server's clock): from then on every claim names a time in the future, the server refuses it,
// and Copy is lost until the application restarts. The guard sees each selection request before
// Qt does and leaves it unchanged (the requestor matches the answer by its time). After one with a
// time ahead of the server's, it sends the application two events that bring Qt's time back to
// the server's present time; while a drag of this application runs it waits for the drag's end,
// since Qt answers such a target's requests during the drag only when their time is the one of its
// last position message, which it took from the requests themselves. It asks the server for its
// time over a connection of its own, so it needs no window manager or compositor.
#pragma once

namespace Vexelworks {

// Installs the guard on the running application once; later calls do nothing. Nothing happens
// off X11 (offscreen, Wayland) or before a QGuiApplication exists.
void guardX11SelectionTimes();

// Lives while a drag of this application runs (around QDrag::exec); installs the guard.
class X11DragTimes {
 public:
  X11DragTimes();
  ~X11DragTimes();
  X11DragTimes(const X11DragTimes&) = delete;
  X11DragTimes& operator=(const X11DragTimes&) = delete;
};

}  // namespace Vexelworks
