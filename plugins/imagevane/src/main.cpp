// imagevane: the renderer plugin for raster image files.
#include "image_render.hpp"
#include "plugin_manifests.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::run_renderer_program(
        argc, argv, "image", [] { pp::write_manifests(zorvik::plugin_manifests::files()); },
        zorvik::imagevane::render_image_into);
}
