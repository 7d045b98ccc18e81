// zipvane: the packer plugin program for zip archives.
#include "plugin_manifests.hpp"
#include "zip_plugin.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

// Describes this packer to the plugin runtime and hands over control with the command line. The
// runtime is given one callback that writes the built-in manifests and one that opens the archive
// named by the second argument.
int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Packer;
    program.plugin_id = "zip";
    program.usage = "usage: zipvane <socket> <archive>";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        return zorvik::zipvane::ZipPlugin::open(args.at(1));
    };
    pp::run_plugin_program(argc, argv, program);
}
