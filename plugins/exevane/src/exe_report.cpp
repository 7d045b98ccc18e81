/*
 * Turns the bytes of an ELF, PE, COFF, Mach-O or XCOFF file into a text report: header facts,
 * dependencies, sections, exports, imports and symbols. build_exe_report has LLVM parse the bytes
 * and passes the one object to a put_ function per block, which picks a reader for the format,
 * gathers entries and then writes them. Most gathered names are views into the input, so those
 * bytes must stay alive and unchanged until the report is done. Blocks stop once the text is
 * longer than the limit, and fit_text then cuts it to the capacity and adds a note. render_exe
 * returns the report as a string, while render_exe_into fills a caller's buffer through
 * render_in_child and tries again without readable names when the first try fails.
 */
#include "exe_report.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/BinaryFormat/MachO.h>
#include <llvm/BinaryFormat/XCOFF.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/MachO.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Object/XCOFFObjectFile.h>
#include <llvm/Support/Endian.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include "demangle.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

namespace zorvik::exevane {
namespace {

using llvm::object::COFFObjectFile;
using llvm::object::ELFObjectFileBase;
using llvm::object::MachOObjectFile;
using llvm::object::ObjectFile;
using llvm::object::SectionRef;
using llvm::object::SymbolRef;
using llvm::object::XCOFFObjectFile;

// The coarse class shown in the last column of the section table. The xcoff_symbols function also
// derives its symbol letters from it, so moving a section to another kind there changes two
// blocks.
enum class Kind { Code, Data, RoData, Strings, Bss, Common, Tls, Debug, DebugStr, Linker, Note, Other };

// The switch has no default label, so a compiler can warn when a new Kind lacks a case; the return
// after it serves values outside the enum.
std::string_view kind_label(Kind kind) {
    switch (kind) {
        case Kind::Code:
            return "code";
        case Kind::Data:
            return "data";
        case Kind::RoData:
            return "ro-data";
        case Kind::Strings:
            return "strings";
        case Kind::Bss:
            return "bss";
        case Kind::Common:
            return "common";
        case Kind::Tls:
            return "tls";
        case Kind::Debug:
            return "debug";
        case Kind::DebugStr:
            return "debug-str";
        case Kind::Linker:
            return "linker";
        case Kind::Note:
            return "note";
        case Kind::Other:
            return "other";
    }
    return "other";
}

// Checks names taken from the file before they go into the report. The check is strict: overlong
// forms, surrogates, values above 0x10FFFF and sequences cut off at the end are refused. An empty
// string is valid.
bool valid_utf8(std::string_view s) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Here n is the number of continuation bytes still to come and cp gathers the payload
        // bits. For E2 80 94, n is 2 and cp goes from 2 to 0x80 to 0x2014.
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte where a character should start, or a byte from 0xF8 up, begins
            // no valid sequence.
            return false;
        }
        // The lead byte and its n followers must all lie before the end: E2 80 at the end leaves 2
        // bytes with n at 2, so it is refused before p[2] is read.
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point that needs n continuation bytes, indexed by n. C0 80 decodes to
        // 0, below 0x80, and is refused as overlong. Index 0 is not reached, because ASCII was
        // handled above.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

// Counts code points by skipping continuation bytes, so that columns line up for names outside
// ASCII. The mask gives the same result whether char is signed or not.
std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Puts a comma wherever the digits still to come are a multiple of three. 1234567 gets one before
// the 2 (six left) and one before the 5 (three left), giving 1,234,567; the test on i keeps 123456
// from starting with a comma.
std::string grouped(std::uint64_t n) {
    auto digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Writes exactly 18 characters, with leading zeros. The table layout and the indents of 22 and 25
// passed to put_readable count on this width.
void put_address(ReportText& out, std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char text[18] = {'0', 'x'};
    // Fills the digits from the right, lowest four bits first. The array has no terminating zero,
    // so the append below has to pass its size.
    for (int i = 17; i >= 2; --i) {
        text[i] = kHex[value & 0xF];
        value >>= 4;
    }
    out.append(text, sizeof text);
}

// The width is in characters, not bytes. Longer text is written whole and pushes the columns after
// it to the right.
void put_padded(ReportText& out, std::string_view text, std::size_t width) {
    out += text;
    auto n = char_count(text);
    if (n < width) out.append(width - n, ' ');
}

// What a block may write: up to `limit` bytes of report, and the readable
// forms of names only when `readable` is set.
struct Room {
    // A soft limit: blocks test it before an entry, so the text may run past it by what one entry
    // or closing line adds. They stop when the size is above the limit, not equal to it, and that
    // excess is how fit_text learns that something was left out.
    std::size_t limit;
    bool readable;
};

// The second line of a demangled name, indented to stand under the name.
void put_readable(ReportText& out, const Room& room, std::string_view name, std::size_t indent) {
    if (!room.readable) return;
    // No second line appears when demangle gives nothing, which includes the case where the
    // readable form equals the name.
    if (auto readable = demangle(name)) {
        out.append(indent, ' ');
        out += *readable;
        out += '\n';
    }
}

// Turns a failed read into an empty optional, for places where one bad name or section should not
// end the block. The error has to be consumed: an llvm::Error dropped unhandled aborts the program
// in builds that check for it.
template <class T>
std::optional<T> value_or_none(llvm::Expected<T> v) {
    if (!v) {
        llvm::consumeError(v.takeError());
        return std::nullopt;
    }
    return std::move(*v);
}

// The view shares the bytes of the StringRef and lives no longer than they do.
std::string_view text_of(llvm::StringRef s) { return {s.data(), s.size()}; }

// ---- Header facts -------------------------------------------------------

bool is_pe(const COFFObjectFile& coff) { return coff.getPE32Header() || coff.getPE32PlusHeader(); }

// ELF, COFF and Mach-O are ruled out in turn, so the last return holds only because
// build_exe_report lets no other format but XCOFF through.
std::string_view format_label(const ObjectFile& obj) {
    if (obj.isELF()) return "ELF";
    if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj)) {
        // A COFF file with neither PE optional header is an object file, not an image. The same
        // test decides later whether the image base is added and whether imports and exports are
        // read.
        return is_pe(*coff) ? "PE" : "COFF";
    }
    if (obj.isMachO()) return "Mach-O";
    return "XCOFF";
}

// Some machine numbers get a name only in a 64-bit file; the same number in a 32-bit file is
// reported as unknown.
std::string_view elf_arch(unsigned machine, bool is64, unsigned flags) {
    switch (machine) {
        case llvm::ELF::EM_386:
            return "x86 (32-bit)";
        case llvm::ELF::EM_X86_64:
            return "x86-64";
        case llvm::ELF::EM_ARM:
            return "ARM (32-bit)";
        case llvm::ELF::EM_AARCH64:
            return is64 ? "AArch64 (ARM64)" : "unknown";
        case llvm::ELF::EM_PPC:
        case llvm::ELF::EM_PPC64:
            return "PowerPC";
        case llvm::ELF::EM_MIPS:
            // A 64-bit MIPS file is named whatever its flags, a 32-bit one only while flag bit
            // 0x20 is clear.
            return is64 || (flags & 0x20) == 0 ? "MIPS" : "unknown";
        case llvm::ELF::EM_RISCV:
            return "RISC-V";
        case 258:
            return is64 ? "LoongArch64" : "unknown";
        case llvm::ELF::EM_S390:
            return is64 ? "s390x" : "unknown";
        default:
            return "unknown";
    }
}

std::string_view coff_arch(unsigned machine) {
    switch (machine) {
        case 0x14C:
            return "x86 (32-bit)";
        case 0x8664:
            return "x86-64";
        case 0x1C4:
            return "ARM (32-bit)";
        case 0xAA64:
        case 0xA641:
            return "AArch64 (ARM64)";
        default:
            return "unknown";
    }
}

// The 64-bit CPU types are the 32-bit numbers with 0x01000000 added: 7 becomes 0x01000007 and 12
// becomes 0x0100000C. PowerPC uses one label for both.
std::string_view macho_arch(std::uint32_t cputype) {
    switch (cputype) {
        case 7:
            return "x86 (32-bit)";
        case 0x01000007:
            return "x86-64";
        case 12:
            return "ARM (32-bit)";
        case 0x0100000C:
            return "AArch64 (ARM64)";
        case 18:
        case 0x01000012:
            return "PowerPC";
        case 8:
            return "MIPS";
        default:
            return "unknown";
    }
}

template <class ELFT>
const llvm::object::ELFFile<ELFT>& elf_file(const ELFObjectFileBase& obj) {
    return llvm::cast<llvm::object::ELFObjectFile<ELFT>>(obj).getELFFile();
}

// Calls `f` with the typed ELF object whatever its class and byte order.
template <class F>
auto with_elf(const ELFObjectFileBase& obj, F&& f) {
    using namespace llvm::object;
    // The callback is compiled for all four types and must return the same type from each, because
    // auto deduces a single return type. The last line casts without a test, since an ELF object
    // that is none of the first three is the fourth.
    if (auto* o = llvm::dyn_cast<ELF64LEObjectFile>(&obj)) return f(*o);
    if (auto* o = llvm::dyn_cast<ELF64BEObjectFile>(&obj)) return f(*o);
    if (auto* o = llvm::dyn_cast<ELF32LEObjectFile>(&obj)) return f(*o);
    return f(*llvm::cast<ELF32BEObjectFile>(&obj));
}

std::string_view arch_label(const ObjectFile& obj) {
    if (auto* elf = llvm::dyn_cast<ELFObjectFileBase>(&obj)) {
        return with_elf(*elf, [](const auto& o) {
            const auto& h = o.getELFFile().getHeader();
            // The address size comes from the file's class and not from the machine, so an x86-64
            // machine number in a 32-bit ELF file is still labelled x86-64.
            return elf_arch(h.e_machine, o.getBytesInAddress() == 8, h.e_flags);
        });
    }
    if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj)) return coff_arch(coff->getMachine());
    if (auto* macho = llvm::dyn_cast<MachOObjectFile>(&obj)) return macho_arch(macho->getHeader().cputype);
    // What remains here is XCOFF, the PowerPC object format of AIX.
    return "PowerPC";
}

// The value differs by format: the header's address for ELF and XCOFF, image base plus offset for
// PE, and a file offset for Mach-O. Zero stands for a file that names no entry.
std::uint64_t entry_point(const ObjectFile& obj) {
    if (auto* elf = llvm::dyn_cast<ELFObjectFileBase>(&obj)) {
        return with_elf(*elf, [](const auto& o) { return std::uint64_t(o.getELFFile().getHeader().e_entry); });
    }
    if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj)) {
        // The image base is widened before the addition because a 32-bit sum could wrap. A base of
        // 0x400000 and an entry of 0x1000 give 0x401000.
        if (auto* pe = coff->getPE32Header()) return std::uint64_t(pe->ImageBase) + pe->AddressOfEntryPoint;
        if (auto* pe = coff->getPE32PlusHeader()) return std::uint64_t(pe->ImageBase) + pe->AddressOfEntryPoint;
        return 0;
    }
    if (auto* macho = llvm::dyn_cast<MachOObjectFile>(&obj)) {
        for (const auto& command : macho->load_commands()) {
            // LC_MAIN gives the entry as an offset into the file, so this number is not comparable
            // with the addresses in the other blocks.
            if (command.C.cmd == llvm::MachO::LC_MAIN) return macho->getEntryPointCommand(command).entryoff;
        }
        return 0;
    }
    auto* xcoff = llvm::cast<XCOFFObjectFile>(&obj);
    if (xcoff->is64Bit()) {
        auto* aux = xcoff->auxiliaryHeader64();
        // The auxiliary header may be shorter than the structure. The field is read only when the
        // stated size reaches past its eight bytes; the 32-bit branch asks for four.
        if (aux && xcoff->getOptionalHeaderSize() >= offsetof(llvm::object::XCOFFAuxiliaryHeader64, EntryPointAddr) + 8)
            return aux->EntryPointAddr;
    } else {
        auto* aux = xcoff->auxiliaryHeader32();
        if (aux && xcoff->getOptionalHeaderSize() >= offsetof(llvm::object::XCOFFAuxiliaryHeader32, EntryPointAddr) + 4)
            return aux->EntryPointAddr;
    }
    return 0;
}

// ---- Dependencies -------------------------------------------------------

std::optional<llvm::StringRef> section_named(const ObjectFile& obj, llvm::StringRef name) {
    // The first section with this name decides the result: if its contents cannot be read the
    // answer is nothing, even if a later section has the same name. Sections with unreadable names
    // are passed over.
    for (const auto& section : obj.sections()) {
        auto n = value_or_none(section.getName());
        if (n && *n == name) return value_or_none(section.getContents());
    }
    return std::nullopt;
}

// Walks the raw .dynamic section as pairs of tag and value and takes the DT_NEEDED values as
// offsets into .dynstr. Both sections are found by name, so a file without either one yields an
// empty list. The views point into the file.
std::vector<std::string_view> elf_needed(const ObjectFile& obj) {
    std::vector<std::string_view> names;
    auto dynamic = section_named(obj, ".dynamic");
    auto dynstr = section_named(obj, ".dynstr");
    if (!dynamic || !dynstr) return names;
    bool is64 = obj.getBytesInAddress() == 8;
    auto order = obj.isLittleEndian() ? llvm::support::little : llvm::support::big;
    // An entry is two words of the file's address size: 16 bytes in a 64-bit file, 8 in a 32-bit
    // one.
    std::size_t step = is64 ? 16 : 8;
    const char* p = dynamic->data();
    // An incomplete entry at the end of the section is not read: with 40 bytes and a step of 16
    // the loop reads at 0 and 16, then stops.
    for (std::size_t at = 0; at + step <= dynamic->size(); at += step) {
        std::uint64_t tag = 0;
        std::uint64_t value = 0;
        if (is64) {
            tag = llvm::support::endian::read64(p + at, order);
            value = llvm::support::endian::read64(p + at + 8, order);
        } else {
            tag = llvm::support::endian::read32(p + at, order);
            value = llvm::support::endian::read32(p + at + 4, order);
        }
        // DT_NULL ends the table; the section may have padding after it.
        if (tag == llvm::ELF::DT_NULL) break;
        // An offset at or past the end of .dynstr is skipped, which keeps the size subtraction on
        // the next line from wrapping.
        if (tag != llvm::ELF::DT_NEEDED || value >= dynstr->size()) continue;
        std::string_view rest(dynstr->data() + value, dynstr->size() - value);
        // If no zero byte follows, find gives npos and the name runs to the end of the string
        // table.
        names.push_back(rest.substr(0, rest.find('\0')));
    }
    return names;
}

// Reads the load commands straight from the file bytes and not through the LLVM object. The result
// keeps the order of the commands, and bytes that do not begin with a Mach-O magic give an empty
// list.
std::vector<std::string_view> macho_dylibs(std::string_view bytes) {
    std::vector<std::string_view> names;
    if (bytes.size() <= 7) return names;
    auto b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The magic is read in both byte orders, and the order in which it matches is the order of the
    // other fields. It also tells the header size, 32 or 28 bytes, after which the first command
    // starts.
    std::uint32_t big = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    std::uint32_t little = std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
    bool is_little = false;
    std::size_t header = 0;
    if (big == 0xFEEDFACE || big == 0xFEEDFACF) {
        header = big == 0xFEEDFACF ? 32 : 28;
    } else if (little == 0xFEEDFACE || little == 0xFEEDFACF) {
        is_little = true;
        header = little == 0xFEEDFACF ? 32 : 28;
    } else {
        return names;
    }
    auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        // Compares by subtraction after checking at, so an offset near the top of the range cannot
        // wrap round and pass the test.
        if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
        return is_little ? llvm::support::endian::read32le(bytes.data() + at)
                         : llvm::support::endian::read32be(bytes.data() + at);
    };
    // The command count occupies bytes 16 to 19, so 20 bytes must be present before the optional
    // is dereferenced without a test.
    if (bytes.size() <= 19) return names;
    auto count = *u32(16);
    std::size_t at = header;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto cmd = u32(at);
        auto size = u32(at + 4);
        // A read past the end of the file stops the walk, whatever the header's count says. A size
        // of zero stops it too, because the position would then stay on the same command for the
        // rest of the count.
        if (!cmd || !size || *size == 0) break;
        bool dylib = *cmd == 0xC || *cmd == (0x18 | 0x80000000u) || *cmd == (0x1F | 0x80000000u);
        if (dylib) {
            // The name's offset is counted from the start of its own command. A command at 100
            // with an offset of 24 has its name at byte 124.
            if (auto offset = u32(at + 8); offset && at + *offset < bytes.size()) {
                auto rest = bytes.substr(at + *offset);
                names.push_back(rest.substr(0, rest.find('\0')));
            }
        }
        // The step uses the command's own size, so commands of other kinds are passed over without
        // knowing their layout.
        at += *size;
    }
    return names;
}

// The library is a view into the file, while the name is an owned string because an import by
// ordinal has no name there and gets a made-up one such as "#17".
struct Import {
    std::string_view library;
    std::string name;
};

// All or nothing: the first unreadable entry returns its error and drops the imports read so far.
// The list has one element per imported symbol, so a library that imports no symbol does not
// appear in it.
llvm::Expected<std::vector<Import>> pe_imports(const COFFObjectFile& coff) {
    std::vector<Import> imports;
    for (const auto& dir : coff.import_directories()) {
        llvm::StringRef library;
        if (auto e = dir.getName(library)) return e;
        for (const auto& symbol : dir.imported_symbols()) {
            bool ordinal = false;
            if (auto e = symbol.isOrdinal(ordinal)) return e;
            if (ordinal) {
                std::uint16_t number = 0;
                if (auto e = symbol.getOrdinal(number)) return e;
                imports.push_back({text_of(library), fmt::format("#{}", number)});
            } else {
                llvm::StringRef name;
                if (auto e = symbol.getSymbolName(name)) return e;
                imports.push_back({text_of(library), std::string(text_of(name))});
            }
        }
    }
    return imports;
}

// ELF and Mach-O names keep the file's order and may repeat, while PE names are sorted and unique.
// COFF objects and XCOFF files match no branch and are shown with "(none)".
void put_dependencies(ReportText& out, const ObjectFile& obj, std::string_view bytes) {
    std::vector<std::string_view> names;
    if (obj.isELF()) {
        names = elf_needed(obj);
    } else if (obj.isMachO()) {
        names = macho_dylibs(bytes);
    } else if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj); coff && is_pe(*coff)) {
        if (auto imports = pe_imports(*coff)) {
            for (const auto& i : *imports) names.push_back(i.library);
            // The import list repeats a library for each of its symbols, so one with 40 imported
            // functions is there 40 times. The sort brings equal names together, which unique
            // needs; names that differ in case stay apart.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
        } else {
            // The error is dropped here and the block shows no libraries. When the imports block
            // is reached it reads the same data again and prints the error.
            llvm::consumeError(imports.takeError());
        }
    }
    // Unusable names go before the heading is written, so that the number in it matches the lines
    // below.
    std::erase_if(names, [](std::string_view n) { return n.empty() || !valid_utf8(n); });
    out += fmt::format("== Dependencies ({}) ==\n", names.size());
    for (auto name : names) {
        out += "  ";
        out += name;
        out += '\n';
    }
    if (names.empty()) out += "  (none)\n";
    out += '\n';
}

// ---- Sections -----------------------------------------------------------

Kind elf_kind(std::uint32_t type, std::uint64_t flags) {
    using namespace llvm::ELF;
    // Sections without bytes in the file come first, whatever their other flags. Thread-local ones
    // are reported as other, not as bss.
    if (type == SHT_NOBITS) return flags & SHF_TLS ? Kind::Other : Kind::Bss;
    if (type == SHT_NOTE) return Kind::Note;
    if (type == SHT_PROGBITS) {
        if (flags & SHF_ALLOC) {
            // The order of these tests matters because flags combine. Code wins over the rest, and
            // the thread-local test must come before the writable one: .tdata is normally both,
            // and would otherwise be shown as data.
            if (flags & SHF_EXECINSTR) return Kind::Code;
            if (flags & SHF_TLS) return Kind::Tls;
            if (flags & SHF_WRITE) return Kind::Data;
            if (flags & SHF_STRINGS) return Kind::Strings;
            return Kind::RoData;
        }
        // Sections that are not loaded, such as .comment, count as strings when flagged so and
        // otherwise as other.
        return flags & SHF_STRINGS ? Kind::Strings : Kind::Other;
    }
    return Kind::Other;
}

// The first match wins, so an executable section is code even if it also claims initialized data.
Kind coff_kind(std::uint32_t c) {
    using namespace llvm::COFF;
    if ((c & IMAGE_SCN_CNT_CODE) || (c & IMAGE_SCN_MEM_EXECUTE)) return Kind::Code;
    if (c & IMAGE_SCN_CNT_INITIALIZED_DATA) {
        // Discardable data, such as a .reloc section, is not kept as program data and is therefore
        // shown as other.
        if (c & IMAGE_SCN_MEM_DISCARDABLE) return Kind::Other;
        return c & IMAGE_SCN_MEM_WRITE ? Kind::Data : Kind::RoData;
    }
    if (c & IMAGE_SCN_CNT_UNINITIALIZED_DATA) return Kind::Bss;
    if (c & IMAGE_SCN_LNK_INFO) return Kind::Linker;
    return Kind::Other;
}

Kind xcoff_kind(std::int32_t raw) {
    using namespace llvm::XCOFF;
    // Only the low 16 bits hold the section type; the upper half can carry a DWARF subtype and
    // must not take part in the tests below.
    auto flags = static_cast<std::uint32_t>(raw) & 0xFFFF;
    if (flags & STYP_TEXT) return Kind::Code;
    if (flags & STYP_DATA) return Kind::Data;
    if (flags & STYP_TDATA) return Kind::Tls;
    if (flags & STYP_BSS) return Kind::Bss;
    if ((flags & (STYP_DEBUG | STYP_DWARF)) && !(flags & STYP_TBSS)) return Kind::Debug;
    return Kind::Other;
}

// Decides in three steps: the section type, then the code attributes, then the segment name. Types
// the switch does not list go on to the later steps.
Kind macho_kind(const MachOObjectFile& macho, const SectionRef& section) {
    using namespace llvm::MachO;
    auto raw = section.getRawDataRefImpl();
    std::uint32_t flags = macho.is64Bit() ? macho.getSection64(raw).flags : macho.getSection(raw).flags;
    auto segment = macho.getSectionFinalSegmentName(raw);
    auto name = value_or_none(section.getName()).value_or("");
    switch (flags & SECTION_TYPE) {
        case S_ZEROFILL:
        case S_GB_ZEROFILL:
            return Kind::Bss;
        case S_THREAD_LOCAL_REGULAR:
            return Kind::Tls;
        case S_THREAD_LOCAL_ZEROFILL:
        case S_THREAD_LOCAL_VARIABLES:
        case S_THREAD_LOCAL_VARIABLE_POINTERS:
        case S_THREAD_LOCAL_INIT_FUNCTION_POINTERS:
            return Kind::Other;
        case S_CSTRING_LITERALS:
            // The same literal type is used for program strings and for DWARF strings; the segment
            // tells them apart.
            return segment == "__DWARF" ? Kind::DebugStr : Kind::Strings;
        default:
            break;
    }
    // Must come before the segment tests: __TEXT holds both code and constants, and its code would
    // otherwise be shown as ro-data.
    if (flags & (S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS)) return Kind::Code;
    if (segment == "__DWARF") return name == "__debug_str" ? Kind::DebugStr : Kind::Debug;
    if (segment == "__TEXT" || segment == "__DATA_CONST") return Kind::RoData;
    if (segment == "__DATA") return Kind::Data;
    if (segment == "__LINKEDIT") return Kind::Linker;
    return Kind::Other;
}

struct SectionFacts {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    Kind kind = Kind::Other;
};

// The index is used only for XCOFF, where it selects the header directly. It must therefore be the
// section's position in the full order of obj.sections(), which is what put_sections passes.
SectionFacts section_facts(const ObjectFile& obj, const SectionRef& section, std::size_t index) {
    if (llvm::isa<ELFObjectFileBase>(obj)) {
        llvm::object::ELFSectionRef s(section);
        return {section.getAddress(), section.getSize(), elf_kind(s.getType(), s.getFlags())};
    }
    if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj)) {
        const auto* s = coff->getCOFFSection(section);
        if (is_pe(*coff)) {
            // An image stores offsets from its base, so the base is added: 0x140000000 and 0x1000
            // give 0x140001000. Its size is the size in memory, while the object file below
            // reports the bytes stored in the file.
            return {coff->getImageBase() + s->VirtualAddress, s->VirtualSize, coff_kind(s->Characteristics)};
        }
        return {s->VirtualAddress, s->SizeOfRawData, coff_kind(s->Characteristics)};
    }
    if (auto* macho = llvm::dyn_cast<MachOObjectFile>(&obj)) {
        return {section.getAddress(), section.getSize(), macho_kind(*macho, section)};
    }
    auto* xcoff = llvm::cast<XCOFFObjectFile>(&obj);
    if (xcoff->is64Bit()) {
        const auto& s = xcoff->sections64()[index];
        return {s.PhysicalAddress, s.SectionSize, xcoff_kind(s.Flags)};
    }
    const auto& s = xcoff->sections32()[index];
    return {s.PhysicalAddress, s.SectionSize, xcoff_kind(s.Flags)};
}

// The sections are gathered first because the heading states their number before any row is
// written.
void put_sections(ReportText& out, const ObjectFile& obj, std::size_t limit) {
    std::vector<SectionRef> sections;
    for (const auto& section : obj.sections()) sections.push_back(section);
    out += fmt::format("== Sections ({}) ==\n", sections.size());
    out += "  ";
    put_padded(out, "Name", 26);
    out += ' ';
    put_padded(out, "Address", 20);
    out += ' ';
    put_padded(out, "Size", 16);
    out += " Kind\n";
    for (std::size_t i = 0; i < sections.size() && out.size() <= limit; ++i) {
        auto name = value_or_none(sections[i].getName());
        auto facts = section_facts(obj, sections[i], i);
        out += "  ";
        // A name that cannot be read or is not valid UTF-8 still gets its row, so the rows agree
        // with the heading.
        put_padded(out, name && valid_utf8(text_of(*name)) ? text_of(*name) : "<?>", 26);
        out += ' ';
        put_address(out, facts.address);
        // The 18 characters of the address and these three spaces fill the 20-wide Address column
        // and the space after it.
        out += "   ";
        put_padded(out, std::to_string(facts.size), 16);
        out += ' ';
        out += kind_label(facts.kind);
        out += '\n';
    }
    out += '\n';
}

// ---- Symbol tables ------------------------------------------------------

// A block lists at most this many entries; the rest are counted and named
// in one line.
constexpr std::size_t kMaxListed = 250'000;

// One line for the entries a block counted but did not list.
void put_not_listed(ReportText& out, std::uint64_t total, std::uint64_t listed) {
    if (total > listed) out += fmt::format("  ({} more not listed)\n", grouped(total - listed));
}

// An ELF symbol table (the first section of `type`, as the reader takes
// it). Its header is checked against the file before anything is walked: a
// table may claim far more entries than the file holds, and the reader then
// refuses each of them, one error at a time.
template <class ELFT>
struct ElfTable {
    // Points at the header inside the ELF object. It is null when there is no table of the wanted
    // type, and the other two fields then stay zero, so a walk visits nothing.
    const typename ELFT::Shdr* section = nullptr;
    std::uint64_t claimed = 0;  // entries the header claims, the null entry among them
    std::uint64_t end = 0;      // one past the last entry walked; 0 when the table passes the file's end
};

template <class ELFT>
ElfTable<ELFT> elf_table(const llvm::object::ELFObjectFile<ELFT>& o, unsigned type) {
    ElfTable<ELFT> table;
    auto sections = value_or_none(o.getELFFile().sections());
    if (!sections) return table;
    for (const auto& section : *sections) {
        if (section.sh_type != type) continue;
        std::uint64_t file = o.getData().size();
        std::uint64_t offset = section.sh_offset;
        std::uint64_t size = section.sh_size;
        table.section = &section;
        // The division drops an incomplete last entry: 100 bytes of 24-byte entries count as 4.
        table.claimed = size / sizeof(typename ELFT::Sym);
        // Written without adding offset and size, because that sum could wrap and make a bad
        // header look right. A table that does not fit is not walked at all, not even the part
        // inside the file.
        bool inside = offset <= file && size <= file - offset;
        // The reader numbers entries in 32 bits.
        table.end = inside ? std::min<std::uint64_t>(table.claimed, UINT32_MAX) : 0;
        break;
    }
    return table;
}

// Calls `f` with every entry of the table inside the file, in table order.
template <class ELFT, class F>
void walk_elf_table(const llvm::object::ELFObjectFile<ELFT>& o, const ElfTable<ELFT>& table, F&& f) {
    // Entry 0 is the null symbol that begins an ELF symbol table, so the walk starts at 1, and an
    // end of 0 or 1 visits nothing. The cast loses nothing, as elf_table keeps end within 32 bits.
    for (std::uint64_t i = 1; i < table.end; ++i) f(o.toSymbolRef(table.section, static_cast<unsigned>(i)));
}

// The line of a table whose header claims more than the file holds
// (`claimed` and `end` as in ElfTable); true when it was written.
bool put_table_cut(ReportText& out, std::uint64_t claimed, std::uint64_t end) {
    // A table holding just the null entry claims 1 and is not worth a line, hence the lower bound
    // of 1. The null entry is also left out of the printed number: 101 claimed with an end of 0
    // reads as 100 entries.
    if (claimed <= std::max<std::uint64_t>(end, 1)) return false;
    out += fmt::format("  (the table claims {} entries, more than the file holds)\n", grouped(claimed - 1));
    return true;
}

// ---- Exports and imports ------------------------------------------------

struct Export {
    std::uint64_t address;
    std::string_view name;
    // False when the name could not be read or is not UTF-8; put_exports then prints a placeholder
    // and does not use the name.
    bool valid_name;
};

struct Exports {
    std::vector<Export> listed;
    // Goes on counting past kMaxListed while the list stops growing, so the heading shows the full
    // number and put_not_listed the difference.
    std::uint64_t total = 0;
};

// Lists the dynamic symbols this file defines: functions, data objects, and untyped symbols with a
// nonzero value. An entry that cannot be read makes the whole block an error, unlike
// put_elf_imports, which skips it.
template <class ELFT>
llvm::Expected<Exports> elf_exports(const llvm::object::ELFObjectFile<ELFT>& o) {
    using namespace llvm::ELF;
    Exports exports;
    llvm::Error failed = llvm::Error::success();
    walk_elf_table(o, elf_table(o, SHT_DYNSYM), [&](const llvm::object::ELFSymbolRef& symbol) {
        // The walk has no way to stop early, so after a failure the remaining entries return here.
        // The test also marks the success value as checked, which LLVM's Error requires before it
        // is assigned or destroyed.
        if (failed) return;
        auto raw = o.getSymbol(symbol.getRawDataRefImpl());
        if (!raw) {
            failed = raw.takeError();
            return;
        }
        const auto& sym = **raw;
        unsigned type = sym.getType();
        std::uint16_t shndx = sym.st_shndx;
        // Undefined symbols are imports, and reserved indexes such as absolute or common name no
        // section. SHN_XINDEX lies in the reserved range but means that the real section index is
        // stored elsewhere, so it stays.
        if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) return;
        bool wanted = type == STT_FUNC || type == STT_GNU_IFUNC || type == STT_OBJECT ||
                      (type == STT_NOTYPE && sym.st_value != 0);
        // The order counts wanted symbols alone, and reads no name once the list is full.
        if (!wanted || ++exports.total > kMaxListed) return;
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        exports.listed.push_back({sym.st_value, valid ? text_of(*name) : std::string_view{}, valid});
    });
    if (failed) return failed;
    return exports;
}

// Lists exports that have a name and an address in this image. Any read error gives up the block.
llvm::Expected<Exports> pe_exports(const COFFObjectFile& coff) {
    Exports exports;
    for (const auto& entry : coff.export_directories()) {
        llvm::StringRef name;
        if (auto e = entry.getSymbolName(name)) return e;
        if (name.empty()) continue;  // exported by ordinal only
        bool forwarder = false;
        if (auto e = entry.isForwarder(forwarder)) return e;
        // A forwarder's address leads to a text naming an export of another library, not to code
        // or data here.
        if (forwarder) continue;
        std::uint32_t rva = 0;
        if (auto e = entry.getExportRVA(rva)) return e;
        if (++exports.total > kMaxListed) continue;
        bool valid = valid_utf8(text_of(name));
        exports.listed.push_back({coff.getImageBase() + rva, text_of(name), valid});
    }
    return exports;
}

// The dynamic symbol table command marks the defined external symbols as one run of the symbol
// table, given by a first index and a count. Without that command the result is empty.
Exports macho_exports(const MachOObjectFile& macho) {
    Exports exports;
    bool has_dysymtab = false;
    for (const auto& command : macho.load_commands()) has_dysymtab |= command.C.cmd == llvm::MachO::LC_DYSYMTAB;
    if (!has_dysymtab) return exports;
    auto dysymtab = macho.getDysymtabLoadCommand();
    std::uint64_t total = static_cast<std::uint64_t>(std::distance(macho.symbol_begin(), macho.symbol_end()));
    // The end is summed in 64 bits and also bounded by the real number of symbols. A first index
    // of 10 with a count of 0xFFFFFFFF in a table of 50 visits 10 to 49, so the lookup by index
    // stays in range.
    for (std::uint64_t i = dysymtab.iextdefsym;
         i < std::uint64_t(dysymtab.iextdefsym) + dysymtab.nextdefsym && i < total; ++i) {
        if (++exports.total > kMaxListed) continue;
        auto symbol = *macho.getSymbolByIndex(static_cast<unsigned>(i));
        auto raw = symbol.getRawDataRefImpl();
        std::uint64_t value =
            macho.is64Bit() ? macho.getSymbol64TableEntry(raw).n_value : macho.getSymbolTableEntry(raw).n_value;
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        exports.listed.push_back({value, valid ? text_of(*name) : std::string_view{}, valid});
    }
    return exports;
}

// COFF objects and XCOFF files give an empty list and not an error, so their block says "(none)".
llvm::Expected<Exports> exports_of(const ObjectFile& obj) {
    if (auto* elf = llvm::dyn_cast<ELFObjectFileBase>(&obj)) {
        return with_elf(*elf, [](const auto& o) { return elf_exports(o); });
    }
    if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj)) {
        if (is_pe(*coff)) return pe_exports(*coff);
        return Exports{};
    }
    if (auto* macho = llvm::dyn_cast<MachOObjectFile>(&obj)) return macho_exports(*macho);
    return Exports{};
}

void put_exports(ReportText& out, const ObjectFile& obj, const Room& room) {
    auto exports = exports_of(obj);
    if (!exports) {
        out += fmt::format("== Exports ==\n  Error reading exports: {}\n\n", llvm::toString(exports.takeError()));
        return;
    }
    out += fmt::format("== Exports ({}) ==\n", exports->total);
    for (const auto& e : exports->listed) {
        // Leaves the block unfinished. The size is then above the limit, so build_exe_report
        // starts no further block and fit_text cuts the end.
        if (out.size() > room.limit) return;
        out += "  ";
        put_address(out, e.address);
        out += "  ";
        out += e.valid_name ? e.name : "<invalid utf-8>";
        out += '\n';
        // The indent is two spaces, 18 characters of address and two more spaces, which puts the
        // readable form under the name.
        if (e.valid_name) put_readable(out, room, e.name, 22);
    }
    put_not_listed(out, exports->total, exports->listed.size());
    if (exports->total == 0) out += "  (none)\n";
    out += '\n';
}

void put_pe_imports(ReportText& out, const COFFObjectFile& coff, const Room& room) {
    auto imports = pe_imports(coff);
    if (!imports) {
        out += fmt::format("== Imports ==\n  Error reading imports: {}\n\n", llvm::toString(imports.takeError()));
        return;
    }
    out += fmt::format("== Imports ({}) ==\n", imports->size());
    std::size_t listed = 0;
    for (const auto& i : *imports) {
        if (out.size() > room.limit) return;
        // Here the whole list is already in memory, so the cap applies while writing; the heading
        // and the closing line use the full size.
        if (listed++ == kMaxListed) break;
        std::string_view library = valid_utf8(i.library) ? i.library : "<invalid>";
        bool valid = valid_utf8(i.name);
        out += "  [";
        out += library;
        out += "]  ";
        out += valid ? std::string_view(i.name) : "<invalid>";
        out += '\n';
        // The six are the two spaces and bracket before the library and the bracket and two spaces
        // after it. With KERNEL32.dll, 12 characters long, the name starts after 18.
        if (valid) put_readable(out, room, i.name, library.size() + 6);
    }
    put_not_listed(out, imports->size(), std::min(imports->size(), kMaxListed));
    if (imports->empty()) out += "  (none)\n";
    out += '\n';
}

// The imports are the undefined entries of the dynamic symbol table. They are gathered before
// anything is written because the heading needs their number.
template <class ELFT>
void put_elf_imports(ReportText& out, const llvm::object::ELFObjectFile<ELFT>& o, const Room& room) {
    struct Name {
        std::string_view text;
        bool valid;
    };
    std::vector<Name> names;
    std::uint64_t total = 0;
    auto table = elf_table(o, llvm::ELF::SHT_DYNSYM);
    walk_elf_table(o, table, [&](const llvm::object::ELFSymbolRef& symbol) {
        auto raw = o.getSymbol(symbol.getRawDataRefImpl());
        if (!raw) {
            llvm::consumeError(raw.takeError());
            return;
        }
        // The null entry is undefined as well and would count as an import if the walk did not
        // start after it.
        if ((*raw)->st_shndx != llvm::ELF::SHN_UNDEF || ++total > kMaxListed) return;
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        names.push_back({valid ? text_of(*name) : std::string_view{}, valid});
    });
    out += fmt::format("== Imports ({}) ==\n", total);
    // Remembered so that "(none)" is not printed under a table that claims entries but could not
    // be walked.
    bool cut = put_table_cut(out, table.claimed, table.end);
    for (const auto& n : names) {
        if (out.size() > room.limit) return;
        out += "  ";
        out += n.valid ? n.text : "<invalid>";
        out += '\n';
        if (n.valid) put_readable(out, room, n.text, 2);
    }
    put_not_listed(out, total, names.size());
    if (total == 0 && !cut) out += "  (none)\n";
    out += '\n';
}

void put_imports(ReportText& out, const ObjectFile& obj, const Room& room) {
    // A COFF object that is not a PE image falls through to the empty block at the end.
    if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj); coff && (is_pe(*coff))) {
        put_pe_imports(out, *coff, room);
        return;
    }
    if (auto* elf = llvm::dyn_cast<ELFObjectFileBase>(&obj)) {
        with_elf(*elf, [&](const auto& o) { put_elf_imports(out, o, room); });
        return;
    }
    // Mach-O, COFF objects and XCOFF have no dynamic symbol table here.
    out += "== Imports (0) ==\n  (none)\n\n";
}

// ---- Symbols ------------------------------------------------------------

struct Symbol {
    // U is undefined, T a function, D data, A absolute, C common and ? the rest. ELF thread-local
    // symbols also get T, and XCOFF takes T or D from the kind of the section.
    char letter;
    std::uint64_t address;
    std::string_view name;
    bool valid;
};

// The listed symbols (at most kMaxListed) and how many there are.
struct Symbols {
    std::vector<Symbol> listed;
    std::uint64_t total = 0;
    std::uint64_t claimed = 0;  // ELF: as in ElfTable
    // Both fields stay zero for the other formats, so put_table_cut writes nothing for them.
    std::uint64_t in_file = 0;

    // Counts a symbol; true when it is still to be listed.
    bool take() { return ++total <= kMaxListed; }
};

// Reads the full symbol table and not the dynamic one, so a stripped ELF file can list exports and
// imports and still show no symbols here.
template <class ELFT>
void elf_symbols(const llvm::object::ELFObjectFile<ELFT>& o, Symbols& out) {
    using namespace llvm::ELF;
    auto table = elf_table(o, SHT_SYMTAB);
    out.claimed = table.claimed;
    out.in_file = table.end;
    walk_elf_table(o, table, [&](const llvm::object::ELFSymbolRef& symbol) {
        auto raw = o.getSymbol(symbol.getRawDataRefImpl());
        if (!raw) {
            llvm::consumeError(raw.takeError());
            return;
        }
        const auto& sym = **raw;
        unsigned type = sym.getType();
        // The take() call comes last because it counts: section and file entries must be dropped
        // before it, or they would raise the total.
        if (type == STT_SECTION || type == STT_FILE || !out.take()) return;
        std::uint16_t shndx = sym.st_shndx;
        char letter = '?';
        // Undefined is tested before the type, so an imported function gets U and not T. The types
        // come before the absolute and common tests for the same reason: a function with an
        // absolute address stays T.
        if (shndx == SHN_UNDEF) {
            letter = 'U';
        } else if (type == STT_FUNC || type == STT_GNU_IFUNC) {
            letter = 'T';
        } else if (type == STT_OBJECT) {
            letter = 'D';
        } else if (type == STT_TLS) {
            letter = 'T';
        } else if (shndx == SHN_ABS) {
            letter = 'A';
        } else if (type == STT_COMMON || shndx == SHN_COMMON) {
            letter = 'C';
        }
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        out.listed.push_back({letter, sym.st_value, valid ? text_of(*name) : std::string_view{}, valid});
    });
}

// The letter for COFF and Mach-O, from LLVM's general flags and type. An error in either read
// counts as no flags or an unknown type, so such a symbol may end up as ? but is still listed.
char generic_letter(const SymbolRef& symbol) {
    auto flags = value_or_none(symbol.getFlags()).value_or(0);
    if (flags & SymbolRef::SF_Undefined) return 'U';
    auto type = value_or_none(symbol.getType()).value_or(SymbolRef::ST_Unknown);
    if (type == SymbolRef::ST_Function) return 'T';
    if (type == SymbolRef::ST_Data) return 'D';
    if (flags & SymbolRef::SF_Absolute) return 'A';
    if (flags & SymbolRef::SF_Common) return 'C';
    return '?';
}

void coff_symbols(const COFFObjectFile& coff, Symbols& out) {
    using namespace llvm::COFF;
    bool image = is_pe(coff);
    for (const auto& symbol : coff.symbols()) {
        auto sym = coff.getCOFFSymbol(symbol);
        // File records and section definitions describe the object itself, so they are skipped
        // before take() can count them.
        if (sym.isFileRecord() || sym.isSectionDefinition() || !out.take()) continue;
        std::uint64_t address = 0;
        auto storage = sym.getStorageClass();
        bool placed = storage == IMAGE_SYM_CLASS_EXTERNAL || storage == IMAGE_SYM_CLASS_STATIC ||
                      storage == IMAGE_SYM_CLASS_LABEL || storage == IMAGE_SYM_CLASS_WEAK_EXTERNAL;
        // The value is an offset into a section only for these storage classes and a positive
        // section number; zero and negative numbers stand for no real section. Other symbols show
        // address 0.
        if (placed && sym.getSectionNumber() > 0) {
            if (auto section = value_or_none(coff.getSection(sym.getSectionNumber()))) {
                // Section address plus value, and in an image the base as well: 0x1000 + 0x20 +
                // 0x400000 is 0x401020.
                address = std::uint64_t((*section)->VirtualAddress) + sym.getValue();
                if (image) address += coff.getImageBase();
            }
        }
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        out.listed.push_back({generic_letter(symbol), address, valid ? text_of(*name) : std::string_view{}, valid});
    }
}

void macho_symbols(const MachOObjectFile& macho, Symbols& out) {
    for (const auto& symbol : macho.symbols()) {
        auto raw = symbol.getRawDataRefImpl();
        std::uint8_t type = 0;
        std::uint64_t value = 0;
        // The entry layouts differ between 32-bit and 64-bit files, so the entry must be read
        // through the call that matches the file.
        if (macho.is64Bit()) {
            auto entry = macho.getSymbol64TableEntry(raw);
            type = entry.n_type;
            value = entry.n_value;
        } else {
            auto entry = macho.getSymbolTableEntry(raw);
            type = entry.n_type;
            value = entry.n_value;
        }
        // Entries with N_STAB bits are records for a debugger, where the type byte has another
        // meaning; they are neither listed nor counted.
        if ((type & llvm::MachO::N_STAB) || !out.take()) continue;
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        out.listed.push_back({generic_letter(symbol), value, valid ? text_of(*name) : std::string_view{}, valid});
    }
}

void xcoff_symbols(const XCOFFObjectFile& xcoff, Symbols& out) {
    using namespace llvm::XCOFF;
    for (const auto& symbol : xcoff.symbols()) {
        auto sym = xcoff.toSymbolRef(symbol.getRawDataRefImpl());
        auto storage = sym.getStorageClass();
        if (storage == C_FILE || !out.take()) continue;
        int section = sym.getSectionNumber();
        char letter = '?';
        // Section 0 means undefined and -1 absolute. Real sections count from 1 while the header
        // arrays count from 0, hence the minus one below, and the upper bound keeps that index
        // inside the array.
        if (section == 0) {
            letter = 'U';
        } else if (section == -1) {
            letter = 'A';
        } else if (section > 0 && section <= xcoff.getNumberOfSections()) {
            std::int32_t flags = xcoff.is64Bit() ? std::int32_t(xcoff.sections64()[section - 1].Flags)
                                                 : std::int32_t(xcoff.sections32()[section - 1].Flags);
            switch (xcoff_kind(flags)) {
                case Kind::Code:
                case Kind::Tls:
                    letter = 'T';
                    break;
                case Kind::Data:
                case Kind::Bss:
                    letter = 'D';
                    break;
                default:
                    break;
            }
        }
        bool defining = storage == C_EXT || storage == C_WEAKEXT || storage == C_HIDEXT || storage == C_STAT;
        // The value is used as an address only for these storage classes in a real section;
        // otherwise the column shows zero.
        std::uint64_t address = defining && section > 0 ? sym.getValue() : 0;
        auto name = value_or_none(symbol.getName());
        bool valid = name && valid_utf8(text_of(*name));
        out.listed.push_back({letter, address, valid ? text_of(*name) : std::string_view{}, valid});
    }
}

// One reader fills the shared Symbols, then the same code writes it for every format, so a new
// format needs just a reader that calls take() and fills the list.
void put_symbols(ReportText& out, const ObjectFile& obj, const Room& room) {
    Symbols symbols;
    if (auto* elf = llvm::dyn_cast<ELFObjectFileBase>(&obj)) {
        with_elf(*elf, [&](const auto& o) { elf_symbols(o, symbols); });
    } else if (auto* coff = llvm::dyn_cast<COFFObjectFile>(&obj)) {
        coff_symbols(*coff, symbols);
    } else if (auto* macho = llvm::dyn_cast<MachOObjectFile>(&obj)) {
        macho_symbols(*macho, symbols);
    } else {
        xcoff_symbols(*llvm::cast<XCOFFObjectFile>(&obj), symbols);
    }
    out += fmt::format("== Symbols ({}) ==\n", symbols.total);
    bool cut = put_table_cut(out, symbols.claimed, symbols.in_file);
    for (const auto& s : symbols.listed) {
        if (out.size() > room.limit) return;
        out += "  ";
        out += s.letter;
        out += "  ";
        put_address(out, s.address);
        out += "  ";
        out += s.valid ? s.name : "<invalid>";
        out += '\n';
        // The indent is two spaces, the letter, two spaces, 18 characters of address and two
        // spaces.
        if (s.valid) put_readable(out, room, s.name, 25);
    }
    put_not_listed(out, symbols.total, symbols.listed.size());
    // The three escaped bytes are a dash in UTF-8. A table that was cut does not get this line,
    // because its claimed entries are no sign of stripping.
    if (symbols.total == 0 && !cut) out += "  (none \xE2\x80\x94 binary may be stripped)\n";
    out += '\n';
}

}  // namespace

// Moves the string into a ReportText, lets the other overload append to it, and moves the text
// back, so `out` has no usable value while the report is being built.
void build_exe_report(std::string_view bytes, std::string& out, std::size_t limit, bool readable_names) {
    ReportText text(std::move(out));
    build_exe_report(bytes, text, limit, readable_names);
    out = std::move(text).take();
}

void build_exe_report(std::string_view bytes, ReportText& out, std::size_t limit, bool readable_names) {
    // The buffer refers to the caller's bytes and does not own them; the object and the names read
    // from it depend on them too.
    llvm::MemoryBufferRef buffer(llvm::StringRef(bytes.data(), bytes.size()), "input");
    auto parsed = ObjectFile::createObjectFile(buffer);
    // A file that cannot be parsed is no error for the caller: the message becomes the report.
    if (!parsed) {
        out += fmt::format("Failed to parse executable: {}\n", llvm::toString(parsed.takeError()));
        return;
    }
    const ObjectFile& obj = **parsed;
    // LLVM can also open other object formats. They must be turned away here, because the helpers
    // below end in an unconditional cast to XCOFF.
    bool known = llvm::isa<ELFObjectFileBase>(obj) || llvm::isa<COFFObjectFile>(obj) ||
                 llvm::isa<MachOObjectFile>(obj) || llvm::isa<XCOFFObjectFile>(obj);
    if (!known) {
        out += "Failed to parse executable: not an ELF, PE, COFF, Mach-O or XCOFF file\n";
        return;
    }
    out += "== Executable info ==\n";
    out +=
        fmt::format("  Format:     {} {}, {}\n", format_label(obj), obj.getBytesInAddress() == 8 ? "64-bit" : "32-bit",
                    obj.isLittleEndian() ? "little-endian" : "big-endian");
    out += fmt::format("  Arch:       {}\n", arch_label(obj));
    out += "  Entry:      ";
    put_address(out, entry_point(obj));
    out += '\n';
    out += fmt::format("  File size:  {} bytes\n\n", grouped(bytes.size()));
    // Past the limit nothing more is written: the rest would be cut anyway.
    put_dependencies(out, obj, bytes);
    if (out.size() <= limit) put_sections(out, obj, limit);
    Room room{limit, readable_names};
    if (out.size() <= limit) put_exports(out, obj, room);
    if (out.size() <= limit) put_imports(out, obj, room);
    if (out.size() <= limit) put_symbols(out, obj, room);
    // Added when readable names were switched off, and only if the report was not already cut
    // short.
    if (!readable_names && out.size() <= limit) out += kNoReadableNames;
}

std::string cut_note(std::uint64_t capacity) {
    return fmt::format("[report cut here: the whole report is longer than the {} bytes the viewer takes]\n",
                       grouped(capacity));
}

namespace {

// Written as a template so that it serves both std::string and ReportText. A report that already
// fits is left as it is, without a note.
template <class Text>
void fit_text(Text& report, std::uint64_t capacity) {
    if (report.size() <= capacity) return;
    auto note = cut_note(capacity);
    // Room for the note and a line end before it, when there is any.
    std::size_t room = note.size() + 1 <= capacity ? note.size() + 1 : 0;
    // With a capacity of 1000 the note is 84 bytes, room is 85 and keep is 915, so text, line end
    // and note fill exactly 1000. The loop below steps back while the first dropped byte is a
    // continuation byte, so no character is split.
    auto keep = static_cast<std::size_t>(capacity) - room;
    while (keep > 0 && (static_cast<unsigned char>(report[keep]) & 0xC0) == 0x80) --keep;
    report.resize(keep);
    // When the note does not fit into the capacity the report is simply cut, with nothing added.
    if (room == 0) return;
    if (!report.empty() && report.back() != '\n') report += '\n';
    report += note;
}

}  // namespace

void fit_report(std::string& report, std::uint64_t capacity) { fit_text(report, capacity); }

// No path here returns the error side: a parse failure arrives as report text.
std::expected<std::string, std::string> render_exe(std::string_view input, std::uint64_t capacity) {
    std::string report;
    // A large file may have a large report: reserve room up to the capacity
    // at once (pages are only touched as the report fills them).
    auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, kLargeReportReserve));
    report.reserve(input.size() > kLargeInput ? std::max(kReportReserve, bound + 1) : kReportReserve);
    // The limit stays below SIZE_MAX so that a size greater than the limit remains possible. The
    // blocks use that comparison to stop, and fit_report then trims the excess.
    build_exe_report(input, report, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, SIZE_MAX - 1)));
    fit_report(report, capacity);
    return report;
}

namespace {

// The report written into `output` and fitted to it: only the few bytes past
// the buffer's end before the report stops (and is cut back to fit) are kept
// apart.
std::size_t write_report(std::string_view input, std::span<char> output, bool readable_names) {
    ReportText report(output);
    build_exe_report(input, report, output.size(), readable_names);
    fit_text(report, output.size());
    // After fit_text this is at most the size of the output, so it can be used as the number of
    // valid bytes in it.
    return report.size();
}

}  // namespace

// The first try includes readable names; if it fails, the second leaves out the demangling, which
// is extra work for each name. As in render_exe, failure ends in report text and not in the error
// side.
std::expected<std::size_t, std::string> render_exe_into(std::string_view input, std::span<char> output) {
    // The stack is added to the memory limit so that reserving it does not reduce what the report
    // itself may use.
    const plugin_protocol::ChildLimits limits{std::chrono::milliseconds(kReportTimeoutMs),
                                              kReportMemoryLimit + kReportStack, kReportStack};
    for (bool readable_names : {true, false}) {
        auto n = plugin_protocol::render_in_child(output, limits, [&](std::span<char> scratch) {
            return std::expected<std::size_t, std::string>(write_report(input, scratch, readable_names));
        });
        // The first report that succeeds is returned; the error of a failed try is dropped.
        if (n) return *n;
    }
    // Both tries failed, so a short message is written without parsing the input again. It is
    // fitted as well, since the output may be smaller than the message.
    ReportText report(output);
    report += "Failed to parse executable: the object reader passed the time or memory a report may take\n";
    fit_text(report, output.size());
    return report.size();
}

}  // namespace zorvik::exevane
