// The error of every byte stream, decoder and encoder of the codec library:
// a kind for the caller to act on and a text for the user.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace zorvik::codec {

struct CodecError {
    enum class Kind : std::uint8_t {
        Io,           // the source or sink failed (the system's text)
        InvalidData,  // corrupt or cut compressed data
        Unsupported,  // a format feature this library does not read
        MemoryLimit,  // the data asks for more memory than the decoder's limit
        NoMemory,     // the library could not get the memory it needs
    };
    Kind kind = Kind::InvalidData;
    std::string text;

    static CodecError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static CodecError invalid(std::string text) { return {Kind::InvalidData, std::move(text)}; }
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

}  // namespace zorvik::codec
