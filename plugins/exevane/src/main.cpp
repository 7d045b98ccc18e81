// exevane: the renderer plugin that reports on executables and object files.
#include "exe_report.hpp"
#include "plugin_manifests.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::run_renderer_program(
        argc, argv, "exeinfo", [] { pp::write_manifests(zorvik::plugin_manifests::files()); },
        zorvik::exevane::render_exe_into);
}
