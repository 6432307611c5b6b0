// The display modes of the main display. On X11 they come from XRandR; everywhere else (and when
// the server lists nothing usable) the fallback modes stand in.

#include "app/settings_dialog.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <string>
#include <vector>

#ifdef TARVO2_HAVE_XRANDR
#include <QtGui/qguiapplication_platform.h>

// The X11 headers come last: their macros (None, Bool, Status, ...) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#endif

namespace tarvo2 {

namespace {

#ifdef TARVO2_HAVE_XRANDR

// The modes of the output that shows Qt's primary screen (Qt names xcb screens after their
// RandR outputs), else of the server's primary output, else every mode the server knows.
std::vector<Size> xrandrModes()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return {};

    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor))
        return {};
    if (major < 1 || (major == 1 && minor < 2))
        return {};

    const Window root = DefaultRootWindow(display);
    // The current resources are cheap; a full query makes the server probe the outputs, which can
    // take a noticeable moment, so it is only the second choice.
    XRRScreenResources* resources = nullptr;
    if (major > 1 || minor >= 3)
        resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources || resources->nmode == 0) {
        if (resources)
            XRRFreeScreenResources(resources);
        resources = XRRGetScreenResources(display, root);
    }
    if (!resources)
        return {};

    const QScreen* primary = QGuiApplication::primaryScreen();
    const std::string screenName = primary ? primary->name().toStdString() : std::string();
    std::vector<RRMode> wanted;
    const auto modesOf = [&](RROutput output) {
        std::vector<RRMode> ids;
        if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output)) {
            if (info->connection != RR_Disconnected)
                ids.assign(info->modes, info->modes + info->nmode);
            XRRFreeOutputInfo(info);
        }
        return ids;
    };
    for (int i = 0; i < resources->noutput && wanted.empty(); ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        const bool named
            = info && !screenName.empty() && std::string(info->name, size_t(info->nameLen)) == screenName;
        if (info)
            XRRFreeOutputInfo(info);
        if (named)
            wanted = modesOf(resources->outputs[i]);
    }
    if (wanted.empty()) {
        if (const RROutput primaryOutput = XRRGetOutputPrimary(display, root))
            wanted = modesOf(primaryOutput);
    }

    std::vector<Size> modes;
    for (int i = 0; i < resources->nmode; ++i) {
        const XRRModeInfo& mode = resources->modes[i];
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), mode.id) != wanted.end())
            modes.push_back({ double(mode.width), double(mode.height) });
    }
    XRRFreeScreenResources(resources);
    return modes;
}

#else

std::vector<Size> xrandrModes()
{
    return {};
}

#endif

} // namespace

std::vector<Size> displayModes()
{
    return displayModesFrom(xrandrModes());
}

} // namespace tarvo2
