// The reader's framing, limits and refusals, on real sockets where the
// stream's behaviour matters.
#include <sys/socket.h>
#include <unistd.h>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/base/bytes.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_protocol {
namespace {

struct SocketPair {
    int a = -1;  // the writing peer
    int b = -1;  // read_message's end
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
    ~SocketPair() {
        close_a();
        if (b >= 0) ::close(b);
    }
    void close_a() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    // Sends everything from a thread (large payloads exceed the socket buffer).
    std::thread send_async(std::string bytes, bool close_after) {
        return std::thread([this, bytes = std::move(bytes), close_after] {
            (void)socket_send_all(a, bytes);
            if (close_after) close_a();
        });
    }
};

// The standard framing of raw segments (each a multiple of 8 bytes).
std::string frame(const std::vector<std::string>& segments) {
    std::string out;
    base::put_le32(out, static_cast<std::uint32_t>(segments.size() - 1));
    for (const auto& s : segments) base::put_le32(out, static_cast<std::uint32_t>(s.size() / 8));
    if (segments.size() % 2 == 0) base::put_le32(out, 0);
    for (const auto& s : segments) out += s;
    return out;
}

// A segment table alone, announcing `count` segments of `words` words each.
std::string table_only(std::uint32_t count, std::uint32_t words) {
    std::string out;
    base::put_le32(out, count - 1);
    for (std::uint32_t i = 0; i < count; ++i) base::put_le32(out, words);
    if (count % 2 == 0) base::put_le32(out, 0);
    return out;
}

// The single segment of an encoded one-segment message.
std::string first_segment(const std::string& framed) {
    EXPECT_EQ(framed[0], 0);
    return framed.substr(8);
}

std::string flat(capnp::MessageBuilder& builder) {
    auto words = capnp::messageToFlatArray(builder);
    auto bytes = words.asBytes();
    return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

void set_u16(kj::ArrayPtr<kj::byte> data, std::size_t at, std::uint16_t v) { std::memcpy(data.begin() + at, &v, 2); }
void set_u32(kj::ArrayPtr<kj::byte> data, std::size_t at, std::uint32_t v) { std::memcpy(data.begin() + at, &v, 4); }
void set_u64(kj::ArrayPtr<kj::byte> data, std::size_t at, std::uint64_t v) { std::memcpy(data.begin() + at, &v, 8); }

// A Response with a hand-made reply payload, for layouts our writer never makes.
template <class Fill>
std::string raw_response(std::uint16_t reply_kind, Fill fill) {
    capnp::MallocMessageBuilder b;
    auto root = b.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 1);
    set_u16(root.getDataSection(), 0, 2);
    auto resp = root.getPointerSection()[0].initAsAnyStruct(3, 1);
    set_u64(resp.getDataSection(), 0, 1);
    set_u16(resp.getDataSection(), 8, reply_kind);
    fill(resp.getPointerSection()[0]);
    return flat(b);
}

template <class Fill>
std::string raw_request(std::uint16_t op_kind, Fill fill) {
    capnp::MallocMessageBuilder b;
    auto root = b.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 1);
    set_u16(root.getDataSection(), 0, 1);
    auto req = root.getPointerSection()[0].initAsAnyStruct(3, 1);
    set_u64(req.getDataSection(), 0, 1);
    set_u16(req.getDataSection(), 8, op_kind);
    fill(req.getPointerSection()[0]);
    return flat(b);
}

std::string hello_bytes() { return encode_message(PluginMessage::Hello{1, "fake"}); }

TEST(Framing, EmptyStreamIsEndOfStream) {
    SocketPair sp;
    sp.close_a();
    auto r = read_message(sp.b);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->has_value());
    auto d = decode_message("");
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
}

TEST(Framing, StreamEndingInsideAMessageFails) {
    std::string hello = hello_bytes();
    for (std::size_t cut : {std::size_t{3}, std::size_t{8}, std::size_t{20}, hello.size() - 1}) {
        SCOPED_TRACE(cut);
        SocketPair sp;
        ASSERT_TRUE(socket_send_all(sp.a, std::string_view(hello).substr(0, cut)));
        sp.close_a();
        auto r = read_message(sp.b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ProtocolError::Kind::UnexpectedEof);
    }
}

TEST(Framing, HeaderArrivingInPiecesIsJoined) {
    SocketPair sp;
    std::string hello = hello_bytes();
    std::thread t([&] {
        (void)socket_send_all(sp.a, std::string_view(hello).substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)socket_send_all(sp.a, std::string_view(hello).substr(3));
    });
    auto r = read_message(sp.b);
    t.join();
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().text());
    EXPECT_EQ(**r, PluginMessage(PluginMessage::Hello{1, "fake"}));
}

TEST(Framing, SegmentCountLimit) {
    // 511 segments: the message in the first, the rest empty.
    std::vector<std::string> segments(511);
    segments[0] = first_segment(hello_bytes());
    std::string at_limit = frame(segments);
    {
        SocketPair sp;
        auto t = sp.send_async(at_limit + hello_bytes(), true);
        auto r = read_message(sp.b);
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().text());
        EXPECT_EQ(**r, PluginMessage(PluginMessage::Hello{1, "fake"}));
        auto next = read_message(sp.b);  // the stream stays aligned
        ASSERT_TRUE(next && *next);
        t.join();
    }
    // 512 segments: refused from the first eight bytes, before any more is read.
    {
        SocketPair sp;
        ASSERT_TRUE(socket_send_all(sp.a, table_only(512, 0).substr(0, 8)));
        sp.close_a();
        auto r = read_message(sp.b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ProtocolError::Kind::Decode);
        EXPECT_EQ(r.error().text(), "invalid number of segments: 512");
    }
    // A count of 0 cannot be written: 0xffffffff + 1 wraps.
    std::string wrapped;
    base::put_le32(wrapped, 0xffffffffu);
    base::put_le32(wrapped, 0);
    auto d = decode_message(wrapped);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, ProtocolError::Kind::Decode);
}

TEST(Framing, TotalSizeLimit) {
    // Exactly 8,388,608 words: the message plus one segment of padding.
    std::string seg0 = first_segment(hello_bytes());
    std::uint64_t rest = kMaxMessageWords - seg0.size() / 8;
    std::vector<std::string> segments = {seg0, std::string(rest * 8, '\0')};
    {
        SocketPair sp;
        auto t = sp.send_async(frame(segments), true);
        auto r = read_message(sp.b);
        t.join();
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().text());
    }
    // One word more: refused after the table, before the body is read.
    {
        SocketPair sp;
        std::string table;
        base::put_le32(table, 1);
        base::put_le32(table, static_cast<std::uint32_t>(seg0.size() / 8));
        base::put_le32(table, static_cast<std::uint32_t>(rest + 1));
        base::put_le32(table, 0);
        ASSERT_TRUE(socket_send_all(sp.a, table));
        sp.close_a();  // a reader that went on to the body would see end of stream instead
        auto r = read_message(sp.b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ProtocolError::Kind::Decode) << r.error().text();
        EXPECT_NE(r.error().text().find("message too large"), std::string::npos);
    }
    // Huge lengths in many segments do not wrap the sum.
    auto d = decode_message(table_only(4, 0xffffffffu));
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().text().find("message too large"), std::string::npos);
}

TEST(Framing, InvalidUtf8IsRefusedWhole) {
    const std::string bad("\xff\xfe", 2);
    std::vector<PluginMessage> messages = {
        PluginMessage::Hello{1, bad},
        PluginMessage::Request{1, Op::Pack{.destination = "/ok", .entries = {{"/l", "fine"}, {"/l", bad}}}},
        PluginMessage::Request{1, Op::Rename{"/a", bad}},
        PluginMessage::Response{1, Reply::Entries{{WireEntry{.name = "ok"}, WireEntry{.name = bad}}}},
        PluginMessage::Response{1, Reply::Error{PluginErrorKind::Other, bad}},
        PluginMessage::Progress{1, 1, bad},
    };
    for (const auto& m : messages) {
        SocketPair sp;
        ASSERT_TRUE(write_message(sp.a, m));
        ASSERT_TRUE(write_message(sp.a, PluginMessage::Hello{1, "next"}));
        auto r = read_message(sp.b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "text field is not valid UTF-8");
        auto next = read_message(sp.b);  // the body was read whole
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(**next, PluginMessage(PluginMessage::Hello{1, "next"}));
    }
    // Bytes are data, not text: any byte is fine.
    auto d = decode_message(encode_message(PluginMessage::Response{1, Reply::Bytes{bad}}));
    EXPECT_TRUE(d && *d);
}

TEST(Framing, OutOfRangeUnionValues) {
    struct Bad {
        const char* name;
        std::string bytes;
        const char* text;
    };
    std::string hello = hello_bytes();
    std::string root_which = hello;
    root_which[16] = 6;  // root discriminant
    std::vector<Bad> cases = {
        {"root member 6", root_which, "unknown PluginMessage member 6"},
        {"Op kind 22", raw_request(22, [](capnp::AnyPointer::Builder) {}), "unknown Op kind 22"},
        {"Reply kind 10", raw_response(10, [](capnp::AnyPointer::Builder) {}), "unknown Reply kind 10"},
        {"PluginErrorKind 10", raw_response(1, [](capnp::AnyPointer::Builder p) {
             auto e = p.initAsAnyStruct(1, 1);
             set_u16(e.getDataSection(), 0, 10);
         }),
         "unknown PluginErrorKind 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_message(c.bytes);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().kind, ProtocolError::Kind::Decode);
        EXPECT_EQ(d.error().text(), c.text);
    }
    // The highest valid values decode.
    auto ok = decode_message(raw_response(1, [](capnp::AnyPointer::Builder p) {
        auto e = p.initAsAnyStruct(1, 1);
        set_u16(e.getDataSection(), 0, 9);
    }));
    ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().text());
    auto* err = (*ok)->get_if<PluginMessage::Response>()->reply.get_if<Reply::Error>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind, PluginErrorKind::PermissionDenied);
}

TEST(Framing, PointerOutOfBoundsIsADecodingError) {
    std::string hello = hello_bytes();
    hello[8 + 16 + 2] = 0x40;  // root member pointer offset far past the segment
    auto d = decode_message(hello);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, ProtocolError::Kind::Decode);
    EXPECT_FALSE(d.error().text().empty());
}

TEST(Framing, TrailingBytesAfterADecodedMessage) {
    auto d = decode_message(hello_bytes() + std::string(8, '\0'));
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().text().find("trailing"), std::string::npos);
}

TEST(Framing, ShortStructsReadAsZero) {
    // A WireEntry of one data word: size and mtime 0, mode as written.
    auto entry = decode_message(raw_response(6, [](capnp::AnyPointer::Builder p) {
        auto e = p.initAsAnyStruct(1, 1);
        e.getDataSection()[0] = 0x05;  // is_dir, has_mtime
        set_u32(e.getDataSection(), 4, 040700);
        e.getPointerSection()[0].setAs<capnp::Text>("short");
    }));
    ASSERT_TRUE(entry && *entry) << (entry ? "" : entry.error().text());
    auto* e = (*entry)->get_if<PluginMessage::Response>()->reply.get_if<Reply::Entry>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->entry, (WireEntry{.name = "short", .mtime = 0, .size = 0, .mode = 040700, .is_dir = true}));

    // Caps with no data section: every flag false.
    auto caps = decode_message(raw_response(4, [](capnp::AnyPointer::Builder p) { p.initAsAnyStruct(0, 0); }));
    ASSERT_TRUE(caps && *caps);
    EXPECT_EQ((*caps)->get_if<PluginMessage::Response>()->reply, Reply(Reply::Caps{}));

    // A Pack payload of one data word has no volume size.
    auto pack = decode_message(raw_request(11, [](capnp::AnyPointer::Builder p) {
        auto s = p.initAsAnyStruct(1, 3);
        set_u32(s.getDataSection(), 0, 3);
        s.getDataSection()[4] = 0x02;  // progress
        s.getPointerSection()[0].setAs<capnp::Text>("/d.zip");
    }));
    ASSERT_TRUE(pack && *pack) << (pack ? "" : pack.error().text());
    EXPECT_EQ((*pack)->get_if<PluginMessage::Request>()->op,
              Op(Op::Pack{.destination = "/d.zip", .volume_size = 0, .level = 3, .progress = true}));

    // A null payload pointer reads as empty text.
    auto list = decode_message(raw_request(0, [](capnp::AnyPointer::Builder) {}));
    ASSERT_TRUE(list && *list);
    EXPECT_EQ((*list)->get_if<PluginMessage::Request>()->op, Op(Op::List{""}));
}

TEST(Framing, EntriesAreCutAt500000) {
    Reply::Entries many;
    many.entries.resize(600'000, WireEntry{.name = "f", .size = 1});
    many.entries[499'999].name = "last kept";
    many.entries[500'000].name = "first dropped";
    auto d = decode_message(encode_message(PluginMessage::Response{1, std::move(many)}));
    ASSERT_TRUE(d && *d) << (d ? "" : d.error().text());
    auto* e = (*d)->get_if<PluginMessage::Response>()->reply.get_if<Reply::Entries>();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->entries.size(), kMaxEntries);
    EXPECT_EQ(e->entries.back().name, "last kept");
}

TEST(Framing, ListsCannotClaimMoreElementsThanTheMessageHolds) {
    // Zero-sized elements cost no bytes: a message of a few words could make
    // the reader build millions of records. Such a list is refused.
    auto pack_entries = raw_request(20, [](capnp::AnyPointer::Builder p) {
        auto s = p.initAsAnyStruct(1, 1);
        s.getPointerSection()[0].initAsListOfAnyStruct(0, 0, 4'000'000);
    });
    auto wire_entries = raw_response(2, [](capnp::AnyPointer::Builder p) {
        p.initAsListOfAnyStruct(0, 0, 4'000'000);
    });
    for (const auto& bytes : {pack_entries, wire_entries}) {
        auto d = decode_message(bytes);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().kind, ProtocolError::Kind::Decode);
        EXPECT_TRUE(d.error().text().starts_with("list of 4000000 elements in a message of ")) << d.error().text();
    }
    // Beyond the traversal limit the message runtime refuses it first.
    auto huge = raw_request(20, [](capnp::AnyPointer::Builder p) {
        auto s = p.initAsAnyStruct(1, 1);
        s.getPointerSection()[0].initAsListOfAnyStruct(0, 0, 9'000'000);
    });
    EXPECT_FALSE(decode_message(huge).has_value());
}

// write_message sends exactly the bytes of encode_message (the framing is
// the peer's contract), also for a message of many segments far larger than
// the socket buffer, which goes out in many partial sends.
TEST(Framing, WrittenBytesAreTheEncodedMessage) {
    const std::vector<PluginMessage> messages = {
        PluginMessage::Hello{1, "fake"},
        PluginMessage::Request{7, Op::DownloadLocal{"/d/f.txt", "/tmp/out/f.txt", 0, UINT64_MAX}},
        PluginMessage::Request{8, Op::Write{"/big", std::string(6u << 20, 'z')}},
    };
    for (const auto& message : messages) {
        SocketPair sp;
        const std::string expected = encode_message(message);
        ASSERT_FALSE(expected.empty());
        std::string got;
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(sp.b, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        });
        auto w = write_message(sp.a, message);
        sp.close_a();
        reader.join();
        ASSERT_TRUE(w.has_value()) << w.error().text();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// The buffered reader gives what read_message gives, message by message,
// whether messages arrive many in one read, larger than its read-ahead, or
// cut short at the end.
TEST(Framing, BufferedReaderReadsWhatReadMessageReads) {
    const std::vector<PluginMessage> messages = {
        PluginMessage::Hello{1, "fake"},
        PluginMessage::Request{2, Op::List{"/"}},
        PluginMessage::Progress{2, 5, "a/b.txt"},
        PluginMessage::Request{3, Op::Write{"/big", std::string(300'000, 'q')}},
        PluginMessage::Response{3, Reply::Ok{}},
        PluginMessage::Request{4, Op::Stat{"/x"}},
    };
    std::string stream;
    for (const auto& m : messages) stream += encode_message(m);
    const std::string last = encode_message(PluginMessage::Request{5, Op::Stat{"/y"}});
    struct Case {
        const char* name;
        std::size_t cut_of_last;                 // bytes of one more message sent before the end; 0: none
        std::optional<ProtocolError::Kind> end;  // the error after the messages; none: a clean end
    };
    for (const Case& c :
         {Case{"clean end", 0, std::nullopt}, Case{"cut in the table", 5, ProtocolError::Kind::UnexpectedEof},
          Case{"cut in the body", last.size() - 1, ProtocolError::Kind::UnexpectedEof}}) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        std::thread t = sp.send_async(stream + last.substr(0, c.cut_of_last), true);
        MessageReader reader(sp.b);
        for (const auto& m : messages) {
            auto r = reader.next();
            ASSERT_TRUE(r && *r) << (r ? "end of stream" : r.error().text());
            EXPECT_TRUE(**r == m);
        }
        auto end = reader.next();
        t.join();
        if (c.end) {
            ASSERT_FALSE(end.has_value());
            EXPECT_EQ(end.error().kind, *c.end);
        } else {
            ASSERT_TRUE(end.has_value()) << end.error().text();
            EXPECT_FALSE(end->has_value());
        }
    }
}

// A message in pieces, the table split in two, is joined as read_message joins it.
TEST(Framing, BufferedReaderJoinsPieces) {
    SocketPair sp;
    const std::string hello = hello_bytes();
    std::thread t([&] {
        (void)socket_send_all(sp.a, std::string_view(hello).substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)socket_send_all(sp.a, std::string_view(hello).substr(3, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)socket_send_all(sp.a, std::string_view(hello).substr(13));
    });
    MessageReader reader(sp.b);
    auto r = reader.next();
    t.join();
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().text());
    EXPECT_EQ(**r, PluginMessage(PluginMessage::Hello{1, "fake"}));
}

}  // namespace
}  // namespace zorvik::plugin_protocol
