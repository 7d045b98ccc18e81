/*
 * Turns error, operation and reply kinds into names by using the enum value as an index into a
 * table. Each table must follow the order of its enum, counted from 0 without gaps, and a value
 * past its end gives "Unknown".
 */
#include "zorvik/plugin_protocol/messages.hpp"

#include <array>

namespace zorvik::plugin_protocol {

std::string_view plugin_error_kind_name(PluginErrorKind kind) {
    static constexpr std::array<std::string_view, 10> names = {
        "Other",       "NotFound", "NotADirectory",    "AlreadyExists", "ReadOnly",
        "Unsupported", "TooLarge", "PasswordRequired", "WrongPassword", "PermissionDenied"};
    auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::string_view op_kind_name(OpKind kind) {
    // When a kind is added, raise the size and add the name together: a size larger than the list
    // still compiles and leaves an empty name at the end.
    static constexpr std::array<std::string_view, 22> names = {
        "List",           "Mkdir",          "Rename",          "Remove",      "Trash",
        "Read",           "Write",          "QueryCaps",       "Render",      "ReadRange",
        "WriteChunk",     "Pack",           "Unlock",          "Stat",        "OpenReadStream",
        "ReadStreamNext", "CloseReadStream", "UploadLocal",    "DownloadLocal", "StatTree",
        "AddLocal",       "DownloadBatch"};
    auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::string_view reply_kind_name(ReplyKind kind) {
    static constexpr std::array<std::string_view, 10> names = {
        "Ok", "Error", "Entries", "Bytes", "Caps", "Rendered", "Entry", "StreamId", "TreeStats", "RenderedPart"};
    auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

}  // namespace zorvik::plugin_protocol
