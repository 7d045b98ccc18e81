// sftpvane: the network file-system plugin program for SFTP servers.
#include "plugin_manifests.hpp"
#include "sftp_plugin.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

// The fields must be filled in before run_plugin_program, which receives the program and takes
// over from there.
int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Network;
    program.plugin_id = "sftp";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        // The first argument is skipped and the rest are the connection fields, so args must hold
        // at least one element.
        std::vector<std::string> fields(args.begin() + 1, args.end());
        return std::make_unique<zorvik::sftpvane::SftpPlugin>(pp::parse_connection_args<zorvik::sftpvane::SftpConnectionArgs>(fields));
    };
    pp::run_plugin_program(argc, argv, program);
}
