/*
 * Maps libzip errors to the few kinds the plugin tells apart, and those kinds to protocol error
 * replies; a separate check refuses unusable entry names.
 */
#include "zip_error.hpp"

#include <fmt/format.h>

#include "lazy_library.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::zipvane {

namespace pp = plugin_protocol;

ZipError ZipError::from_libzip(const zip_error_t* error) {
    // zip_error_strerror() stores the text it builds in the error object, so it needs a non-const
    // pointer; the text is copied below because that object owns it.
    auto* e = const_cast<zip_error_t*>(error);
    const int code = libzip().zip_error_code_zip(e);
    const int sys = libzip().zip_error_code_system(e);
    // The operating system's own text is preferred when there is one; with a system code of 0 the
    // libzip code decides instead.
    if (libzip().zip_error_system_type(e) == ZIP_ET_SYS && sys != 0) return {Kind::Io, base::os_error_text(sys)};
    std::string text = libzip().zip_error_strerror(e);
    switch (code) {
    case ZIP_ER_NOENT:
    case ZIP_ER_DELETED:
        return {Kind::NotFound, text};
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
    case ZIP_ER_MULTIDISK:
        return {Kind::Unsupported, text};
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_NOPASSWD:
        return {Kind::WrongPassword, text};
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_CLOSE:
    case ZIP_ER_RENAME:
    case ZIP_ER_REMOVE:
    case ZIP_ER_MEMORY:
        return {Kind::Io, text};
    default:
        return {Kind::Invalid, text};
    }
}

pp::PluginError zip_error_reply(const ZipError& error) {
    switch (error.kind) {
    case ZipError::Kind::Io:
        return {pp::PluginErrorKind::Other, error.text};
    case ZipError::Kind::Invalid:
        return {pp::PluginErrorKind::Other, fmt::format("invalid zip: {}", error.text)};
    case ZipError::Kind::Unsupported:
        return {pp::PluginErrorKind::Unsupported, fmt::format("unsupported: {}", error.text)};
    case ZipError::Kind::NotFound:
        return {pp::PluginErrorKind::NotFound, "entry not found in zip"};
    case ZipError::Kind::WrongPassword:
        return {pp::PluginErrorKind::Other, "provided password is incorrect"};
    }
    // Reached only by a value outside the enum, as each kind returns above.
    return {pp::PluginErrorKind::Other, error.text};
}

bool is_safe_entry_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Whole components are compared, so "a/../b" is refused while "a/..b" passes. Empty components
    // are accepted: "a//b/" passes, its last round seeing an empty part at start == size.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace zorvik::zipvane
