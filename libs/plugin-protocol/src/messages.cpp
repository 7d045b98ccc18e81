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
    static constexpr std::array<std::string_view, 9> names = {
        "Ok", "Error", "Entries", "Bytes", "Caps", "Rendered", "Entry", "StreamId", "TreeStats"};
    auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::uint64_t Capabilities::to_bits() const {
    const bool flags[] = {can_write,       can_trash, unix_perms,     can_mkdir,
                          can_write_chunk, locked,    can_read_range, can_read_stream,
                          can_local_transfer, can_stat_tree, can_add_local, can_download_batch};
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < std::size(flags); ++i) {
        if (flags[i]) bits |= std::uint64_t{1} << i;
    }
    return bits;
}

Capabilities Capabilities::from_bits(std::uint64_t bits) {
    auto bit = [bits](int i) { return ((bits >> i) & 1u) != 0; };
    return Capabilities{
        .can_write = bit(0),
        .can_trash = bit(1),
        .unix_perms = bit(2),
        .can_mkdir = bit(3),
        .can_write_chunk = bit(4),
        .locked = bit(5),
        .can_read_range = bit(6),
        .can_read_stream = bit(7),
        .can_local_transfer = bit(8),
        .can_stat_tree = bit(9),
        .can_add_local = bit(10),
        .can_download_batch = bit(11),
    };
}

}  // namespace zorvik::plugin_protocol
