// imagevane: the renderer plugin for raster image files.
#include <memory>

#include "image_render.hpp"
#include "plugin_manifests.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

// AnimationBatches can only be moved, so the handler holds it through a shared pointer, which
// keeps the lambda copyable and lets every Render request find the GIF session left by the one
// before.
int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::run_renderer_program(
        argc, argv, "image", [] { pp::write_manifests(zorvik::plugin_manifests::files()); },
        [batches = std::make_shared<zorvik::imagevane::AnimationBatches>()](
            std::string_view input, std::span<char> output, const pp::Op::Render& request) {
            return zorvik::imagevane::render_image_into(*batches, input, output, request);
        });
}
