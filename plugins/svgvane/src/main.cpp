// svgvane: the renderer plugin for SVG drawings.
#include "plugin_manifests.hpp"
#include "svg_render.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    // The lambda writes the manifest files and render_svg_into draws; run_renderer_program
    // receives both callbacks and is handed the command line unchanged.
    pp::run_renderer_program(
        argc, argv, "svg", [] { pp::write_manifests(zorvik::plugin_manifests::files()); },
        zorvik::svgvane::render_svg_into);
}
