// Which of the window's own events feed the App: keys always; pointer moves
// and releases only while the drawer is resized or panel rows may be dragged.
// (The keyed outside sources are App::subscriptions().)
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

}  // namespace zorvik::ui
