// tarvane: the packer plugin program for tar archives, plain or compressed
// with gzip, bzip2, xz or zstd.
#include <memory>

#include "plugin_manifests.hpp"
#include "tar_plugin.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Packer;
    program.plugin_id = "tar";
    program.usage = "usage: tarvane <socket> <archive>";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        return std::make_unique<zorvik::tarvane::TarPlugin>(args.at(1));
    };
    pp::run_plugin_program(argc, argv, program);
}
