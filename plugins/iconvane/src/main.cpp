// iconvane: the renderer plugin for Windows icon files and Apple icon families.
#include "icon_render.hpp"
#include "plugin_manifests.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::run_renderer_program(
        argc, argv, "icons", [] { pp::write_manifests(zorvik::plugin_manifests::files()); },
        zorvik::iconvane::render_icons_into);
}
