// sevenvane: the packer plugin program for 7z archives.
#include "plugin_manifests.hpp"
#include "sevenz_plugin.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Packer;
    program.plugin_id = "7z";
    program.usage = "usage: sevenvane <socket> <archive>";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        // Before any archive work: a plugin busy with a hostile file must
        // not outlive its host.
        pp::set_parent_death_signal();
        return zorvik::sevenvane::SevenzPlugin::open(args.at(1));
    };
    pp::run_plugin_program(argc, argv, program);
}
