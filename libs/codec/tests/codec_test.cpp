// The decoders and encoders against the real tools, the memory limits
// against hand-patched headers, and resuming at restart points.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/base/process.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/codec/decoders.hpp"
#include "zorvik/codec/encoders.hpp"
#include "zorvik/codec/parallel.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::codec {
namespace {

// A failed command is recorded as a test failure and gives an empty string, but the calling test
// runs on. Callers that index into the result have to check its size first.
std::string sh(const std::string& command) {
    auto r = base::run_capture({"/bin/sh", "-c", command}, std::chrono::minutes(5));
    if (!r || !r->status.success()) {
        ADD_FAILURE() << "command failed: " << command << "\n" << (r ? r->err : "");
        return {};
    }
    return r->out;
}

// Quotes a string for the shell. A single quote inside closes the quoting, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Deterministic bytes that compress somewhat.
std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    // Unsigned 32-bit arithmetic wraps the same way everywhere, so a seed gives the same bytes on
    // each run.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The upper bits are taken because the low bits of such a generator repeat after short
        // periods. The remainder is 0 to 14, which covers the 15 characters and never the
        // terminating zero.
        out[i] = static_cast<char>("abcdefghij\n0123"[(x >> 16) % 15]);
    }
    return out;
}

// Reads to the end in pieces of `chunk` bytes. The default of 7000 is no power of two, so reads
// stop at odd places within a decoder's buffers. On an error the output gathered so far is
// dropped.
CodecResult<std::string> drain(ByteReader& r, std::size_t chunk = 7000) {
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        ZORVIK_TRY_ASSIGN(auto got, r.read(buf.data(), buf.size()));
        if (got == 0) return out;
        out.append(buf.data(), got);
    }
}

// The decoder only borrows mem. It is declared after mem and so destroyed before it.
CodecResult<std::string> decode_bytes(Format f, const std::string& bytes, const DecoderOptions& o = {}) {
    MemoryReader mem(bytes);
    ZORVIK_TRY_ASSIGN(auto dec, open_decoder(f, borrow(mem), o));
    return drain(*dec);
}

std::string encode(Format f, EncoderOptions o, const std::string& data) {
    std::string out;
    StringWriter sink(out);
    auto enc = open_encoder(f, o, sink);
    EXPECT_TRUE(enc.has_value());
    if (!enc) return {};
    // Uneven pieces, some larger than the writers' buffers.
    for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 7 % 400'009 + 1) {
        // The steps run 1, 8, 57, 400, 2801, 19608, 137257, 160782 and so on. The added 1 keeps a
        // step from being 0, which would stall the loop, and the last piece is cut to what
        // remains.
        EXPECT_TRUE((*enc)->write(data.data() + off, std::min(step, data.size() - off)).has_value());
    }
    // The output is complete only after finish(), which lets the encoder write what it still holds
    // and the format's trailer.
    EXPECT_TRUE((*enc)->finish().has_value());
    return out;
}

// One way to produce an input file with an outside program. Whatever `make` does, the file has to
// decode to the content of $A followed by that of $B.
struct ToolCase {
    const char* label;
    Format format;
    const char* tool;
    const char* make;  // shell text; $A and $B are inputs, $F the output
};

TEST(Decoder, ReadsEveryMemberStreamAndFrameOfTheTools) {
    const ToolCase cases[] = {
        {"gzip members", Format::Gzip, "gzip", "gzip -c $A > $F && gzip -c $B >> $F"},
        {"pigz", Format::Gzip, "pigz", "cat $A $B | pigz -p 4 -b 128 -c > $F"},
        {"zlib", Format::Zlib, "pigz", "cat $A $B | pigz -z -c > $F"},
        {"bzip2 streams", Format::Bzip2, "bzip2", "bzip2 -c $A > $F && bzip2 -c $B >> $F"},
        {"xz streams", Format::Xz, "xz", "xz -c $A > $F && xz -c $B >> $F"},
        {"xz padded", Format::Xz, "xz", "xz -c $A > $F && printf '\\0\\0\\0\\0' >> $F && xz -c $B >> $F"},
        {"xz threads", Format::Xz, "xz", "cat $A $B | xz -T4 --block-size=100KiB -c > $F"},
        {"zstd frames", Format::Zstd, "zstd", "zstd -q -c $A > $F && zstd -q -c $B >> $F"},
    };
    test_support::TempFolder dir;
    // Two seeds and two lengths, so that a lost, repeated or swapped part changes the joined
    // result.
    std::string a = pattern(700'000, 1);
    std::string b = pattern(500'003, 2);
    write_file(dir.sub("a"), a);
    write_file(dir.sub("b"), b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(test_support::have_tool(c.tool)) << c.tool;
        std::string f = dir.sub("out");
        // The semicolon makes the assignments take effect before the command is expanded; written
        // as a prefix to it, they would come too late for $A. The commands use the variables
        // unquoted, so the folder's path must hold no blanks.
        sh(fmt::format("A={} B={} F={}; {}", q(dir.sub("a")), q(dir.sub("b")), q(f), c.make));
        base::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
        FdReader file(fd.get(), false);
        auto dec = open_decoder(c.format, borrow(file));
        ASSERT_TRUE(dec.has_value()) << dec.error().text;
        auto got = drain(**dec);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        // Compared inside EXPECT_TRUE so that a mismatch does not print more than a megabyte of
        // text.
        EXPECT_TRUE(*got == a + b);
    }
}

TEST(Decoder, RawDeflateAndLzma1) {
    std::string data = pattern(200'000, 9);
    auto raw = decode_bytes(Format::Deflate, encode(Format::Deflate, {6, 1}, data));
    ASSERT_TRUE(raw.has_value()) << raw.error().text;
    EXPECT_TRUE(*raw == data);

    // The .lzma format of xz: five property bytes, an 8-byte size, raw LZMA1.
    test_support::TempFolder dir;
    write_file(dir.sub("d"), data);
    std::string alone = sh("xz --format=lzma -c " + q(dir.sub("d")));
    // Guards the substr(13) and the header reads below, also when the command failed and gave an
    // empty string.
    ASSERT_GT(alone.size(), 13u);
    DecoderOptions o;
    std::memcpy(o.lzma_properties.data(), alone.data(), 5);
    std::uint64_t size = 0;
    // The size is stored lowest byte first, so the loop starts at the highest one. For 200,000 the
    // bytes are 40 0d 03 and five zeros, which join to 0x30d40.
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(alone[5 + i]);
    // All ones is the format's mark for an unknown size; the option then stays unset.
    if (size != UINT64_MAX) o.lzma_size = size;
    auto lz = decode_bytes(Format::Lzma1, alone.substr(13), o);
    ASSERT_TRUE(lz.has_value()) << lz.error().text;
    EXPECT_TRUE(*lz == data);
}

TEST(Decoder, CutOrCorruptDataIsAnError) {
    std::string data = pattern(300'000, 3);
    for (Format f : {Format::Gzip, Format::Bzip2, Format::Xz, Format::Zstd}) {
        SCOPED_TRACE(static_cast<int>(f));
        std::string bytes = encode(f, {6, 1}, data);
        // Half the bytes end in the middle of the compressed data. Running out of input there has
        // to be an error, not a short but successful result.
        auto cut = decode_bytes(f, bytes.substr(0, bytes.size() / 2));
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error().kind, CodecError::Kind::InvalidData);
        std::string bad = bytes;
        // XOR with a non-zero value changes each of the 64 bytes, so none of them can stay right
        // by chance.
        for (std::size_t i = bad.size() / 3; i < bad.size() / 3 + 64; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        EXPECT_FALSE(decode_bytes(f, bad).has_value());
    }
}

TEST(Decoder, DictionariesAndWindowsBeyondTheMemoryLimitAreRefused) {
    test_support::TempFolder dir;
    write_file(dir.sub("d"), pattern(10'000, 5));
    // xz: a 1 GiB dictionary stated in the block header of a tiny stream.
    std::string xz = sh("xz --lzma2=dict=1GiB -c " + q(dir.sub("d")));
    // Default options are used, so this also pins the default limit that the message below names.
    // The content is only 10,000 bytes: the refusal rests on the dictionary size stated, not on
    // the data.
    auto r = decode_bytes(Format::Xz, xz);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CodecError::Kind::MemoryLimit);
    EXPECT_NE(r.error().text.find("more than the limit of 256 MiB"), std::string::npos) << r.error().text;
    // A limit above the need reads it.
    DecoderOptions roomy;
    // 2 GiB, which leaves room above the 1 GiB dictionary for the decoder's other memory. The ull
    // suffix matters, as 2 << 30 does not fit an int.
    roomy.memory_limit = 2ull << 30;
    EXPECT_TRUE(decode_bytes(Format::Xz, xz, roomy).has_value());

    // zstd: a frame asking for a 1 GiB window (size unknown, so not shrunk).
    std::string zst = sh("cat " + q(dir.sub("d")) + " | zstd -q --long=30 -c");
    r = decode_bytes(Format::Zstd, zst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CodecError::Kind::MemoryLimit) << r.error().text;

    // Raw LZMA1 with a patched dictionary size of 4 GiB - 1.
    std::string alone = sh("xz --format=lzma -c " + q(dir.sub("d")));
    DecoderOptions o;
    std::memcpy(o.lzma_properties.data(), alone.data(), 5);
    // Byte 0 packs the literal and position settings and stays as xz wrote it; bytes 1 to 4 are
    // the dictionary size. The header thus remains well formed and only the size is out of bounds.
    for (int i = 1; i < 5; ++i) o.lzma_properties[i] = 0xff;
    r = decode_bytes(Format::Lzma1, alone.substr(13), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CodecError::Kind::MemoryLimit) << r.error().text;
}

// Every restart point a decoder notes gives the same bytes from there on.
// `want_inside`: points inside a member or stream (a deflate window, an xz block).
void check_restarts(Format f, const std::string& bytes, const std::string& plain, std::size_t want_points,
                    bool want_inside) {
    std::vector<RestartPoint> points;
    DecoderOptions o;
    // Short against inputs of several megabytes, so that many points come due and the budget has
    // something to hold back.
    o.restart_interval = 64ull * 1024;
    o.on_restart_point = [&](RestartPoint p) { points.push_back(std::move(p)); };
    auto all = decode_bytes(f, bytes, o);
    ASSERT_TRUE(all.has_value()) << all.error().text;
    ASSERT_TRUE(*all == plain);
    EXPECT_GE(points.size(), want_points);
    std::size_t kept = 0;
    bool windows = false;
    for (const auto& p : points) {
        kept += restart_point_bytes(p);
        // One point that is not fresh is enough to set this for the whole input.
        windows = windows || !p.fresh;
        // substr throws for an offset beyond the end. An offset equal to the size is allowed and
        // leaves an empty input.
        ASSERT_LE(p.input_offset, bytes.size());
        // The new decoder sees only the bytes from the point on, so whatever it needs from before
        // must be carried in p.
        MemoryReader mem(std::string_view(bytes).substr(p.input_offset));
        auto dec = open_decoder_at(f, borrow(mem), p);
        ASSERT_TRUE(dec.has_value()) << dec.error().text;
        // The next 300 KB from the point (the rest follows the same way).
        std::string rest(300'000, '\0');
        // One read may deliver less than asked for, so the helper loops until the buffer is full
        // or the data ends.
        auto got = read_full(**dec, rest.data(), rest.size());
        ASSERT_TRUE(got.has_value()) << got.error().text << " at " << p.input_offset;
        rest.resize(*got);
        EXPECT_TRUE(rest == plain.substr(p.output_offset, rest.size())) << "point at " << p.input_offset;
        // The comparison above would also pass for an empty result, so the length is checked too.
        // A point at output offset 11,900,000 of 12,000,000 must give exactly 100,000 bytes.
        EXPECT_EQ(rest.size(), std::min<std::size_t>(300'000, plain.size() - p.output_offset));
    }
    // Works in both directions: it also fails when points inside a stream turn up where none are
    // expected.
    EXPECT_EQ(windows, want_inside);
    EXPECT_LT(kept, bytes.size() / 100) << "restart points take more than 1 % of the input";
}

TEST(RestartPoints, ResumeInsideDeflateAndAtEveryMemberStreamAndFrame) {
    test_support::TempFolder dir;
    // Random letters: deflate blocks every few KiB, room for windows in 1 %.
    std::string plain;
    std::uint32_t x = 11;
    for (int i = 0; i < 12'000'000; ++i) {
        x = x * 1103515245u + 12345u;
        // A letter out of 26 carries about 4.7 bits, so the 12,000,000 letters cannot shrink much
        // below 7 MB, and one percent of that is about 70 KB for all points together.
        plain += static_cast<char>('a' + (x >> 16) % 26);
    }
    write_file(dir.sub("p"), plain);
    // A single member, so points past its start can only come from inside the deflate data.
    check_restarts(Format::Gzip, sh("gzip -1 -c " + q(dir.sub("p"))), plain, 3, true);
    // Parallel compressors write many members, streams or frames.
    std::string pieces = "split -b 1000000 " + q(dir.sub("p")) + " " + q(dir.sub("part.")) + " && for f in " +
                         q(dir.sub("part.")) + "*; do ";
    // The split gives 12 pieces, so asking for 10 points allows a few boundaries to go unused. The
    // shell expands part.* in sorted order, the order in which split names its pieces, so the
    // joined members decode to the whole input.
    check_restarts(Format::Gzip, sh(pieces + "gzip -1 -c $f; done"), plain, 10, true);
    check_restarts(Format::Bzip2, sh(pieces + "bzip2 -1 -c $f; done"), plain, 10, false);
    check_restarts(Format::Xz, sh(pieces + "xz -0 -c $f; done"), plain, 10, false);
    // Multi-threaded xz writes one stream of many blocks.
    check_restarts(Format::Xz, sh("xz -T4 --block-size=500KiB -0 -c " + q(dir.sub("p"))), plain, 10, true);
    check_restarts(Format::Zstd, sh(pieces + "zstd -q -1 -c $f; done"), plain, 10, false);
}

// With `parallel` false, the parallel decoder has to decline the input by returning null.
struct ParallelCase {
    const char* label;
    Format format;
    const char* make;         // shell text; $P is the input, $F the output
    bool parallel;            // made of several pieces: decoded on several threads
    // Two cases set 100,000 so that their pieces exceed it and take the path for oversized pieces;
    // the results must not differ.
    std::uint64_t piece_limit = kParallelPieceLimit;
};

TEST(ParallelDecoder, GivesTheBytesAndRestartPointsOfTheSerialDecoder) {
    test_support::TempFolder dir;
    // pzstd writes a frame about every 4 MiB at level 1.
    std::string plain = pattern(9'000'000, 4);
    write_file(dir.sub("p"), plain);
    const ParallelCase cases[] = {
        {"xz -T0", Format::Xz, "xz -T0 -0 -c $P > $F", true},
        {"xz --block-size", Format::Xz, "xz -0 --block-size=1MiB -c $P > $F", true},
        {"xz streams of blocks, padded", Format::Xz,
         "head -c 1000000 $P | xz -0 --block-size=200KiB -c > $F && printf '\\0\\0\\0\\0\\0\\0\\0\\0' >> $F && "
         "tail -c +1000001 $P | xz -0 --block-size=2MiB -c >> $F",
         true},
        {"xz blocks above the piece limit", Format::Xz, "xz -0 --block-size=1MiB -c $P > $F", true, 100'000},
        {"xz one block", Format::Xz, "xz -0 -c $P > $F", false},
        {"pzstd", Format::Zstd, "pzstd -q -p 4 -1 -c $P > $F", true},
        {"zstd frames", Format::Zstd,
         "split -b 2000000 $P $F.part. && for f in $F.part.*; do zstd -q -1 -c $f; done > $F && rm $F.part.*", true},
        {"pzstd frames above the piece limit", Format::Zstd, "pzstd -q -p 4 -1 -c $P > $F", true, 100'000},
        {"zstd -T0 one frame", Format::Zstd, "zstd -q -T0 -1 -c $P > $F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string f = dir.sub("out");
        sh(fmt::format("P={} F={}; {}", q(dir.sub("p")), q(f), c.make));
        std::string bytes = read_file(f);
        std::vector<RestartPoint> serial_points;
        std::vector<RestartPoint> parallel_points;
        DecoderOptions o;
        o.restart_interval = 64ull * 1024;
        o.on_restart_point = [&](RestartPoint p) { serial_points.push_back(std::move(p)); };
        auto serial = decode_bytes(c.format, bytes, o);
        ASSERT_TRUE(serial.has_value()) << serial.error().text;
        // The serial result is checked against the plain data first, so that it can serve as the
        // reference for the points below.
        ASSERT_TRUE(*serial == plain);
        // Only the callback is replaced. Interval, budget and the other options stay as in the
        // serial run, which the comparison of points depends on.
        o.on_restart_point = [&](RestartPoint p) { parallel_points.push_back(std::move(p)); };
        auto dec = open_parallel_decoder(c.format, memory_source(bytes), 3, o, c.piece_limit);
        // An input of one piece must be declined, and one of several pieces must not be; either
        // mistake ends the test here.
        ASSERT_EQ(dec != nullptr, c.parallel);
        if (!dec) continue;
        // Reads of 5000 bytes against 7000 in the serial run: where the points fall must not
        // depend on how the output is pulled.
        auto got = drain(*dec, 5000);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_TRUE(*got == plain);
        // Fatal, because the loop below indexes both lists by the serial count.
        ASSERT_EQ(parallel_points.size(), serial_points.size());
        EXPECT_GE(parallel_points.size(), 2u);
        for (std::size_t i = 0; i < serial_points.size(); ++i) {
            EXPECT_EQ(parallel_points[i].output_offset, serial_points[i].output_offset) << i;
            // Zstd: the serial decoder notes a frame's skippable header, as the parallel one does.
            EXPECT_EQ(parallel_points[i].input_offset, serial_points[i].input_offset) << i;
            EXPECT_EQ(parallel_points[i].xz_check, serial_points[i].xz_check) << i;
        }
        // Skipping passes the same bytes by.
        auto again = open_parallel_decoder(c.format, memory_source(bytes), 2, {}, c.piece_limit);
        ASSERT_TRUE(again);
        // The target lies inside a piece: with blocks of 1 MiB it is 185,991 bytes into the second
        // one. The skip therefore has to drop whole output and then part of a block.
        auto skipped = again->skip(1'234'567);
        ASSERT_TRUE(skipped.has_value()) << skipped.error().text;
        EXPECT_EQ(*skipped, 1'234'567u);
        auto rest = drain(*again);
        ASSERT_TRUE(rest.has_value());
        EXPECT_TRUE(*rest == plain.substr(1'234'567));
    }
}

TEST(ParallelDecoder, DamagedDataIsAnErrorOrLeftToTheSerialDecoder) {
    test_support::TempFolder dir;
    std::string plain = pattern(2'000'000, 6);
    write_file(dir.sub("p"), plain);
    // 2,000,000 bytes in blocks of 204,800 make 10 blocks, so the middle of the file falls well
    // away from the first block and the index.
    std::string xz = sh("xz -0 --block-size=200KiB -c " + q(dir.sub("p")));
    std::string zst = sh("split -b 300000 " + q(dir.sub("p")) + " " + q(dir.sub("part.")) + " && for f in " +
                         q(dir.sub("part.")) + "*; do zstd -q -1 -c $f; done");
    for (auto [f, bytes] : {std::pair{Format::Xz, xz}, std::pair{Format::Zstd, zst}}) {
        SCOPED_TRACE(static_cast<int>(f));
        // A damaged block or frame in the middle: an error once the reader gets there.
        std::string bad = bytes;
        for (std::size_t i = bad.size() / 2; i < bad.size() / 2 + 32; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        // Decoded ahead, and by the reader itself (pieces above a small limit).
        for (std::uint64_t limit : {kParallelPieceLimit, std::uint64_t{1000}}) {
            auto dec = open_parallel_decoder(f, memory_source(bad), 4, {}, limit);
            // Opening has to succeed although the data is damaged; the error belongs to the reads
            // that reach the damaged piece.
            ASSERT_TRUE(dec);
            auto got = drain(*dec);
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, CodecError::Kind::InvalidData) << got.error().text;
        }
        // A flipped byte in the check at a block's or frame's end.
        std::string bad_check = bytes;
        std::size_t at = bytes.size() - 1;  // zstd: the frame's checksum ends the data
        if (f == Format::Xz) {
            // The last byte before the index, whose size the footer gives.
            const auto* foot = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 8);
            // The footer stores the index size divided by 4, less 1, lowest byte first: a stored
            // 14 means (14 + 1) * 4 = 60 bytes. The top byte is widened before its shift, which
            // could otherwise reach the sign bit of an int.
            std::size_t index_size = ((foot[0] | foot[1] << 8 | foot[2] << 16 | std::size_t{foot[3]} << 24) + 1) * 4;
            // Steps back over the 12-byte footer and the index to the last byte of the last
            // block's check. In a file of 1,000,000 bytes with a 60-byte index that is offset
            // 999,927.
            at = bytes.size() - 12 - index_size - 1;
        }
        // The compressed data is untouched and decodes to the right bytes, so only comparing the
        // stored check can reveal the change.
        bad_check[at] = static_cast<char>(bad_check[at] ^ 1);
        for (std::uint64_t limit : {kParallelPieceLimit, std::uint64_t{1000}}) {
            auto dec = open_parallel_decoder(f, memory_source(bad_check), 4, {}, limit);
            ASSERT_TRUE(dec);
            auto got = drain(*dec);
            EXPECT_FALSE(got.has_value()) << limit;
        }
        EXPECT_FALSE(decode_bytes(f, bad).has_value());
        // Cut, or with bytes after the end: the layout cannot be read, the serial decoder says why.
        EXPECT_FALSE(open_parallel_decoder(f, memory_source(bytes.substr(0, bytes.size() - 8)), 4));
        EXPECT_FALSE(open_parallel_decoder(f, memory_source(bytes + "trailing"), 4));
        EXPECT_FALSE(open_parallel_decoder(f, memory_source(""), 4));
    }
    // A damaged xz index is left to the serial decoder, which reads the blocks without it.
    std::string bad_index = xz;
    // Offset size - 20 is 8 bytes before the 12-byte footer. The index ends with a 4-byte CRC32,
    // so the changed byte lies ahead of that, in what the CRC covers.
    bad_index[bad_index.size() - 20] = static_cast<char>(bad_index[bad_index.size() - 20] ^ 0x40);
    EXPECT_FALSE(open_parallel_decoder(Format::Xz, memory_source(bad_index), 4));
    auto serial = decode_bytes(Format::Xz, bad_index);
    ASSERT_TRUE(serial.has_value()) << serial.error().text;
    EXPECT_TRUE(*serial == plain);
    // A block whose dictionary is beyond the memory limit is refused as by the serial decoder.
    DecoderOptions tight;
    // 1 MiB against the 8 MiB dictionary stated by the blocks. Opening still succeeds; the refusal
    // comes from the reads, with the same error kind that the serial decoder gives.
    tight.memory_limit = 1u << 20;
    std::string big_dict = sh("xz --lzma2=dict=8MiB --block-size=300KiB -c " + q(dir.sub("p")));
    auto dec = open_parallel_decoder(Format::Xz, memory_source(big_dict), 4, tight);
    ASSERT_TRUE(dec);
    auto got = drain(*dec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, CodecError::Kind::MemoryLimit) << got.error().text;
}

TEST(Encoder, EveryFormatIsReadByItsTool) {
    test_support::TempFolder dir;
    std::string data = pattern(1'500'000, 4);
    const std::pair<Format, const char*> tools[] = {
        {Format::Gzip, "gzip -dc"}, {Format::Zlib, "pigz -z -dc"}, {Format::Bzip2, "bzip2 -dc"},
        {Format::Xz, "xz -dc"}, {Format::Zstd, "zstd -q -dc"}};
    for (const auto& [f, cmd] : tools) {
        // The lowest and the highest settings tried here go through the same checks, so neither
        // may change what a reader gets back.
        for (EncoderOptions o : {EncoderOptions{1, 1}, EncoderOptions{9, 4}}) {
            SCOPED_TRACE(fmt::format("{} level {}", cmd, o.level));
            write_file(dir.sub("enc"), encode(f, o, data));
            // Reading with the outside tool matters because a mistake shared by this encoder and
            // this decoder would pass a plain round trip.
            EXPECT_TRUE(sh(fmt::format("{} {}", cmd, q(dir.sub("enc")))) == data);
            auto back = decode_bytes(f, read_file(dir.sub("enc")));
            ASSERT_TRUE(back.has_value()) << back.error().text;
            EXPECT_TRUE(*back == data);
        }
    }
    std::string none;
    StringWriter sink(none);
    // LZMA1 can be read but not written: asking for an encoder gives an error in the result.
    EXPECT_FALSE(open_encoder(Format::Lzma1, {}, sink).has_value());
}

TEST(Streams, SeekingSkipsStopAtTheEndOfTheFile) {
    test_support::TempFolder dir;
    write_file(dir.sub("f"), std::string(1000, 'x'));
    base::UniqueFd fd(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
    FdReader r(fd.get(), true);
    auto s = r.skip(600);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, 600u);
    // A skip that would wrap a signed offset, or pass the end, stops at the end.
    s = r.skip(UINT64_MAX - 511);
    ASSERT_TRUE(s.has_value());
    // 1000 - 600 bytes are left. Cast to a signed offset, the requested amount would be -512, and
    // an unclamped seek would go back to position 88.
    EXPECT_EQ(*s, 400u);
    char c;
    // Shows that the position really moved to the end, not just that the count was right.
    EXPECT_EQ(r.read(&c, 1).value(), 0u);
}

}  // namespace
}  // namespace zorvik::codec
