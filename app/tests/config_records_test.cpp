// Pure rules of the configuration records: volume sizes and editor patterns.
#include <gtest/gtest.h>

#include "config/records.hpp"

namespace zorvik::config {
namespace {

TEST(ConfigRecords, VolumeSizeFromText) {
    // K, M and G are powers of 1024, so "100M" is 100 * 1024 * 1024 = 104857600. A result above
    // 4294967295 is cut to that value, as with "4G", which would be 4294967296. Overflowing 64
    // bits gives 0 instead of the cap, whether in the number itself or after the unit is applied.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"100M", 104857600ULL}, {"  2 k  ", 2048ULL}, {"4G", 4294967295ULL}, {"+5K", 5120ULL},
        {"10MB", 0}, {"abc", 0}, {"", 0}, {"   ", 0}, {"18446744073709551615K", 0},
        {"18446744073709551616", 0}, {"123", 123}, {"4294967296", 4294967295ULL}, {"K", 0},
        {"-5", 0}, {"++5", 0}, {"1.5M", 0}, {"3g", 3221225472ULL},
        // Unicode white space counts like ASCII white space, around the number and the unit.
        {"\xC2\xA0" "7M\xE2\x80\x83", 7340032ULL}, {"7\xE3\x80\x80M", 7340032ULL},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(volume_size_from_text(text), size) << "'" << text << "'";
}

TEST(ConfigRecords, EditorPatterns) {
    struct Case {
        const char* pattern;
        const char* mime;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*", "text/plain", true},
        {"*/*", "application/octet-stream", true},
        {"text/*", "text/plain", true},
        {"text/*", "Text/plain", false},
        {"text/*", "textual/x", false},
        {"Text/Plain", "text/plain", true},
        {"text/plain", "text/plainx", false},
        {"image/png", "text/plain", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(editor_mime_matches(tc.pattern, tc.mime), tc.matches) << tc.pattern << " " << tc.mime;
    std::vector<EditorEntry> editors = {{"image/*", "gimp"}, {"text/*", "vi"}, {"*", "xdg-open"}};
    EXPECT_EQ(find_editor_entry(editors, "text/x-c")->command, "vi");
    EXPECT_EQ(find_editor_entry(editors, "video/mp4")->command, "xdg-open");
    EXPECT_EQ(find_editor_entry({}, "text/plain"), nullptr);
}

TEST(ConfigRecords, DefaultColorScheme) {
    ColorScheme c = default_color_scheme();
    EXPECT_EQ(c.background, "#1e1e2e");
    EXPECT_EQ(c.primary, "#89b4fa");
    EXPECT_EQ(c.danger, "#f38ba8");
}

}  // namespace
}  // namespace zorvik::config
