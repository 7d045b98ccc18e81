// Installing a plugin program that did not ship with the application: the
// digest of the chosen file, and the install itself, which copies exactly
// the approved bytes into a folder of its own under the user plugin folder,
// runs the program once so that it writes its manifest, and reads that back.
// All of it reads and writes the disk or starts the program: the composition
// root hands it to the window (install_request.hpp holds what the window's
// state needs).
#pragma once

#include <string>

#include "plugin_install/install_request.hpp"

namespace zorvik::plugin_install {

// Size and SHA-256 of the file at `path`.
PickedPluginFile digest_file(const std::string& path);

// Deletes an installed plugin's folder: its manifests and its regular files
// (failures are logged), then the folder when that leaves it empty.
void remove_plugin_files(const std::string& folder);

// Blocks until the install has succeeded or failed; a failure leaves
// nothing of what it created behind.
InstallResult install_plugin(const InstallRequest& request);

}  // namespace zorvik::plugin_install
