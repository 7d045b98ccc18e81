// The update dialog: the offered release and the stage of its download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvik/self_update/offer.hpp"

namespace zorvik::app {

namespace dialog {
// The stage of the update dialog: offered, downloading (with the share done
// when the size is known), downloaded and ready to restart, or failed.
struct UpdateStage {
    enum class Kind : std::uint8_t { Available, Downloading, Ready, Failed };
    Kind kind = Kind::Available;
    std::optional<float> fraction;  // Downloading
    std::string error;              // Failed
    friend bool operator==(const UpdateStage&, const UpdateStage&) = default;
};
struct UpdateAvailable { std::string version; std::string notes; UpdateStage stage; };
}  // namespace dialog

// The buttons of the update dialog.
namespace update_dialog {
struct Download {};
struct Restart {};
struct Later {};
}  // namespace update_dialog
using UpdateMsg = std::variant<update_dialog::Download, update_dialog::Restart, update_dialog::Later>;

// The text of a restart that failed: whether the new build was put in place,
// and what went wrong.
std::string relaunch_failure_text(const self_update::UpdateError& err);

}  // namespace zorvik::app
