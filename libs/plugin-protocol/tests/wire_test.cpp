// Encoding and decoding of every message kind, and the pinned wire layout.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_protocol {
namespace {

std::string hex(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += (i % 8 == 0) ? " | " : " ";
        out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

// "00 01 ff" -> bytes; '|' and spaces are only for the reader.
std::string unhex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

std::uint64_t word_at(const std::string& bytes, std::size_t byte_offset) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(byte_offset + i));
    return v;
}

WireEntry sample_entry(std::string name) {
    return WireEntry{.name = std::move(name), .mtime = 1'700'000'123, .size = 4096, .mode = 0100644, .is_symlink = true};
}

std::vector<PackEntry> sample_pack_entries() {
    return {{"/home/u/a.txt", "a.txt"}, {"/home/u/dir", "dir"}, {"/home/u/ü", "sub/ü"}};
}

struct Case {
    const char* name;
    PluginMessage message;
};

std::vector<Case> every_kind() {
    using PM = PluginMessage;
    auto req = [](std::uint64_t id, Op op) { return PM::Request{id, std::move(op)}; };
    auto resp = [](std::uint64_t id, Reply r) { return PM::Response{id, std::move(r)}; };
    return {
        {"Hello", PM::Hello{1, "zip"}},
        {"Progress", PM::Progress{9, 42, "dir/file.txt"}},
        {"List", req(1, Op::List{"/a/b"})},
        {"Mkdir", req(2, Op::Mkdir{"/new"})},
        {"Rename", req(3, Op::Rename{"/from", "/to"})},
        {"Remove", req(4, Op::Remove{"/gone", true})},
        {"Trash", req(5, Op::Trash{"/t"})},
        {"Read", req(6, Op::Read{"/r", 33'554'432})},
        {"Write", req(7, Op::Write{"/w", std::string("bin\0ary", 7)})},
        {"QueryCaps", req(0, Op::QueryCaps{})},
        {"Render", req(8, Op::Render{"zv-ri-1", 1234, "zv-ro-1", 33'554'432, 1})},
        {"Render cut", req(8, Op::Render{"zv-ri-1", 1234, "zv-ro-1", 33'554'432, 1, true})},
        {"Render batch", req(8, Op::Render{"zv-ri-1", 1234, "zv-ro-1", 33'554'432, 0, false, 109, 1ull << 29})},
        {"ReadRange", req(9, Op::ReadRange{"/rr", 100, 200})},
        {"WriteChunk", req(10, Op::WriteChunk{"/wc", 1ull << 40, "chunk"})},
        {"Pack", req(11, Op::Pack{.destination = "/out.zip",
                                  .entries = sample_pack_entries(),
                                  .password = "secret",
                                  .volume_size = 1ull << 33,
                                  .level = -1,
                                  .progress = true,
                                  .encrypt_names = true})},
        {"Unlock", req(12, Op::Unlock{"pässword"})},
        {"Stat", req(13, Op::Stat{"/s"})},
        {"OpenReadStream", req(14, Op::OpenReadStream{"/big"})},
        {"ReadStreamNext", req(15, Op::ReadStreamNext{77})},
        {"CloseReadStream", req(16, Op::CloseReadStream{78})},
        {"UploadLocal", req(17, Op::UploadLocal{"/tmp/src", "/dst", 5, 6})},
        {"DownloadLocal", req(18, Op::DownloadLocal{"/src", "/tmp/dst", 7, 8})},
        {"StatTree", req(19, Op::StatTree{"/tree"})},
        {"AddLocal", req(20, Op::AddLocal{sample_pack_entries(), true})},
        {"DownloadBatch", req(21, Op::DownloadBatch{{{"/a/b", "/tmp/.x-b"}, {"/ü", "/tmp/.x-ü"}}})},
        {"DownloadBatch made", req(21, Op::DownloadBatch{{{"/a", "/tmp/.x-a", true, 0640, 1ull << 40, -5, 999'999'999, "/tmp/ä", true},
                                                          {"/b", "/tmp/.x-b", true, 0600, 0, std::nullopt, 0}}})},
        {"Cancel", PM::Cancel{21}},
        {"ItemDone ok", PM::ItemDone{21, 1, false, PluginErrorKind::Other, ""}},
        {"ItemDone failed", PM::ItemDone{21, 0, true, PluginErrorKind::NotFound, "no such file: /a/b"}},
        {"Ok", resp(1, Reply::Ok{})},
        {"Error", resp(2, Reply::Error{PluginErrorKind::PermissionDenied, "denied"})},
        {"Entries", resp(3, Reply::Entries{{sample_entry("a"), WireEntry{.name = "d", .mode = 040755, .is_dir = true}}, 2})},
        {"Bytes", resp(4, Reply::Bytes{std::string("\x00\x01\xff", 3)})},
        {"Caps", resp(5, Reply::Caps{Capabilities{.can_write = true, .locked = true, .can_add_local = true,
                                                  .can_download_batch = true}})},
        {"Rendered", resp(6, Reply::Rendered{123456})},
        {"Entry", resp(7, Reply::Entry{sample_entry("e")})},
        {"StreamId", resp(8, Reply::StreamId{7})},
        {"TreeStats", resp(9, Reply::TreeStats{TreeStats{1ull << 50, 3}})},
        {"RenderedPart", resp(10, Reply::RenderedPart{654321})},
    };
}

TEST(Wire, EveryKindRoundTrips) {
    std::set<OpKind> ops;
    std::set<ReplyKind> replies;
    for (const auto& c : every_kind()) {
        SCOPED_TRACE(c.name);
        if (auto* r = c.message.get_if<PluginMessage::Request>()) ops.insert(r->op.kind());
        if (auto* r = c.message.get_if<PluginMessage::Response>()) replies.insert(r->reply.kind());
        auto decoded = decode_message(encode_message(c.message));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ(**decoded, c.message);
    }
    EXPECT_EQ(ops.size(), kMaxOpKind + 1u);
    EXPECT_EQ(replies.size(), kMaxReplyKind + 1u);
}

TEST(Wire, SocketRoundTripKeepsMessagesApart) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto cases = every_kind();
    std::thread writer([&] {
        for (const auto& c : cases) ASSERT_TRUE(write_message(sv[0], c.message).has_value());
        ::close(sv[0]);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = read_message(sv[1]);
        ASSERT_TRUE(m.has_value()) << m.error().text();
        ASSERT_TRUE(m->has_value());
        EXPECT_EQ(**m, c.message);
    }
    auto end = read_message(sv[1]);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());  // clean end of stream
    writer.join();
    ::close(sv[1]);
}

// The bytes below are the pinned layout: any change here breaks every
// plugin and host built before it.
TEST(Wire, GoldenHello) {
    std::string golden = unhex(
        "00 00 00 00 06 00 00 00"   // one segment of 6 words
        "00 00 00 00 01 00 01 00"   // root: struct, 1 data word, 1 pointer
        "00 00 00 00 00 00 00 00"   // which = 0 (Hello)
        "00 00 00 00 01 00 01 00"   // -> Hello: 1 data word, 1 pointer
        "01 00 00 00 00 00 00 00"   // protocol_version = 1
        "01 00 00 00 22 00 00 00"   // -> text of 4 bytes
        "7a 69 70 00 00 00 00 00"); // "zip\0"
    std::string bytes = encode_message(PluginMessage::Hello{1, "zip"});
    EXPECT_EQ(hex(bytes), hex(golden));
    auto decoded = decode_message(golden);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(**decoded, PluginMessage(PluginMessage::Hello{1, "zip"}));
}

TEST(Wire, GoldenPackRequest) {
    PluginMessage msg = PluginMessage::Request{7, Op::Pack{.destination = "/a.zip",
                                                           .entries = {{"/x", "x"}},
                                                           .password = "pw",
                                                           .volume_size = 0x100,
                                                           .level = 2,
                                                           .progress = true,
                                                           .encrypt_names = true}};
    std::string golden = unhex(
        "00 00 00 00 13 00 00 00"   // one segment of 19 words
        "00 00 00 00 01 00 01 00"   // root
        "01 00 00 00 00 00 00 00"   // which = 1 (Request)
        "00 00 00 00 03 00 01 00"   // -> Request: 3 data words, 1 pointer
        "07 00 00 00 00 00 00 00"   // request_id = 7
        "0b 00 00 00 00 00 00 00"   // Op kind 11 (Pack) at byte 8
        "00 00 00 00 00 00 00 00"   // union value: 0
        "00 00 00 00 02 00 03 00"   // -> Pack payload: 2 data words, 3 pointers
        "02 00 00 00 03 00 00 00"   // level 2; bit 32 encrypt_names, bit 33 progress
        "00 01 00 00 00 00 00 00"   // volume_size = 0x100
        "09 00 00 00 3a 00 00 00"   // p0 destination: text of 7 bytes
        "09 00 00 00 17 00 00 00"   // p1 entries: struct list of 2 words
        "19 00 00 00 1a 00 00 00"   // p2 password: text of 3 bytes
        "2f 61 2e 7a 69 70 00 00"   // "/a.zip\0"
        "04 00 00 00 00 00 02 00"   // list tag: 1 element, 0 data words, 2 pointers
        "05 00 00 00 1a 00 00 00"   // local_path -> text of 3 bytes
        "05 00 00 00 12 00 00 00"   // archive_name -> text of 2 bytes
        "2f 78 00 00 00 00 00 00"   // "/x\0"
        "78 00 00 00 00 00 00 00"   // "x\0"
        "70 77 00 00 00 00 00 00"); // "pw\0"
    EXPECT_EQ(hex(encode_message(msg)), hex(golden));
    auto decoded = decode_message(golden);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(**decoded, msg);
}

// The two messages added after the first protocol: the root's member
// pointer, the member index, the payload. Older messages keep their bytes.
TEST(Wire, GoldenCancelAndDownloadBatch) {
    const std::string cancel = unhex(
        "00 00 00 00 04 00 00 00 | 00 00 00 00 01 00 01 00 | 04 00 00 00 00 00 00 00 | "
        "00 00 00 00 01 00 00 00 | 21 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(encode_message(PluginMessage::Cancel{0x21})), hex(cancel));
    auto decoded = decode_message(cancel);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(**decoded, PluginMessage(PluginMessage::Cancel{0x21}));

    // A batch of one item: Request 7, op 21, a struct of one pointer to a
    // list of one DownloadItem (tag: one element of four data words, the
    // fields of a file the plugin makes, all zero here, and three pointers),
    // its two texts and no name to give the file.
    const std::string batch = unhex(
        "00 00 00 00 12 00 00 00 | 00 00 00 00 01 00 01 00 | 01 00 00 00 00 00 00 00 | "
        "00 00 00 00 03 00 01 00 | 07 00 00 00 00 00 00 00 | 15 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 01 00 | 01 00 00 00 3f 00 00 00 | "
        "04 00 00 00 04 00 03 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 09 00 00 00 1a 00 00 00 | "
        "09 00 00 00 2a 00 00 00 | 00 00 00 00 00 00 00 00 | 2f 61 00 00 00 00 00 00 | "
        "2f 74 6d 70 00 00 00 00");
    PluginMessage request = PluginMessage::Request{7, Op::DownloadBatch{{{"/a", "/tmp"}}}};
    EXPECT_EQ(hex(encode_message(request)), hex(batch));
    // The same batch as written before items had a name to give the file
    // (two pointers), and before they had the fields of a file the plugin
    // makes (two pointers only), reads as the same request.
    const std::string before_name = unhex(
        "00 00 00 00 11 00 00 00 | 00 00 00 00 01 00 01 00 | 01 00 00 00 00 00 00 00 | "
        "00 00 00 00 03 00 01 00 | 07 00 00 00 00 00 00 00 | 15 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 01 00 | 01 00 00 00 37 00 00 00 | "
        "04 00 00 00 04 00 02 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 05 00 00 00 1a 00 00 00 | "
        "05 00 00 00 2a 00 00 00 | 2f 61 00 00 00 00 00 00 | 2f 74 6d 70 00 00 00 00");
    const std::string older = unhex(
        "00 00 00 00 0d 00 00 00 | 00 00 00 00 01 00 01 00 | 01 00 00 00 00 00 00 00 | "
        "00 00 00 00 03 00 01 00 | 07 00 00 00 00 00 00 00 | 15 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 01 00 | 01 00 00 00 17 00 00 00 | "
        "04 00 00 00 00 00 02 00 | 05 00 00 00 1a 00 00 00 | 05 00 00 00 2a 00 00 00 | "
        "2f 61 00 00 00 00 00 00 | 2f 74 6d 70 00 00 00 00");
    for (const std::string& bytes : {batch, before_name, older}) {
        decoded = decode_message(bytes);
        ASSERT_TRUE(decoded && *decoded) << (decoded ? "" : decoded.error().text());
        EXPECT_EQ(**decoded, request);
    }
}

// A Render request as hosts wrote it before renders came in batches (three
// data words: no first frame, no budget) reads as a render of the first
// frames; the new words follow the old ones.
TEST(Wire, GoldenRenderRequestOfAnOlderHost) {
    const std::string older = unhex(
        "00 00 00 00 0e 00 00 00 | 00 00 00 00 01 00 01 00 | 01 00 00 00 00 00 00 00 | "
        "00 00 00 00 03 00 01 00 | 07 00 00 00 00 00 00 00 | 08 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 03 00 02 00 | 11 00 00 00 00 00 00 00 | "
        "22 00 00 00 00 00 00 00 | 01 00 00 00 01 00 00 00 | 05 00 00 00 12 00 00 00 | "
        "05 00 00 00 12 00 00 00 | 69 00 00 00 00 00 00 00 | 6f 00 00 00 00 00 00 00");
    const PluginMessage first_frames = PluginMessage::Request{7, Op::Render{"i", 0x11, "o", 0x22, 1, true}};
    auto decoded = decode_message(older);
    ASSERT_TRUE(decoded && *decoded) << (decoded ? "" : decoded.error().text());
    EXPECT_EQ(**decoded, first_frames);
    const std::string now = unhex(
        "00 00 00 00 10 00 00 00 | 00 00 00 00 01 00 01 00 | 01 00 00 00 00 00 00 00 | "
        "00 00 00 00 03 00 01 00 | 07 00 00 00 00 00 00 00 | 08 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 00 00 00 00 05 00 02 00 | 11 00 00 00 00 00 00 00 | "
        "22 00 00 00 00 00 00 00 | 01 00 00 00 01 00 00 00 | 00 00 00 00 00 00 00 00 | "
        "00 00 00 00 00 00 00 00 | 05 00 00 00 12 00 00 00 | 05 00 00 00 12 00 00 00 | "
        "69 00 00 00 00 00 00 00 | 6f 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(encode_message(first_frames)), hex(now));
}

TEST(Wire, GoldenEntriesReply) {
    PluginMessage msg = PluginMessage::Response{
        3, Reply::Entries{{WireEntry{.name = "a", .mtime = 5, .size = 9, .mode = 0100644}}}};
    std::string golden = unhex(
        "00 00 00 00 0d 00 00 00"   // one segment of 13 words
        "00 00 00 00 01 00 01 00"   // root
        "02 00 00 00 00 00 00 00"   // which = 2 (Response)
        "00 00 00 00 03 00 01 00"   // -> Response: 3 data words, 1 pointer
        "03 00 00 00 00 00 00 00"   // request_id = 3
        "02 00 00 00 00 00 00 00"   // Reply kind 2 (Entries)
        "00 00 00 00 00 00 00 00"   // union value: 0
        "01 00 00 00 27 00 00 00"   // -> struct list of 4 words
        "04 00 00 00 03 00 01 00"   // list tag: 1 element, 3 data words, 1 pointer
        "04 00 00 00 a4 81 00 00"   // bit 2 has_mtime; mode 0100644 at byte 4
        "09 00 00 00 00 00 00 00"   // size = 9
        "05 00 00 00 00 00 00 00"   // mtime = 5
        "01 00 00 00 12 00 00 00"   // name -> text of 2 bytes
        "61 00 00 00 00 00 00 00"); // "a\0"
    EXPECT_EQ(hex(encode_message(msg)), hex(golden));
    auto decoded = decode_message(golden);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(**decoded, msg);
}

// Byte offsets inside a one-segment message whose root member is written
// right after the root: table 8, root pointer 8, root data 8, root pointer 8.
constexpr std::size_t kMember = 32;

TEST(Wire, LayoutDetails) {
    // A Caps reply with only can_stat_tree: the Caps word is 2^9.
    auto caps = encode_message(PluginMessage::Response{0, Reply::Caps{Capabilities{.can_stat_tree = true}}});
    EXPECT_EQ(word_at(caps, kMember + 8), 4u);            // Reply kind Caps
    EXPECT_EQ(word_at(caps, kMember + 32), 1ull << 9);    // the payload's only word
    // Each flag has its own bit, in declaration order.
    bool Capabilities::*const flags[] = {
        &Capabilities::can_write,       &Capabilities::can_trash,          &Capabilities::unix_perms,
        &Capabilities::can_mkdir,       &Capabilities::can_write_chunk,    &Capabilities::locked,
        &Capabilities::can_read_range,  &Capabilities::can_read_stream,    &Capabilities::can_local_transfer,
        &Capabilities::can_stat_tree,   &Capabilities::can_add_local};
    for (std::size_t i = 0; i < std::size(flags); ++i) {
        Capabilities one;
        one.*flags[i] = true;
        auto bytes = encode_message(PluginMessage::Response{0, Reply::Caps{one}});
        EXPECT_EQ(word_at(bytes, kMember + 32), 1ull << i) << i;
    }

    // StreamId 7: the Response word at offset 16 is 7, the payload pointer null.
    auto sid = encode_message(PluginMessage::Response{5, Reply::StreamId{7}});
    EXPECT_EQ(word_at(sid, kMember + 8), 7u);  // kind 7
    EXPECT_EQ(word_at(sid, kMember + 16), 7u);
    EXPECT_EQ(word_at(sid, kMember + 24), 0u);

    // The count of unreadable records of an Entries reply: the upper half
    // of the kind's word, so an older writer's reply reads as 0; other
    // replies leave it 0.
    auto unreadable = encode_message(PluginMessage::Response{5, Reply::Entries{{}, 3}});
    EXPECT_EQ(word_at(unreadable, kMember + 8), (3ull << 32) | 2u);
    EXPECT_EQ(word_at(sid, kMember + 8) >> 32, 0u);

    // Read stream ids of requests travel in the same word.
    auto next = encode_message(PluginMessage::Request{5, Op::ReadStreamNext{99}});
    EXPECT_EQ(word_at(next, kMember + 8), 15u);
    EXPECT_EQ(word_at(next, kMember + 16), 99u);
    EXPECT_EQ(word_at(next, kMember + 24), 0u);

    // A WireEntry without mtime: bit 2 clear, word 2 zero; with mtime 0: bit 2 set.
    auto without = encode_message(PluginMessage::Response{0, Reply::Entry{WireEntry{.name = "n", .mode = 0755}}});
    auto with_zero = encode_message(
        PluginMessage::Response{0, Reply::Entry{WireEntry{.name = "n", .mtime = 0, .mode = 0755}}});
    // Entry payload follows the Response: data at kMember + 32.
    EXPECT_EQ(word_at(without, kMember + 32) & 4u, 0u);
    EXPECT_EQ(word_at(without, kMember + 32) >> 32, 0755u);
    EXPECT_EQ(word_at(without, kMember + 48), 0u);
    EXPECT_EQ(word_at(with_zero, kMember + 32) & 4u, 4u);
    EXPECT_EQ(word_at(with_zero, kMember + 48), 0u);
    auto decoded = decode_message(with_zero);
    ASSERT_TRUE(decoded && *decoded);
    auto* entry = (*decoded)->get_if<PluginMessage::Response>()->reply.get_if<Reply::Entry>();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->entry.mtime, std::optional<std::uint64_t>(0));
}

// The pinned size and field words of every member and payload struct,
// read back from the bytes the writer produced.
struct Pointer {
    unsigned kind = 0;         // 0 struct, 1 list
    std::size_t target = 0;    // word index of the object in the segment
    unsigned data_words = 0;   // struct: data section size
    unsigned pointers = 0;     // struct: pointer count
    unsigned element_size = 0; // list: element size code
    bool null = false;
};

Pointer pointer_at(const std::string& framed, std::size_t word) {
    std::uint64_t w = word_at(framed, 8 + word * 8);
    Pointer p;
    if (w == 0) {
        p.null = true;
        return p;
    }
    p.kind = static_cast<unsigned>(w & 3);
    auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w)) >> 2;
    p.target = static_cast<std::size_t>(static_cast<std::int64_t>(word) + 1 + offset);
    p.data_words = static_cast<unsigned>((w >> 32) & 0xffff);
    p.pointers = static_cast<unsigned>(w >> 48);
    p.element_size = static_cast<unsigned>((w >> 32) & 7);
    return p;
}

TEST(Wire, MemberAndPayloadLayouts) {
    using PM = PluginMessage;
    struct Row {
        const char* name;
        PluginMessage message;
        // Payload at pointer 0 of the Request/Response: "null", "text", "data",
        // "list" (struct list) or "struct".
        std::string payload;
        unsigned data_words = 0, pointers = 0;
        std::vector<std::uint64_t> data;  // the payload's data words
        std::uint64_t union_value = 0;    // the member's word at byte 16
    };
    const Row rows[] = {
        {"List", PM::Request{1, Op::List{"/p"}}, "text"},
        {"Mkdir", PM::Request{1, Op::Mkdir{"/p"}}, "text"},
        {"Rename", PM::Request{1, Op::Rename{"/a", "/b"}}, "struct", 0, 2},
        {"Remove", PM::Request{1, Op::Remove{"/p", true}}, "struct", 1, 1, {1}},
        {"Trash", PM::Request{1, Op::Trash{"/p"}}, "text"},
        {"Read", PM::Request{1, Op::Read{"/p", 0x55}}, "struct", 1, 1, {0x55}},
        {"Write", PM::Request{1, Op::Write{"/p", "d"}}, "struct", 0, 2},
        {"QueryCaps", PM::Request{0, Op::QueryCaps{}}, "null"},
        // The first frame and the budget of a batch were appended as two
        // words, after the frame limit and the cut.
        {"Render", PM::Request{1, Op::Render{"i", 0x11, "o", 0x22}}, "struct", 5, 2, {0x11, 0x22, 0, 0, 0}},
        {"Render first frames", PM::Request{1, Op::Render{"i", 0x11, "o", 0x22, 1}}, "struct", 5, 2,
         {0x11, 0x22, 1, 0, 0}},
        {"Render from a cut input", PM::Request{1, Op::Render{"i", 0x11, "o", 0x22, 1, true}}, "struct", 5, 2,
         {0x11, 0x22, 1 | (1ull << 32), 0, 0}},
        {"Render a batch", PM::Request{1, Op::Render{"i", 0x11, "o", 0x22, 0, false, 0x33, 0x44}}, "struct", 5, 2,
         {0x11, 0x22, 0, 0x33, 0x44}},
        {"ReadRange", PM::Request{1, Op::ReadRange{"/p", 0x11, 0x22}}, "struct", 2, 1, {0x11, 0x22}},
        {"WriteChunk", PM::Request{1, Op::WriteChunk{"/p", 0x33, "d"}}, "struct", 1, 2, {0x33}},
        {"Pack level+names", PM::Request{1, Op::Pack{.volume_size = 0x44, .level = 5, .encrypt_names = true}},
         "struct", 2, 3, {5 | (1ull << 32), 0x44}},
        {"Pack progress", PM::Request{1, Op::Pack{.level = -1, .progress = true}}, "struct", 2, 3,
         {0xffffffffull | (1ull << 33), 0}},
        {"Unlock", PM::Request{1, Op::Unlock{"pw"}}, "text"},
        {"Stat", PM::Request{1, Op::Stat{"/p"}}, "text"},
        {"OpenReadStream", PM::Request{1, Op::OpenReadStream{"/p"}}, "text"},
        {"ReadStreamNext", PM::Request{1, Op::ReadStreamNext{9}}, "null", 0, 0, {}, 9},
        {"CloseReadStream", PM::Request{1, Op::CloseReadStream{10}}, "null", 0, 0, {}, 10},
        {"UploadLocal", PM::Request{1, Op::UploadLocal{"/l", "/r", 0x11, 0x22}}, "struct", 2, 2, {0x11, 0x22}},
        {"DownloadLocal", PM::Request{1, Op::DownloadLocal{"/r", "/l", 0x11, 0x22}}, "struct", 2, 2, {0x11, 0x22}},
        {"StatTree", PM::Request{1, Op::StatTree{"/p"}}, "text"},
        {"AddLocal", PM::Request{1, Op::AddLocal{{}, true}}, "struct", 1, 1, {1}},
        {"DownloadBatch", PM::Request{1, Op::DownloadBatch{}}, "struct", 0, 1},
        {"Ok", PM::Response{1, Reply::Ok{}}, "null"},
        {"Error", PM::Response{1, Reply::Error{PluginErrorKind::WrongPassword, "m"}}, "struct", 1, 1, {8}},
        {"Entries", PM::Response{1, Reply::Entries{{WireEntry{.name = "n"}}}}, "list"},
        {"Bytes", PM::Response{1, Reply::Bytes{"b"}}, "data"},
        {"Caps", PM::Response{1, Reply::Caps{Capabilities{.can_write = true, .can_add_local = true}}}, "struct", 1, 0,
         {1 | (1ull << 10)}},
        {"Caps batch", PM::Response{1, Reply::Caps{Capabilities{.can_download_batch = true}}}, "struct", 1, 0,
         {1ull << 11}},
        {"Caps batch made", PM::Response{1, Reply::Caps{Capabilities{.can_create_batch_files = true}}}, "struct", 1,
         0, {1ull << 12}},
        {"Rendered", PM::Response{1, Reply::Rendered{0x77}}, "null", 0, 0, {}, 0x77},
        {"Entry", PM::Response{1, Reply::Entry{WireEntry{.name = "n", .mtime = 3, .size = 2, .mode = 0644,
                                                         .is_dir = true, .is_symlink = true}}},
         "struct", 3, 1, {0x7 | (0644ull << 32), 2, 3}},
        {"StreamId", PM::Response{1, Reply::StreamId{7}}, "null", 0, 0, {}, 7},
        {"TreeStats", PM::Response{1, Reply::TreeStats{TreeStats{0x11, 0x22}}}, "struct", 2, 0, {0x11, 0x22}},
        {"RenderedPart", PM::Response{1, Reply::RenderedPart{0x78}}, "null", 0, 0, {}, 0x78},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string bytes = encode_message(r.message);
        ASSERT_EQ(bytes.substr(0, 4), std::string(4, '\0'));  // one segment
        auto root = pointer_at(bytes, 0);
        EXPECT_EQ(root.data_words, 1u);
        EXPECT_EQ(root.pointers, 1u);
        bool request = r.message.get_if<PM::Request>() != nullptr;
        EXPECT_EQ(word_at(bytes, 8 + 8 * root.target), request ? 1u : 2u);
        auto member = pointer_at(bytes, root.target + 1);
        EXPECT_EQ(member.data_words, 3u);
        EXPECT_EQ(member.pointers, 1u);
        std::size_t m = 8 + 8 * member.target;
        std::uint64_t kind = request ? static_cast<std::uint64_t>(r.message.get_if<PM::Request>()->op.kind())
                                     : static_cast<std::uint64_t>(r.message.get_if<PM::Response>()->reply.kind());
        EXPECT_EQ(word_at(bytes, m + 8), kind);  // kind u16 at byte 8, bytes 10..15 zero
        EXPECT_EQ(word_at(bytes, m + 16), r.union_value);
        auto payload = pointer_at(bytes, member.target + 3);
        if (r.payload == "null") {
            EXPECT_TRUE(payload.null);
        } else if (r.payload == "text" || r.payload == "data") {
            EXPECT_EQ(payload.kind, 1u);
            EXPECT_EQ(payload.element_size, 2u);  // bytes
        } else if (r.payload == "list") {
            EXPECT_EQ(payload.kind, 1u);
            EXPECT_EQ(payload.element_size, 7u);  // struct list
            auto tag = pointer_at(bytes, payload.target);
            EXPECT_EQ(tag.data_words, 3u);  // WireEntry: 3 data words, 1 pointer
            EXPECT_EQ(tag.pointers, 1u);
        } else {
            ASSERT_FALSE(payload.null);
            EXPECT_EQ(payload.kind, 0u);
            EXPECT_EQ(payload.data_words, r.data_words);
            EXPECT_EQ(payload.pointers, r.pointers);
            for (std::size_t i = 0; i < r.data.size(); ++i) {
                EXPECT_EQ(word_at(bytes, 8 + 8 * (payload.target + i)), r.data[i]) << "data word " << i;
            }
        }
    }

    // Hello and Progress, the other two members.
    auto hello = encode_message(PM::Hello{1, "x"});
    auto hello_member = pointer_at(hello, 2);
    EXPECT_EQ(word_at(hello, 16), 0u);
    EXPECT_EQ(hello_member.data_words, 1u);
    EXPECT_EQ(hello_member.pointers, 1u);
    auto progress = encode_message(PM::Progress{0x11, 0x22, "n"});
    auto progress_member = pointer_at(progress, 2);
    EXPECT_EQ(word_at(progress, 16), 3u);
    EXPECT_EQ(progress_member.data_words, 2u);
    EXPECT_EQ(progress_member.pointers, 1u);
    EXPECT_EQ(word_at(progress, 8 + 8 * progress_member.target), 0x11u);
    EXPECT_EQ(word_at(progress, 16 + 8 * progress_member.target), 0x22u);

    // Cancel and ItemDone, appended: the root keeps its one data word and
    // one pointer, so every older message keeps its bytes.
    auto cancel = encode_message(PM::Cancel{0x33});
    EXPECT_EQ(pointer_at(cancel, 0).data_words, 1u);
    EXPECT_EQ(pointer_at(cancel, 0).pointers, 1u);
    auto cancel_member = pointer_at(cancel, 2);
    EXPECT_EQ(word_at(cancel, 16), 4u);
    EXPECT_EQ(cancel_member.data_words, 1u);
    EXPECT_EQ(cancel_member.pointers, 0u);
    EXPECT_EQ(word_at(cancel, 8 + 8 * cancel_member.target), 0x33u);
    auto item = encode_message(PM::ItemDone{0x44, 0x55, true, PluginErrorKind::TooLarge, "m"});
    auto item_member = pointer_at(item, 2);
    EXPECT_EQ(word_at(item, 16), 5u);
    EXPECT_EQ(item_member.data_words, 3u);
    EXPECT_EQ(item_member.pointers, 1u);
    EXPECT_EQ(word_at(item, 8 + 8 * item_member.target), 0x44u);
    EXPECT_EQ(word_at(item, 16 + 8 * item_member.target), 0x55u);
    EXPECT_EQ(word_at(item, 24 + 8 * item_member.target), 1u | (6ull << 16));  // failed bit 0, kind at bit 16
}

TEST(Wire, EmptyEntriesReplyIsAnEmptyList) {
    auto decoded = decode_message(encode_message(PluginMessage::Response{1, Reply::Entries{}}));
    ASSERT_TRUE(decoded && *decoded) << (decoded ? "" : decoded.error().text());
    auto* entries = (*decoded)->get_if<PluginMessage::Response>()->reply.get_if<Reply::Entries>();
    ASSERT_NE(entries, nullptr);
    EXPECT_TRUE(entries->entries.empty());
}

TEST(Wire, LargeBytesReplyUsesSeveralSegments) {
    for (std::size_t size : {std::size_t{100uz * 1024}, std::size_t{1024uz * 1024}}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
        PluginMessage msg = PluginMessage::Response{1, Reply::Bytes{data}};
        auto bytes = encode_message(msg);
        std::uint32_t segments = static_cast<unsigned char>(bytes[0]) + 1u;
        EXPECT_GT(segments, 1u) << size;
        auto decoded = decode_message(bytes);
        ASSERT_TRUE(decoded && *decoded);
        EXPECT_EQ(**decoded, msg);
    }
}

TEST(Wire, WriteToClosedPeerFailsWithoutSignal) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    auto r = write_message(sv[0], PluginMessage::Hello{1, "x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProtocolError::Kind::Os);
    EXPECT_EQ(r.error().os_error, EPIPE);
    EXPECT_NE(r.error().text().find("(os error 32)"), std::string::npos) << r.error().text();
    ::close(sv[0]);
}

TEST(Wire, SocketTimeouts) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto zero = set_socket_timeouts(sv[0], std::chrono::milliseconds(0), std::chrono::milliseconds(10));
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().text(), "cannot set a 0 duration timeout");
    ASSERT_TRUE(set_socket_timeouts(sv[0], std::chrono::milliseconds(30), std::chrono::milliseconds(30)));
    auto r = read_message(sv[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timed_out()) << r.error().text();
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace zorvik::plugin_protocol
