// Which outside sources feed the window, from the App state: the window's
// own events (keys always; pointer moves and releases only while the drawer
// is resized or panel rows may be dragged), and the keyed sources the
// runtime starts and stops by comparing keys.
#pragma once

#include <string>
#include <vector>

#include "app/app.hpp"

namespace zorvik::ui {

struct WindowSources {
    bool keyboard = true;
    // Pointer moves become DrawerResizeMove, a left release DrawerResizeEnd.
    bool drawer_resize = false;
    // Pointer moves become PointerMoved, a left release PointerReleased.
    bool pointer_tracking = false;
};

WindowSources window_sources(const app::App& app);

// The keyed sources of the state: the idle-plugin timer, the drive watcher,
// one folder watcher per side that shows a local folder, the update
// download's progress timer and the single-instance listener.
std::vector<app::Subscription<app::Message>> keyed_sources(const app::App& app);

}  // namespace zorvik::ui
