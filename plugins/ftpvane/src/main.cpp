// ftpvane: the network file-system plugin program for FTP servers.
#include "ftp_plugin.hpp"
#include "plugin_manifests.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

// Fills in the program's kind, id and two callbacks, then hands control to run_plugin_program
// together with the raw arguments.
int main(int argc, char** argv) {
    namespace pp = zorvik::plugin_protocol;
    pp::PluginProgram program;
    program.kind = pp::PluginProgramKind::Network;
    program.plugin_id = "ftp";
    program.write_manifest = [] { pp::write_manifests(zorvik::plugin_manifests::files()); };
    program.prepare = [](const std::vector<std::string>& args) -> std::unique_ptr<pp::VfsPlugin> {
        // Drops the first argument and passes the rest on, in order, as connection fields; args
        // must hold at least one element for begin() + 1 to be valid.
        std::vector<std::string> fields(args.begin() + 1, args.end());
        return std::make_unique<zorvik::ftpvane::FtpPlugin>(pp::parse_connection_args<zorvik::ftpvane::FtpConnectionArgs>(fields));
    };
    pp::run_plugin_program(argc, argv, program);
}
