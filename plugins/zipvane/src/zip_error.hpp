// Errors of the zip reader and writer, and their error replies.
#pragma once

#include <string>

#include <zip.h>

#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::zipvane {

struct ZipError {
    enum class Kind { Io, Invalid, Unsupported, NotFound, WrongPassword };
    Kind kind = Kind::Invalid;
    std::string text;  // the I/O text, or the reader's description

    static ZipError from_libzip(const zip_error_t* error);
};

// The error reply of a zip reader or writer failure.
plugin_protocol::PluginError zip_error_reply(const ZipError& error);

// Refuses archive names that are empty or hold "." or ".." components.
bool is_safe_entry_name(std::string_view name);

}  // namespace zorvik::zipvane
