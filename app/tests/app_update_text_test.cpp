// What a failed restart into a downloaded update tells the user: the new
// build is said to be in place only when the relaunch had put it there.
#include <gtest/gtest.h>

#include "app/dialogs/update_available.hpp"
#include "i18n/i18n.hpp"

using zorvik::app::relaunch_failure_text;
using zorvik::self_update::UpdateErrorKind;

TEST(RelaunchFailureText, SaysWhetherTheUpdateWasApplied) {
    zorvik::i18n::install_catalogues("en");
    struct Case {
        UpdateErrorKind kind;
        const char* detail;
        bool applied;
        const char* shown;
    };
    const Case cases[] = {
        {UpdateErrorKind::ApplyFailed, "relaunch: No such file or directory", true, "relaunch: No such file"},
        {UpdateErrorKind::ApplyFailed, "could not replace /opt/z.AppImage: Permission denied", false,
         "Permission denied"},
        {UpdateErrorKind::NotPackaged, "APPIMAGE is not set", false, "APPIMAGE is not set"},
    };
    for (const Case& c : cases) {
        const std::string text = relaunch_failure_text({c.kind, c.detail});
        EXPECT_EQ(text.find("was applied") != std::string::npos, c.applied) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
}
