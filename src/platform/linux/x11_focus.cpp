// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_focus.h"

#include <gdk/gdk.h>

// GDK's X11 part and Xlib last: their macros (None, True, Status, ...) must not reach other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace wf::platform::linux_os {
namespace {

Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(d);
}

XErrorHandler g_previous_x_handler = nullptr;
// RENDER's error codes start at a base the server assigns. -1 means the extension was not found
// and switches the picture test off; with a base of 142, code 143 is BadPicture.
int g_render_error_base = -1;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  if (dpy == x_display()) {
    // The window itself, or the drawables and pixmaps that GDK frees along with it.
    const bool gone_window =
        ev->error_code == BadWindow || ev->error_code == BadDrawable || ev->error_code == BadPixmap;
    const bool gone_picture =
        g_render_error_base >= 0 && ev->error_code == g_render_error_base + 1;  // BadPicture
    if (gone_window || gone_picture) return 0;
  }
  return g_previous_x_handler != nullptr ? g_previous_x_handler(dpy, ev) : 0;
}

// The window's attributes; false when it is gone (the X error is trapped).
bool attributes(unsigned long w, XWindowAttributes& attrs) {
  Display* dpy = x_display();
  if (dpy == nullptr || w == 0) return false;
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  Status ok = XGetWindowAttributes(dpy, w, &attrs);
  bool failed = gdk_x11_display_error_trap_pop(gd) != 0;
  return ok != 0 && !failed;
}

}  // namespace

unsigned long active_window() {
  Display* dpy = x_display();
  if (dpy == nullptr) return 0;
  Atom prop = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window result = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands format 32 items over as longs, even where a long has 64 bits, so the cast reads
    // exactly one item.
    if (type == XA_WINDOW && format == 32 && count == 1) result = *reinterpret_cast<::Window*>(data);
  }
  if (data != nullptr) XFree(data);
  return result;
}

bool holds_input_focus(unsigned long w) {
  Display* dpy = x_display();
  if (dpy == nullptr || w == 0) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  const ::Window root = DefaultRootWindow(dpy);
  bool inside = false;
  // PointerRoot (1) and None (0) are no window; the walk up ends at the root.
  for (int depth = 0; focus > 1 && focus != root && depth < 64; ++depth) {
    if (focus == w) {
      inside = true;
      break;
    }
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, focus, &r, &parent, &children, &count)) break;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
  return inside;
}

bool viewable(unsigned long w) {
  XWindowAttributes attrs{};
  return attributes(w, attrs) && attrs.map_state == IsViewable;
}

bool exists(unsigned long w) {
  XWindowAttributes attrs{};
  return attributes(w, attrs);
}

void activate(unsigned long w) {
  Display* dpy = x_display();
  if (dpy == nullptr) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  ev.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the substructure masks because the window manager
  // listens there, not on the target window.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
}

void install_x_error_handler() {
  Display* dpy = x_display();
  if (dpy == nullptr) return;
  int major = 0, event_base = 0, error_base = 0;
  if (XQueryExtension(dpy, "RENDER", &major, &event_base, &error_base)) g_render_error_base = error_base;
  XErrorHandler previous = XSetErrorHandler(on_x_error);
  // On a second call the old handler is this one; storing it would make on_x_error call itself
  // without end.
  if (previous != on_x_error) g_previous_x_handler = previous;
}

}  // namespace wf::platform::linux_os
