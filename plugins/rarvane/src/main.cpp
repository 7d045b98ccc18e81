// rarvane: the packer plugin program for RAR archives (read only).
#include <clocale>
#include <memory>

#include "plugin_manifests.hpp"
#include "rar_plugin.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Packer;
    program.plugin_id = "rar";
    program.usage = "usage: rarvane <socket> <archive>";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        // Dies with the host even while a hostile archive is being indexed.
        pp::set_parent_death_signal();
        // The library turns stored 16-bit names into text through the locale.
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
        return std::make_unique<zorvik::rarvane::RarPlugin>(args.at(1));
    };
    pp::run_plugin_program(argc, argv, program);
}
