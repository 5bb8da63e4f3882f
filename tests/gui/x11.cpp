// Small X11 probes for the real-window test (tests/gui/run.sh):
//   gui_x11 close <window id>  asks the window to close as a window manager does (WM_DELETE_WINDOW)
//   gui_x11 tray-ready         exits 0 when a system tray host owns the tray selection of screen 0
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

namespace {

int closeWindow(Display* display, Window window)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
}

int trayReady(Display* display)
{
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(display, selection) != None ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
    const bool tray = argc == 2 && std::strcmp(argv[1], "tray-ready") == 0;
    if (!close && !tray) {
        std::fprintf(stderr, "usage: %s close <window id> | tray-ready\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const int status = close ? closeWindow(display, std::strtoul(argv[2], nullptr, 0)) : trayReady(display);
    XCloseDisplay(display);
    return status;
}
