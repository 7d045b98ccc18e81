// The exevane program itself, driven over its socket as the viewer's render
// host drives it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exe_report.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"
#include "zorvik/test_support/picture_test.hpp"
#include "zorvik/test_support/plugin_session.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::exevane {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;

// The result is used in two ways, to start the process and as a file to open and read. The
// bare-name fallback therefore also has to open from the working directory, or the check that the
// file is not empty stops the test.
std::string program() {
    const char* dir = std::getenv("ZORVIK_APP_DIR");
    return dir ? (fs::path(dir) / "plugins" / "exevane").string() : std::string("exevane");
}

// A segment the test owns, as the render host owns its segments.
class Segment {
public:
    // The process id keeps test runs side by side apart, and `what` keeps the segments of one run
    // apart. O_EXCL makes a leftover segment of the same name a failure instead of quietly reusing
    // its bytes.
    Segment(const char* what, std::string_view bytes, std::size_t size) {
        name_ = fmt::format("/exevane-program-test-{}-{}", ::getpid(), what);
        int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        EXPECT_GE(fd, 0);
        // A new shared memory object has length zero. This gives it its full size with zero bytes,
        // and the write below then covers only the front.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        if (!bytes.empty()) {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
    }
    // Unlinking removes the name only. A mapping that is still open stays valid until it is
    // unmapped.
    ~Segment() { ::shm_unlink(name_.c_str()); }
    const std::string& name() const { return name_; }
    // Opens the segment again by name, as another process would, and cuts `n` to the segment's
    // size. A failed open gives an empty string, so the text checks of the caller fail instead of
    // reading through nothing.
    std::string read(std::size_t n) const {
        auto segment = pp::open_segment(name_);
        return segment ? std::string(segment->data(), std::min(n, segment->size())) : std::string();
    }

private:
    std::string name_;
};

TEST(ExevaneProgram, RendersReportsAndRefusesOtherRequests) {
    auto session = test_support::PluginSession::start({.program = program()});
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->hello().plugin_id, "exeinfo");
    EXPECT_EQ(session->hello().protocol_version, 1u);

    // The program's own binary serves as the input, so the test needs no sample file to have a
    // real ELF file with symbols.
    std::ifstream in(program(), std::ios::binary);
    std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(self.empty());
    Segment input("in", self, self.size());
    Segment output("out", {}, pp::kDefaultRenderCapacity);

    // The program's own file: a whole report.
    auto reply = session->call(pp::Op::Render{input.name(), self.size(), output.name(), pp::kDefaultRenderCapacity});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto* rendered = reply->get_if<pp::Reply::Rendered>();
    ASSERT_NE(rendered, nullptr) << test_support::reply_error_text(*reply);
    auto text = output.read(rendered->bytes_written);
    EXPECT_TRUE(text.starts_with("== Executable info ==\n  Format:     ELF 64-bit, little-endian\n")) << text;
    EXPECT_TRUE(text.ends_with("\n\n"));
    EXPECT_NE(text.find("\n== Symbols ("), std::string::npos);

    // Not an executable: still rendered, as the one error line.
    Segment note("note", "just some text", 64);
    // The length is that of the text, 14 bytes, not the segment's 64, so the zero bytes behind it
    // are not part of the input.
    reply = session->call(pp::Op::Render{note.name(), 14, output.name(), pp::kDefaultRenderCapacity});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    rendered = reply->get_if<pp::Reply::Rendered>();
    ASSERT_NE(rendered, nullptr);
    // The output segment is the one the longer report went into, and its old bytes may still stand
    // behind the new ones. Only the first `bytes_written` bytes belong to this reply.
    text = output.read(rendered->bytes_written);
    EXPECT_TRUE(text.starts_with("Failed to parse executable: ")) << text;
    // The first line break is also the last character, so the output is exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);

    // A segment that does not exist, and a request that is no render.
    reply = session->call(pp::Op::Render{"/exevane-no-such-segment", 10, output.name(), 10});
    // A refused request still arrives as a reply, so the call itself has a value and the error
    // sits inside it. The session goes on and takes the next request.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test_support::reply_error_kind(*reply), pp::PluginErrorKind::Other);
    EXPECT_TRUE(test_support::reply_error_text(*reply).starts_with("open input segment: shared memory: "));
    reply = session->call(pp::Op::List{"/"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test_support::reply_error_kind(*reply), pp::PluginErrorKind::Unsupported);
    EXPECT_EQ(test_support::reply_error_text(*reply), "this is a viewer plugin and only handles render");

    // The two refusals above must not have ended the program or changed its exit status.
    auto status = session->finish();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_TRUE(status->success());
}

// An ELF object made by yaml2obj with undefined symbols of these names;
// `symtab` describes the symbol table's section header when given.
std::string object_with_symbols(const std::vector<std::string>& names, const std::string& symtab = "") {
    // The object is read into the returned string before `dir` goes out of scope, so callers hold
    // bytes and no path.
    test_support::TempFolder dir;
    std::string yaml =
        "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: EM_X86_64\n";
    // `symtab` is pasted in as it is, so it has to bring its own four-space indent and its line
    // end, as "    ShSize: 0x17FFFFFFE8\n" does.
    if (!symtab.empty()) yaml += "Sections:\n  - Name: .symtab\n    Type: SHT_SYMTAB\n" + symtab;
    yaml += "Symbols:\n";
    // Names go between double quotes without escaping. A quote or a backslash in a name would
    // change the YAML.
    for (const auto& name : names) yaml += fmt::format("  - Name: \"{}\"\n    Binding: STB_GLOBAL\n", name);
    auto command = fmt::format("yaml2obj-14 '{}' -o '{}'", dir.write("o.yaml", yaml), dir.sub("o.o"));
    // A function that returns a value cannot use ASSERT, so a missing tool is only recorded here.
    // The caller then goes on with whatever could be read, possibly an empty string.
    EXPECT_EQ(std::system(command.c_str()), 0) << "yaml2obj-14 could not make the object file";
    std::ifstream in(dir.sub("o.o"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One render of `bytes` by the program.
test_support::ProgramRender render_by_program(const std::string& bytes) {
    return test_support::render_by_program("exevane", bytes);
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A C++ name whose readable form doubles with each substitution: about 200
// bytes that stand for some 2^40 bytes of text.
std::string exponential_name(int levels) {
    // Writes a substitution reference with its number in base 36: 0 gives "S0_", 35 gives "SZ_"
    // and 36 gives "S10_". The very first substitution is written "S_", which this never returns.
    auto seq = [](int k) {
        static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string id;
        do {
            id.insert(id.begin(), kDigits[k % 36]);
            k /= 36;
        } while (k > 0);
        return "S" + id + "_";
    };
    // The start names A<int, int>: "S_" now stands for A and "S0_" for A<int, int>. Level 0
    // appends "S_IS0_S0_E", an A of two of those, which becomes "S1_" for level 1 to use twice.
    // Each level adds a few characters but doubles the readable text.
    std::string name = "_Z1f1AIiiE";
    for (int k = 0; k < levels; ++k) name += "S_I" + seq(k) + seq(k) + "E";
    return name;
}

TEST(ExevaneProgram, HostileNamesNeverCrashTheRenderer) {
    // Nested deeper than the demanglers' recursion survives on a usual
    // stack, in both manglings; the last two reach the demangler.
    const std::string itanium_pointers = "_Z1f" + repeat("P", 100'000) + "i";
    const std::string microsoft_pointers = "?x@@3" + repeat("PEA", 70'000) + "HEA";
    // Each "1aI" opens a template argument list that one "E" closes, so both repeat counts have to
    // stay equal for the name to be well formed. The same holds for "PF" and "vE" in the next
    // name.
    const std::string itanium_templates = "_Z1fI" + repeat("1aI", 21'000) + "i" + repeat("E", 21'000) + "Ev";
    const std::string itanium_functions = "_Z1f" + repeat("PF", 16'000) + "i" + repeat("vE", 16'000);
    auto answer = render_by_program(object_with_symbols(
        {itanium_pointers, microsoft_pointers, itanium_templates, itanium_functions, "_ZN3foo3barEv"}));
    ASSERT_TRUE(answer.rendered) << answer.output;
    EXPECT_LT(answer.took, std::chrono::seconds(20));
    EXPECT_NE(answer.output.find("\n== Symbols (5) ==\n"), std::string::npos) << answer.output.substr(0, 2000);
    for (const auto& name : {itanium_pointers, microsoft_pointers, itanium_templates, itanium_functions}) {
        // The raw name has to stand in full up to the line end, so a name that is not made
        // readable is not shortened either. The text before the name is 25 characters wide, the
        // same as the indent of the readable form checked below.
        EXPECT_NE(answer.output.find("  U  0x0000000000000000  " + name + "\n"), std::string::npos);
    }
    // Names within the bounds are still made readable.
    EXPECT_NE(answer.output.find("\n" + std::string(25, ' ') + "foo::bar()\n"), std::string::npos);
    // This note ends a report that was made without readable names. Without it, the four long
    // names have not cost the fifth its readable form.
    EXPECT_FALSE(answer.output.ends_with(kNoReadableNames));

    // A short name standing for an exponentially long text: the report is
    // made again without readable names, within the bound.
    answer = render_by_program(object_with_symbols({exponential_name(40), "_ZN3foo3barEv"}));
    ASSERT_TRUE(answer.rendered) << answer.output;
    EXPECT_LT(answer.took, std::chrono::seconds(20));
    EXPECT_NE(answer.output.find("  U  0x0000000000000000  " + exponential_name(40) + "\n"), std::string::npos);
    // The fallback covers the whole report and not just the costly name, so the harmless second
    // name loses its readable form too.
    EXPECT_EQ(answer.output.find("foo::bar()"), std::string::npos);
    EXPECT_TRUE(answer.output.ends_with("\n\n" + std::string(kNoReadableNames))) << answer.output;
}

TEST(ExevaneProgram, SymbolTablesAreWalkedOnlyInsideTheFile) {
    // A 440-byte object whose symbol table claims 2^32 - 1 entries.
    auto object = object_with_symbols({"main", "_ZN3foo3barEv"}, "    ShSize: 0x17FFFFFFE8\n");
    // An ELF64 symbol takes 24 bytes, and 0x17FFFFFFE8 is 24 times 2^32 - 1. A file below 1000
    // bytes has room for 41 at most. The report speaks of 4,294,967,294 entries, one fewer,
    // because the empty entry at index 0 is not counted.
    ASSERT_LT(object.size(), 1000u);
    auto answer = render_by_program(object);
    ASSERT_TRUE(answer.rendered) << answer.output;
    EXPECT_LT(answer.took, std::chrono::seconds(20));
    EXPECT_TRUE(
        answer.output.ends_with("\n== Symbols (0) ==\n"
                                "  (the table claims 4,294,967,294 entries, more than the file holds)\n\n"))
        << answer.output;
}

// The cap is 250,000 names. With s0 to s250004 in the table, s249999 is the last one listed and
// five remain, while the heading still gives the full count.
TEST(ExevaneProgram, LongSymbolTablesAreListedUpToACap) {
    std::vector<std::string> names;
    for (int i = 0; i < 250'005; ++i) names.push_back(fmt::format("s{}", i));
    auto answer = render_by_program(object_with_symbols(names));
    ASSERT_TRUE(answer.rendered) << answer.output;
    EXPECT_NE(answer.output.find("\n== Symbols (250005) ==\n"), std::string::npos);
    EXPECT_NE(answer.output.find("  U  0x0000000000000000  s249999\n  (5 more not listed)\n\n"), std::string::npos);
    EXPECT_EQ(answer.output.find("s250000\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::exevane
