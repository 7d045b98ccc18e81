// The executable report on real files made by clang, lld and yaml2obj at
// test time, on damaged input, and fitted to a small output segment.
#include "exe_report.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/renderer.hpp"

namespace zorvik::exevane {
namespace {

namespace fs = std::filesystem;

// The C++ and Rust names the fixtures define; the Rust ones by assembler
// labels, the way rustc writes them into the symbol table.
constexpr const char* kLibrarySource = R"(
extern "C" int puts(const char*);
namespace shapes { int area(int w, int h) { return w * h; } }
extern "C" int plain_c(int x) { return puts("x") + x; }
extern "C" int rust_legacy(int x) __asm__("_ZN5mylib4util6helper17h0123456789abcdefE");
int rust_legacy(int x) { return x + 1; }
extern "C" int rust_v0(int x) __asm__("_RNvNtCs1234_5mylib4util2v0");
int rust_v0(int x) { return x + 2; }
int counter = 3;
extern "C" int main() { return shapes::area(2, 3) + counter; }
)";

// Source of the DLL fixture. The two imported functions come from the two import libraries made in
// the fixture script, and `start` calls both so that the linked DLL needs them. `add` is exported
// under its mangled C++ name and `plain` under a C name, so the export list holds one name with a
// readable form and one without.
constexpr const char* kPeSource = R"(
extern "C" __declspec(dllimport) void ExitProcess(unsigned);
extern "C" __declspec(dllimport) int compress(int);
__declspec(dllexport) int add(int a, int b) { return a + b; }
extern "C" __declspec(dllexport) int plain(int a) { return a; }
extern "C" void start() { ExitProcess(compress(add(1, 2))); }
)";

// Each section holds eight hex digits, that is four bytes, which is the 4 the expected rows show
// in the size column. The symbol placed in N_UNDEF is the one expected as a `U` row, the one in
// .text as a `T` row.
constexpr const char* kXcoffYaml = R"(--- !XCOFF
FileHeader:
  MagicNumber: 0x1DF
Sections:
  - Name:            .text
    Address:         0x100
    Flags:           [ STYP_TEXT ]
    SectionData:     "4e800020"
  - Name:            .data
    Address:         0x200
    Flags:           [ STYP_DATA ]
    SectionData:     "00000001"
Symbols:
  - Name:            _ZN3foo3barEv
    Value:           0x100
    Section:         .text
    StorageClass:    C_EXT
    NumberOfAuxEntries: 0
  - Name:            ext
    Value:           0x0
    Section:         N_UNDEF
    StorageClass:    C_EXT
    NumberOfAuxEntries: 0
)";

// A file that cannot be opened yields an empty string rather than an error, because the iterator
// of a failed stream already equals the end iterator.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Builds the report in the test process with no length limit, so neither the fitting nor the child
// process of `render_exe_into` plays a part. The string starts empty because `build_exe_report`
// appends.
std::string report_of(std::string_view bytes) {
    std::string out;
    build_exe_report(bytes, out);
    return out;
}

// Checks the structure only: lead bytes, and the right number of continuation bytes after each.
// Overlong forms and surrogates pass, which is enough to catch a character cut in half.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // `n` is the number of continuation bytes the lead byte asks for. The value 4 marks a byte
        // that cannot start a character, such as a stray continuation byte 0x80.
        std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        // For n > 0 the last continuation byte, at i + n, must lie inside the text: the first byte
        // of "ł" alone gives 0 + 1 >= 1 and is refused. For n == 0 the added 1 keeps the test from
        // ever firing inside the loop.
        if (n == 4 || i + n >= s.size() + (n == 0)) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

// Fixtures are built once for the whole suite.
class ExeReport : public ::testing::Test {
protected:
    // Runs before the first test of the suite, without a fixture object, hence the static members.
    // The process id in the directory name keeps test runs going on at the same time out of each
    // other's files.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / fmt::format("exevane-test-{}", ::getpid());
        fs::create_directories(dir_);
        write_file(dir_ / "lib.c", kLibrarySource);
        write_file(dir_ / "pe.cpp", kPeSource);
        // The .def files name a DLL and its exports; llvm-dlltool turns them into import
        // libraries, so the PE fixture links without a Windows SDK.
        write_file(dir_ / "kernel32.def", "LIBRARY KERNEL32.dll\nEXPORTS\nExitProcess\n");
        write_file(dir_ / "zlib.def", "LIBRARY zlib1.dll\nEXPORTS\ncompress\n");
        write_file(dir_ / "macho.cpp", "namespace geo { int area(int w, int h) { return w * h; } }\nint plain = 1;\n");
        write_file(dir_ / "xcoff.yaml", kXcoffYaml);
        auto d = dir_.string();
        // The steps are joined by `&&`, so the first failure stops the script and gives a non-zero
        // status. `-s` drops the symbol table, which the "Symbols (0)" case needs, and
        // `--no-as-needed -lm` records libm as a dependency although the source uses nothing from
        // it. The 32-bit, COFF and Mach-O objects are only compiled, so they need no libraries of
        // those targets.
        std::string script = fmt::format(
            "cd '{0}' && "
            "clang-14 -x c++ -shared -fPIC -fuse-ld=lld -o libdemo.so lib.c && "
            "clang-14 -x c++ -shared -fPIC -fuse-ld=lld -s -o libstripped.so lib.c -Wl,--no-as-needed -lm && "
            "clang-14 -x c++ -fuse-ld=lld -o demo lib.c && "
            "clang-14 -x c++ -m32 -c -o demo32.o lib.c && "
            "llvm-dlltool-14 -m i386:x86-64 -d kernel32.def -l kernel32.lib && "
            "llvm-dlltool-14 -m i386:x86-64 -d zlib.def -l zlib.lib && "
            "clang-14 --target=x86_64-pc-windows-msvc -c -o pe.obj pe.cpp && "
            "lld-link-14 /dll /noentry /nodefaultlib /entry:start /out:pe.dll pe.obj zlib.lib kernel32.lib && "
            "clang-14 -target x86_64-apple-macos -Wno-stdlibcxx-not-found -c -o macho.o macho.cpp && "
            "yaml2obj-14 xcoff.yaml -o xcoff.o",
            d);
        ready_ = std::system(script.c_str()) == 0;
    }
    // Also removes what single tests add to the directory, such as long.c and long.o.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // A fatal failure here makes GoogleTest skip the test body, so no test reads fixtures that
    // were not built.
    void SetUp() override { ASSERT_TRUE(ready_) << "the fixtures could not be built with clang-14, lld and yaml2obj"; }

    static std::string report(const char* name) { return report_of(read_file(dir_ / name)); }

    static inline fs::path dir_;
    static inline bool ready_ = false;
};

// Lines every fixture's report must hold.
struct Expect {
    const char* file;
    // One entry may hold several lines joined by "\n"; that pins their order and that nothing
    // stands between them. Separate entries may be found in any order.
    std::vector<std::string> lines;
};

TEST_F(ExeReport, ReportsEveryFormat) {
    // The column where a name starts in a symbol row: 5 characters for the type letter and its
    // blanks, 18 for the address, 2 blanks. A readable form is printed on the next line under the
    // name. In the export list that column is 22.
    std::string s25(25, ' ');
    std::string s22(22, ' ');
    const Expect cases[] = {
        {"libdemo.so",
         {"== Executable info ==", "  Format:     ELF 64-bit, little-endian", "  Arch:       x86-64",
          "== Dependencies (1) ==", "  libc.so.6", "== Sections (~", "  .text ~", "== Exports (~", "  puts",
          "                      shapes::area(int, int)", s22 + "mylib::util::helper", s22 + "mylib::util::v0",
          "== Symbols (~", s25 + "shapes::area(int, int)", s25 + "mylib::util::helper", s25 + "mylib::util::v0"}},
        {"libstripped.so",
         {"  Format:     ELF 64-bit, little-endian", "== Dependencies (2) ==\n  libm.so.6\n  libc.so.6",
          "== Imports (~", "  puts", "== Symbols (0) ==", "  (none \xE2\x80\x94 binary may be stripped)", ""}},
        {"demo32.o",
         {"  Format:     ELF 32-bit, little-endian", "  Arch:       x86 (32-bit)", "  Entry:      0x0000000000000000",
          "== Dependencies (0) ==", "  (none)", "== Exports (0) ==", "== Imports (0) ==", "== Symbols (~"}},
        {"pe.dll",
         {"  Format:     PE 64-bit, little-endian", "  Arch:       x86-64",
          "== Dependencies (2) ==\n  KERNEL32.dll\n  zlib1.dll", "== Sections (~",
          "== Exports (2) ==", s22 + "int __cdecl add(int, int)", "== Imports (2) ==", "  [zlib1.dll]  compress",
          "  [KERNEL32.dll]  ExitProcess"}},
        {"pe.obj",
         {"  Format:     COFF 64-bit, little-endian", "  Arch:       x86-64", "  Entry:      0x0000000000000000",
          "== Dependencies (0) ==", "== Exports (0) ==", "== Imports (0) ==", "== Symbols (~",
          s25 + "int __cdecl add(int, int)"}},
        {"macho.o",
         {"  Format:     Mach-O 64-bit, little-endian", "  Arch:       x86-64", "  Entry:      0x0000000000000000",
          "== Dependencies (0) ==", "== Sections (~", "== Imports (0) ==", "== Symbols (~",
          s25 + "geo::area(int, int)"}},
        {"xcoff.o",
         {"  Format:     XCOFF 32-bit, big-endian", "  Arch:       PowerPC", "  Entry:      0x0000000000000000",
          "== Sections (2) ==", "  .text                      0x0000000000000100   4                code",
          "  .data                      0x0000000000000200   4                data", "== Symbols (2) ==",
          "  T  0x0000000000000100  _ZN3foo3barEv", s25 + "foo::bar()", "  U  0x0000000000000000  ext"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto text = report(c.file);
        // Being an ASSERT, this ends the whole test, so the formats after a failing one are not
        // checked.
        ASSERT_TRUE(text.ends_with("\n\n")) << text;
        // The added newline lets the report's first line match as a whole line too, since the
        // patterns below begin with "\n".
        auto framed = "\n" + text;
        // For example, "== Sections (~" is searched as "\n== Sections (", leaving the count open,
        // while "  (none)" must be a full line. The empty entry of libstripped.so becomes "\n\n",
        // a blank line.
        for (const auto& line : c.lines) {
            // A line ending in "~" only begins a line; the others are whole lines.
            auto wanted = line.ends_with('~') ? "\n" + line.substr(0, line.size() - 1) : "\n" + line + "\n";
            EXPECT_NE(framed.find(wanted), std::string::npos) << "missing: [" << line << "]\n" << text;
        }
    }
}

TEST_F(ExeReport, ElfFactsMatchTheFile) {
    auto text = report("demo");
    // The entry point and the section table agree with the linker's file.
    EXPECT_EQ(text.find("  Entry:      0x0000000000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  .text                      0x"), std::string::npos);
    // The blank after `.text` keeps longer names that begin the same way from matching. Were the
    // section missing, npos + 1 would wrap to 0 and pick the report's first line, which fails the
    // check on " code".
    auto text_line = text.substr(text.find("\n  .text ") + 1);
    text_line = text_line.substr(0, text_line.find('\n'));
    EXPECT_TRUE(text_line.ends_with(" code")) << text_line;
    EXPECT_NE(text.find("\n  .bss "), std::string::npos);
    // A plain C name gets no readable line; the defined function is a T.
    auto main_at = text.find("  main\n", text.find("== Symbols ("));
    // The code below takes positions relative to `main_at`, so it must be a real one. The search
    // starts at the symbols heading, and the two blanks before `main` rule out names that merely
    // end in it.
    ASSERT_NE(main_at, std::string::npos) << text;
    auto line_start = text.rfind('\n', main_at) + 1;
    EXPECT_EQ(text.substr(line_start, 5), "  T  ");
    // "  main\n" is 7 characters, so this looks at the start of the next line: 25 blanks there
    // would mean a readable form was printed.
    EXPECT_NE(text.substr(main_at + 7, 25), std::string(25, ' '));
    // Undefined dynamic symbols are the imports.
    auto imports = text.substr(text.find("== Imports ("));
    // The text searched runs on into the symbols, but a row there carries a letter and an address
    // before the name, so a bare "  puts" line can only be an import.
    EXPECT_NE(imports.find("\n  puts\n"), std::string::npos) << imports;
}

TEST_F(ExeReport, FileSizeIsGroupedAndSectionNamesAreNeverCut) {
    auto bytes = read_file(dir_ / "libdemo.so");
    // Makes sure that the resize below only pads the file and never cuts it.
    ASSERT_LT(bytes.size(), 1234567u);
    bytes.resize(1234567, '\0');  // bytes after the last section change nothing else
    EXPECT_NE(report_of(bytes).find("\n  File size:  1,234,567 bytes\n"), std::string::npos);
    // A section whose name is longer than its column pushes the row right.
    write_file(dir_ / "long.c", "__attribute__((section(\".a_section_name_longer_than_26\"))) int x = 1;\n");
    ASSERT_EQ(std::system(fmt::format("cd '{}' && clang-14 -c -o long.o long.c", dir_.string()).c_str()), 0);
    auto text = report("long.o");
    // The name has 30 characters against a column of 26, so only the single separating blank is
    // left before the address. The size 4 is that of the one `int`.
    EXPECT_NE(text.find("\n  .a_section_name_longer_than_26 0x0000000000000000   4                data\n"),
              std::string::npos)
        << text;
}

TEST_F(ExeReport, MachODependenciesComeFromTheLoadCommands) {
    // A Mach-O executable header with a plain and a weak library: what no
    // compiler here links without Apple's SDK.
    std::string bytes;
    // Writes the low byte first, as a little-endian file has it: 0xFEEDFACF becomes CF FA ED FE.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
    };
    auto dylib = [&](std::uint32_t cmd, std::string name) {
        // Pads the name with at least one NUL to a multiple of 8: 26 characters become 32, and 22
        // become 24.
        name.resize((name.size() + 1 + 7) / 8 * 8, '\0');
        u32(cmd);
        // The command's size counts its six 32-bit fields, 24 bytes, as well as the padded name. A
        // reader uses it to step to the next command.
        u32(static_cast<std::uint32_t>(24 + name.size()));
        u32(24);  // name offset
        u32(2);
        u32(0x10000);
        u32(0x10000);
        bytes += name;
    };
    std::string first = "/usr/lib/libSystem.B.dylib";
    std::string weak = "/usr/lib/libweak.dylib";
    // Repeats the arithmetic of `dylib`, because the header states the total size of the commands
    // before they are written. The two must change together.
    auto size_of = [](const std::string& n) { return 24 + (n.size() + 1 + 7) / 8 * 8; };
    u32(0xFEEDFACF);
    u32(0x01000007);
    u32(3);
    u32(2);  // MH_EXECUTE
    u32(2);
    // Here (24 + 32) + (24 + 24) = 104 bytes, for the two commands counted in the field before.
    u32(static_cast<std::uint32_t>(size_of(first) + size_of(weak)));
    u32(0);
    u32(0);
    dylib(0xC, first);
    dylib(0x18 | 0x80000000u, weak);
    auto text = report_of(bytes);
    // The weak library is listed like the plain one, in the order of the load commands.
    EXPECT_NE(text.find("\n== Dependencies (2) ==\n  /usr/lib/libSystem.B.dylib\n  /usr/lib/libweak.dylib\n\n"),
              std::string::npos)
        << text;
}

TEST_F(ExeReport, DamagedAndForeignInputGivesOneErrorLine) {
    auto library = read_file(dir_ / "libdemo.so");
    std::string flipped = library;
    // Section headers pointing past the end of the file.
    flipped[0x28] = '\xff';
    // Both bytes belong to the eight-byte section table offset at 0x28 of a 64-bit ELF header. In
    // little-endian order the one at 0x2e counts in units of 2^48, far beyond any size this file
    // has.
    flipped[0x2e] = '\xff';
    // The fat header is built with an explicit length of 8, since a plain literal would end at its
    // first NUL byte.
    const std::pair<const char*, std::string> inputs[] = {
        {"text", "hello world\n"},
        {"empty", ""},
        {"truncated header", library.substr(0, 40)},
        {"truncated file", library.substr(0, 3000)},
        {"bad section table", flipped},
        {"fat Mach-O", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x01", 8) + std::string(64, '\0')},
    };
    for (const auto& [label, bytes] : inputs) {
        SCOPED_TRACE(label);
        auto text = report_of(bytes);
        if (text.starts_with("Failed to parse executable: ")) {
            // The first newline is also the last character, so the message is exactly one line;
            // the next check makes sure that a reason follows the prefix.
            EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
            EXPECT_GT(text.size(), std::string_view("Failed to parse executable: \n").size());
        } else {
            // The reader took it; the report is still whole and well-formed.
            EXPECT_TRUE(text.starts_with("== Executable info ==\n")) << text;
            EXPECT_TRUE(text.ends_with("\n\n"));
        }
    }
    // The loop accepts either outcome for every input; these two must be errors.
    EXPECT_TRUE(report_of("hello world\n").starts_with("Failed to parse executable: "));
    EXPECT_TRUE(report_of("").starts_with("Failed to parse executable: "));
}

TEST(FitReport, CutsAtACharacterBoundaryWithANote) {
    // "ł" is two bytes, "—" three: every capacity lands on some boundary.
    std::string full;
    // Each line takes 24 bytes, so the text has 4800 and is longer than every capacity tried in
    // the loop.
    for (int i = 0; i < 200; ++i) full += "  łódź — ścieżka\n";
    for (std::uint64_t capacity : {120u, 121u, 122u, 123u, 124u, 125u, 500u, 1001u}) {
        SCOPED_TRACE(capacity);
        auto report = full;
        fit_report(report, capacity);
        EXPECT_LE(report.size(), capacity);
        EXPECT_TRUE(valid_utf8(report)) << report;
        ASSERT_TRUE(report.ends_with("\n"));
        // Starting at size() - 2 steps over the final newline, so the search finds the one that
        // ends the line before the note.
        auto last = report.substr(report.rfind('\n', report.size() - 2) + 1);
        EXPECT_EQ(last, cut_note(capacity));
        // The note groups thousands: 1001 must appear as " 1,001 bytes", with the remainder padded
        // to three digits, and 500 as " 500 bytes".
        EXPECT_NE(last.find(fmt::format(" {} bytes", capacity >= 1000
                                                         ? fmt::format("{},{:03}", capacity / 1000, capacity % 1000)
                                                         : std::to_string(capacity))),
                  std::string::npos)
            << last;
        // What stands before the note must be a prefix of the full report. Its last character is
        // left out of the comparison, because a line cut in the middle may be closed by a newline
        // that the full report does not have there.
        auto kept = report.substr(0, report.size() - last.size());
        EXPECT_TRUE(full.starts_with(kept.substr(0, kept.size() - 1)));
    }
    // A report that fits is left alone, also at exactly the capacity.
    auto report = full;
    fit_report(report, full.size());
    EXPECT_EQ(report, full);
    // Too little room for the note: only the cut, still on a boundary.
    report = full;
    fit_report(report, 5);
    // Two blanks and "ł" take 4 bytes; the fifth would be the first half of "ó", so the cut moves
    // back to 4.
    EXPECT_EQ(report, "  ł");
}

// The whole render exchange of the plugin loop with real segments: the
// report is written straight into the output segment, fills at most that,
// is valid text, and is the report the string form makes.
TEST_F(ExeReport, RenderExchangeFitsTheOutputSegment) {
    auto input = read_file(dir_ / "libdemo.so");
    auto name = [](const char* what) { return fmt::format("/exevane-test-{}-{}", ::getpid(), what); };
    auto make = [](const std::string& n, std::size_t size) {
        // Segment names are shared by the whole system, so O_EXCL makes a leftover of the same
        // name fail instead of being reused. A new segment is empty until `ftruncate` sizes it,
        // and it outlives the closed descriptor until `shm_unlink`.
        int fd = ::shm_open(n.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    };
    auto in = name("in");
    auto out = name("out");
    make(in, input.size());
    make(out, 4096);
    {
        auto segment = plugin_protocol::open_segment(in);
        ASSERT_TRUE(segment.has_value());
        std::copy(input.begin(), input.end(), segment->data());
    }
    plugin_protocol::Op::Render request{in, input.size(), out, 4096};
    auto reply = plugin_protocol::render_exchange(request, plugin_protocol::framed(render_exe_into));
    auto* rendered = reply.get_if<plugin_protocol::Reply::Rendered>();
    ASSERT_NE(rendered, nullptr);
    std::string text;
    {
        auto segment = plugin_protocol::open_segment(out);
        ASSERT_TRUE(segment.has_value());
        // Takes only as many bytes as the reply reports; the rest of the segment is not part of
        // the report.
        text.assign(segment->data(), rendered->bytes_written);
    }
    ::shm_unlink(in.c_str());
    ::shm_unlink(out.c_str());
    EXPECT_LE(text.size(), 4096u);
    // The cut may cost only a little: a result far below 4096 would mean that room in the segment
    // was wasted.
    EXPECT_GT(text.size(), 3900u);
    EXPECT_TRUE(text.starts_with("== Executable info ==\n"));
    EXPECT_TRUE(valid_utf8(text));
    EXPECT_EQ(text, render_exe(input, 4096).value());
    // Into a buffer with room to spare, and one that cuts it in a long line.
    auto whole = render_exe(input, 1u << 30).value();
    // In turn: room to spare, an exact fit, one byte too few so that the note is needed, a much
    // shorter cut, and a buffer too small for any note. Each must give the same text as the string
    // form.
    for (std::size_t size : {whole.size() + 100, whole.size(), whole.size() - 1, std::size_t{700}, std::size_t{3}}) {
        std::string buffer(size, '\0');
        auto n = render_exe_into(input, buffer).value();
        EXPECT_EQ(buffer.substr(0, n), render_exe(input, size).value()) << size;
    }
    EXPECT_TRUE(text.ends_with("\n" + cut_note(4096))) << text;
}

}  // namespace
}  // namespace zorvik::exevane
