// isovane: the packer plugin program for ISO 9660 images (read only).
#include <memory>

#include "iso_plugin.hpp"
#include "plugin_manifests.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Packer;
    program.plugin_id = "iso";
    program.usage = "usage: isovane <socket> <image>";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        // Dies with the host even while a hostile image is being checked.
        pp::set_parent_death_signal();
        return std::make_unique<zorvik::isovane::IsoPlugin>(args.at(1));
    };
    pp::run_plugin_program(argc, argv, program);
}
