// Every archive plugin over archives made by every writer on this machine:
// one small tree (files of several sizes, a file with holes, modes, links,
// a hard link, nested folders, a UTF-8 name, fixed times) packed by 7zz,
// bsdtar, GNU tar, zip and xorriso in each of their methods and formats, and
// the RAR samples. For each archive the plugin's listing and bytes are
// compared with what an independent reader extracts (7zz x, bsdtar -x,
// unzip, xorriso -extract), and each disagreement is one line. Where the
// extracting tool differs by design the difference is listed with the case
// as a known one, with the reason the plugin is right.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/test_support/plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using test_support::q;
using test_support::sh;
using test_support::TempFolder;

constexpr std::uint64_t kNoCap = ~std::uint64_t{0};
// 2021-03-04 05:06:07 UTC for files, another odd second for folders.
constexpr std::time_t kFileTime = 1614834367;
constexpr std::time_t kFolderTime = 1614000001;

// A difference the extracting tool makes by design: in `field` ("mtime",
// "bytes", ...) for every path that starts with `path` ("" for all), of
// entries of `kind` ('d', 'l', 'f' or '*'), whose line holds `text`.
struct Known {
    const char* field;
    char kind;
    const char* path;
    const char* text = "";
};

struct Case {
    std::string label;
    std::string plugin;
    std::string archive;  // file name of the archive (its first volume)
    std::string pack;     // makes {archive} of the folder {src}
    std::string extract;  // extracts {archive} into the folder {out}
    std::vector<const char*> tools;
    std::vector<Known> known;
};

std::string expand(const std::string& pattern, const std::string& src, const std::string& archive,
                   const std::string& out) {
    return fmt::format(fmt::runtime(pattern), fmt::arg("src", q(src)), fmt::arg("archive", q(archive)),
                       fmt::arg("out", q(out)));
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

void stamp(const std::string& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const char* const kUtf8Name = "Grüße 日本 café.txt";

// The tree every writer packs, made once under `root`.
void make_tree(const std::string& root) {
    auto put = [&](const std::string& rel, const std::string& data, mode_t mode) {
        const std::string path = root + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        test_support::write_file(path, data);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    put("empty", "", 0644);
    put("small.txt", "a few bytes\n", 0644);
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += fmt::format("line {} of a text that packs well\n", i);
    put("text.txt", text, 0644);
    put("random.bin", random_bytes(1u << 20, 7), 0644);
    put("mid.bin", random_bytes(70'001, 11), 0644);
    put("run.sh", "#!/bin/sh\necho run\n", 0755);
    put("secret.txt", "only mine\n", 0600);
    put(kUtf8Name, "named in UTF-8\n", 0644);
    put("nested/deeper/inner.txt", "inside\n", 0644);
    // Holes: 3 MiB with data at the start, in the middle and at the end.
    {
        const std::string path = root + "/holes.bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string head = "head of a file with holes", mid = random_bytes(65536, 3), tail = "tail";
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, mid.data(), mid.size(), 1 << 20), static_cast<ssize_t>(mid.size()));
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), (3 << 20) - 4), 4);
        ::close(fd);
    }
    ASSERT_EQ(::link((root + "/small.txt").c_str(), (root + "/nested/hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink("small.txt", (root + "/link-file").c_str()), 0);
    ASSERT_EQ(::symlink("nested/deeper", (root + "/link-dir").c_str()), 0);
    ASSERT_EQ(::chmod((root + "/nested/deeper").c_str(), 0750), 0);
    std::vector<std::string> folders;
    for (const auto& it : fs::recursive_directory_iterator(root)) {
        if (it.is_directory() && !it.is_symlink()) folders.push_back(it.path());
        else stamp(it.path(), kFileTime);
    }
    std::sort(folders.rbegin(), folders.rend());
    for (const auto& f : folders) stamp(f, kFolderTime);
    stamp(root, kFolderTime);
}

struct Node {
    char kind = 'f';  // 'f' file, 'd' folder, 'l' link
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // permission bits
    std::optional<std::uint64_t> mtime;
    std::string target;
};

std::map<std::string, Node> extracted_tree(const std::string& root) {
    std::map<std::string, Node> out;
    for (const auto& it : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(it.path().c_str(), &st) != 0) continue;
        Node n;
        n.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        n.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
        n.mode = st.st_mode & 07777;
        n.mtime = static_cast<std::uint64_t>(st.st_mtime);
        if (n.kind == 'l') n.target = fs::read_symlink(it.path()).string();
        out["/" + it.path().lexically_relative(root).string()] = n;
    }
    return out;
}

std::map<std::string, Node> listed_tree(test_support::PluginClient& plugin, const std::string& dir,
                                        std::vector<std::string>& problems) {
    std::map<std::string, Node> out;
    auto reply = plugin.call(pp::Op::List{dir});
    auto* entries = reply.get_if<pp::Reply::Entries>();
    if (!entries) {
        problems.push_back(fmt::format("list {}: {}", dir, test_support::describe(reply)));
        return out;
    }
    for (const auto& e : entries->entries) {
        const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
        Node n;
        n.kind = e.is_dir ? 'd' : e.is_symlink ? 'l' : 'f';
        n.size = e.is_dir ? 0 : e.size;
        n.mode = e.mode & 07777;
        n.mtime = e.mtime;
        if (out.contains(path)) problems.push_back(fmt::format("listed twice: {}", path));
        out[path] = n;
        if (e.is_dir) out.merge(listed_tree(plugin, path, problems));
    }
    return out;
}

std::expected<std::string, std::string> bytes(const pp::Reply& reply) {
    if (auto* b = reply.get_if<pp::Reply::Bytes>()) return b->data;
    return std::unexpected(test_support::describe(reply));
}

std::expected<std::string, std::string> stream_bytes(test_support::PluginClient& plugin, const std::string& path) {
    auto opened = plugin.call(pp::Op::OpenReadStream{path});
    auto* id = opened.get_if<pp::Reply::StreamId>();
    if (!id) return std::unexpected(test_support::describe(opened));
    std::string out;
    for (;;) {
        auto chunk = bytes(plugin.call(pp::Op::ReadStreamNext{id->stream_id}));
        if (!chunk) return chunk;
        if (chunk->empty()) break;
        out += *chunk;
    }
    plugin.call(pp::Op::CloseReadStream{id->stream_id});
    return out;
}

std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return fmt::format("{} bytes, the tool's {}, first difference at {}", got.size(), want.size(), at);
}

// Every way of reading a file (a copy out, a stream, Read and a range of
// it) gives the bytes the tool extracted.
std::vector<std::string> compare_bytes(test_support::PluginClient& plugin, const pp::Capabilities& caps,
                                       const std::string& path, const std::string& want, const std::string& scratch) {
    std::vector<std::string> lines;
    auto line = [&](const char* how, const std::expected<std::string, std::string>& got, const std::string& expected) {
        if (!got) lines.push_back(fmt::format("{}: {}", how, got.error()));
        else if (*got != expected) lines.push_back(fmt::format("{}: {}", how, first_difference(*got, expected)));
    };
    fs::remove(scratch);
    auto copied = plugin.call(pp::Op::DownloadLocal{path, scratch, 0, kNoCap});
    if (!test_support::is_ok(copied)) line("copy out", std::unexpected(test_support::describe(copied)), want);
    else line("copy out", test_support::read_file(scratch), want);
    if (caps.can_read_stream) line("stream", stream_bytes(plugin, path), want);
    line("read", bytes(plugin.call(pp::Op::Read{path, kNoCap})), want);
    if (caps.can_read_range && want.size() > 10) {
        const std::uint64_t off = want.size() / 3, len = want.size() / 2;
        line("range", bytes(plugin.call(pp::Op::ReadRange{path, off, len})), want.substr(off, len));
    }
    return lines;
}

bool is_known(const Case& c, const std::string& field, char kind, const std::string& path, const std::string& line) {
    return std::any_of(c.known.begin(), c.known.end(), [&](const Known& k) {
        return field == k.field && (k.kind == '*' || k.kind == kind) && path.starts_with(k.path) &&
               line.find(k.text) != std::string::npos;
    });
}

// The disagreements between the plugin and the tool over one archive.
std::vector<std::string> sweep(const Case& c, const std::string& src, const TempFolder& tmp) {
    std::vector<std::string> lines;
    const std::string archive = tmp.sub(c.archive), out = tmp.sub("out");
    sh(expand(c.pack, src, archive, out));
    fs::create_directories(out);
    sh(expand(c.extract, src, archive, out));
    const auto want = extracted_tree(out);
    if (want.empty()) lines.push_back("the tool extracted nothing");

    test_support::PluginClient plugin({.program = test_support::program_path("plugins/" + c.plugin),
                                       .args = {archive},
                                       .io_timeout = std::chrono::seconds(60),
                                       .expect_clean_exit = true});
    auto caps_reply = plugin.call(pp::Op::QueryCaps{});
    const auto* caps = caps_reply.get_if<pp::Reply::Caps>();
    const auto got = listed_tree(plugin, "/", lines);
    auto report = [&](const std::string& field, char kind, const std::string& path, const std::string& text) {
        if (!is_known(c, field, kind, path, text)) lines.push_back(fmt::format("{} {}: {}", field, path, text));
    };
    for (const auto& [path, w] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            report("missing", w.kind, path, "the tool extracted it, the plugin does not list it");
            continue;
        }
        const Node& g = it->second;
        if (g.kind != w.kind) {
            report("kind", w.kind, path, fmt::format("plugin '{}', tool '{}'", g.kind, w.kind));
            continue;
        }
        if (w.kind != 'd' && g.size != w.size) report("size", w.kind, path, fmt::format("plugin {}, tool {}", g.size, w.size));
        // A link's own mode means nothing on Linux.
        if (w.kind != 'l' && g.mode != w.mode)
            report("mode", w.kind, path, fmt::format("plugin {:o}, tool {:o}", g.mode, w.mode));
        if (g.mtime != w.mtime) {
            // A DOS time has even seconds and its writers round up.
            const bool dos_step = g.mtime && *g.mtime % 2 == 0 && *g.mtime > *w.mtime && *g.mtime - *w.mtime < 2;
            report("mtime", w.kind, path,
                   fmt::format("plugin {}, tool {}{}", g.mtime ? fmt::format("{}", *g.mtime) : "none", *w.mtime,
                               dos_step ? " (within a DOS time step)" : ""));
        }
        if (w.kind == 'l') {
            // Reading a link gives its target.
            auto target = bytes(plugin.call(pp::Op::Read{path, kNoCap}));
            if (!target || *target != w.target)
                report("target", 'l', path,
                       fmt::format("plugin '{}', tool '{}'", target ? *target : target.error(), w.target));
        } else if (w.kind == 'f') {
            for (const auto& d : compare_bytes(plugin, caps ? caps->caps : pp::Capabilities{}, path,
                                               test_support::read_file(out + path), tmp.sub("scratch")))
                report("bytes", 'f', path, d);
        }
    }
    for (const auto& [path, g] : got) {
        if (!want.contains(path)) report("extra", g.kind, path, "the plugin lists it, the tool did not extract it");
        // Stat tells what the listing told.
        auto stated = plugin.call(pp::Op::Stat{path});
        auto* one = stated.get_if<pp::Reply::Entry>();
        if (!one) {
            report("stat", g.kind, path, test_support::describe(stated));
        } else {
            const char kind = one->entry.is_dir ? 'd' : one->entry.is_symlink ? 'l' : 'f';
            const bool same = kind == g.kind && (kind == 'd' || one->entry.size == g.size) &&
                              (one->entry.mode & 07777) == g.mode && one->entry.mtime == g.mtime;
            if (!same) report("stat", g.kind, path, "differs from the listing");
        }
    }
    // One batch of every file, as a copy of a whole folder asks for them.
    if (caps && caps->caps.can_download_batch) {
        pp::Op::DownloadBatch batch;
        std::vector<std::string> paths;
        for (const auto& [path, w] : want) {
            if (w.kind != 'f' || !got.contains(path)) continue;
            paths.push_back(path);
            batch.items.push_back({path, tmp.write(fmt::format("batch/{}", paths.size()), "")});
        }
        std::vector<pp::PluginMessage::ItemDone> items;
        auto reply = plugin.call(batch, nullptr, &items);
        if (!test_support::is_ok(reply)) report("batch", 'f', "/", test_support::describe(reply));
        std::vector<bool> failed(paths.size());
        for (const auto& item : items) {
            if (!item.failed || item.index >= paths.size()) continue;
            failed[item.index] = true;
            report("batch", 'f', paths[item.index], item.message);
        }
        if (items.size() != paths.size())
            report("batch", 'f', "/", fmt::format("{} items told of, {} asked for", items.size(), paths.size()));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!failed[i] &&
                test_support::read_file(batch.items[i].local_destination) != test_support::read_file(out + paths[i]))
                report("batch", 'f', paths[i], "the bytes differ from the tool's");
        }
    }
    return lines;
}

std::vector<Case> cases() {
    std::vector<Case> all;

    const std::string x7 = "7zz x -bd -snl -o{out} {archive} >/dev/null";
    auto seven = [&](const std::string& switches) {
        all.push_back({"7zz " + switches, "sevenvane", "a.7z",
                       "cd {src} && 7zz a -bd -snl " + switches + " {archive} . >/dev/null", x7, {"7zz"}, {}});
    };
    for (const char* m : {"LZMA", "LZMA2", "PPMd", "BZip2", "Deflate", "Copy"}) seven(fmt::format("-m0={}", m));
    // Deflate64 is not among the 7z methods read: every read is refused
    // with that reason, and nothing is served as the file.
    seven("-m0=Deflate64");
    all.back().known = {{"bytes", 'f', "", "unsupported method: 040109"},
                        {"batch", 'f', "", "unsupported method: 040109"},
                        {"target", 'l', "", "unsupported method: 040109"}};
    seven("-m0=LZMA2 -ms=off");
    seven("-mhc=off");
    seven("-snh");
    for (const char* f : {"BCJ", "ARM64", "ARM", "ARMT", "PPC", "SPARC", "IA64", "RISCV", "Delta:4"})
        seven(fmt::format("-mf={}", f));
    for (const char* m : {"LZMA", "PPMd", "BZip2", "Deflate", "Copy"}) seven(fmt::format("-mf=BCJ -m0={}", m));

    const std::string xtar = "bsdtar -xpf {archive} -C {out}";
    for (const char* f : {"ustar", "pax", "gnutar", "v7"})
        all.push_back({fmt::format("bsdtar --format {}", f), "tarvane", "a.tar",
                       fmt::format("bsdtar -cf {{archive}} --format {} -C {{src}} .", f), xtar, {"bsdtar"}, {}});
    for (const char* f : {"gnu", "oldgnu", "posix", "ustar", "v7"})
        all.push_back({fmt::format("tar --format={}", f), "tarvane", "a.tar",
                       fmt::format("tar -cf {{archive}} --format={} -C {{src}} .", f), xtar, {"tar", "bsdtar"}, {}});
    for (const char* v : {"0.0", "0.1", "1.0"})
        all.push_back({fmt::format("tar --sparse --format=pax --sparse-version={}", v), "tarvane", "a.tar",
                       fmt::format("tar -cf {{archive}} --sparse --format=pax --sparse-version={} -C {{src}} .", v),
                       xtar, {"tar", "bsdtar"}, {}});
    all.push_back({"tar --sparse --format=gnu", "tarvane", "a.tar", "tar -cf {archive} --sparse --format=gnu -C {src} .",
                   xtar, {"tar", "bsdtar"}, {}});
    for (const auto& [flag, suffix] : {std::pair{"-z", "gz"}, std::pair{"--xz", "xz"}})
        all.push_back({fmt::format("bsdtar {} --format pax", flag), "tarvane", fmt::format("a.tar.{}", suffix),
                       fmt::format("bsdtar -c {} -f {{archive}} --format pax -C {{src}} .", flag), xtar, {"bsdtar"}, {}});
    for (const auto& [flag, suffix, tool] : {std::tuple{"-z", "gz", "gzip"}, std::tuple{"-j", "bz2", "bzip2"},
                                             std::tuple{"-J", "xz", "xz"}, std::tuple{"--zstd", "zst", "zstd"}})
        all.push_back({fmt::format("tar {} --format=posix", flag), "tarvane", fmt::format("a.tar.{}", suffix),
                       fmt::format("tar -c {} -f {{archive}} --format=posix -C {{src}} .", flag), xtar,
                       {"tar", "bsdtar", tool}, {}});

    // unzip leaves the links it makes with the time of the extraction.
    const std::string xzip = "unzip -q {archive} -d {out}";
    const Known unzip_link_times{"mtime", 'l', ""};
    for (const char* level : {"-6", "-0", "-9"})
        all.push_back({fmt::format("zip -r --symlinks {}", level), "zipvane", "a.zip",
                       fmt::format("cd {{src}} && zip -q -r --symlinks {} {{archive}} .", level), xzip,
                       {"zip", "unzip"}, {unzip_link_times}});
    all.push_back({"zip -r --symlinks -Z bzip2", "zipvane", "a.zip",
                   "cd {src} && zip -q -r --symlinks -Z bzip2 {archive} .", xzip, {"zip", "unzip"}, {unzip_link_times}});
    all.push_back({"bsdtar --format zip", "zipvane", "a.zip", "bsdtar -cf {archive} --format zip -C {src} .", xzip,
                   {"bsdtar", "unzip"}, {unzip_link_times}});
    // 7zz writes zip entries in the other methods too (unzip reads only
    // some of them). It stores the time as a DOS time, rounded up to an even
    // second, and in an NTFS field, but no Unix extended timestamp: the
    // plugin shows the DOS time, which is what the entry's header says, and
    // 7zz x uses its NTFS field.
    const Known dos_times{"mtime", '*', "", "within a DOS time step"};
    for (const char* m : {"Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "XZ", "Copy"})
        all.push_back({fmt::format("7zz -tzip -mm={}", m), "zipvane", "a.zip",
                       fmt::format("cd {{src}} && 7zz a -bd -snl -tzip -mm={} {{archive}} . >/dev/null", m), x7,
                       {"7zz"}, {dos_times}});

    const std::string xiso = "xorriso -osirrox on -indev {archive} -extract / {out} 2>/dev/null";
    // xorriso gives the links it makes the time of the extraction.
    const Known link_times{"mtime", 'l', ""};
    all.push_back({"xorriso -J -R", "isovane", "a.iso", "xorriso -as mkisofs -quiet -J -R -o {archive} {src}", xiso,
                   {"xorriso"}, {link_times}});
    all.push_back({"xorriso -R", "isovane", "a.iso", "xorriso -as mkisofs -quiet -R -o {archive} {src}", xiso,
                   {"xorriso"}, {link_times}});
    all.push_back({"genisoimage -J -R", "isovane", "a.iso", "genisoimage -quiet -J -R -o {archive} {src}", xiso,
                   {"genisoimage", "xorriso"}, {link_times}});
    // Without Rock Ridge an image stores no modes: the plugin shows files as
    // 0644 and folders as 0755, where xorriso makes everything 0555 (every
    // file executable). It takes no time from the records' recording dates,
    // which xorriso gives the files it extracts.
    all.push_back({"genisoimage -J", "isovane", "a.iso", "genisoimage -quiet -J -o {archive} {src}", xiso,
                   {"genisoimage", "xorriso"},
                   {{"mode", '*', "", "plugin 644, tool 555"},
                    {"mode", 'd', "", "plugin 755, tool 555"},
                    {"mtime", '*', "", "plugin none"}}});
    all.push_back({"xorriso -as mkisofs -iso-level 3 -J -R", "isovane", "a.iso",
                   "xorriso -as mkisofs -quiet -iso-level 3 -J -R -o {archive} {src}", xiso, {"xorriso"},
                   {link_times}});
    all.push_back({"xorriso --zisofs", "isovane", "a.iso",
                   "xorriso -report_about FAILURE -outdev {archive} -map {src} / -set_filter_r --zisofs / --", xiso,
                   {"xorriso"}, {link_times}});
    all.push_back({"mkzftree + genisoimage -J -R -z", "isovane", "a.iso",
                   "rm -rf {out}.z && mkzftree {src} {out}.z && genisoimage -quiet -J -R -z -o {archive} {out}.z && "
                   "rm -rf {out}.z",
                   xiso, {"genisoimage", "xorriso", "mkzftree"}, {link_times}});
    all.push_back({"mkzftree + xorriso -J -R -z", "isovane", "a.iso",
                   "rm -rf {out}.z && mkzftree {src} {out}.z && xorriso -as mkisofs -quiet -J -R -z -o {archive} "
                   "{out}.z && rm -rf {out}.z",
                   xiso, {"xorriso", "mkzftree"}, {link_times}});

    // No Debian tool writes RAR: the samples, with bsdtar as the reader.
    const std::string data = test_support::source_dir() + "/plugins/rarvane/tests/data/";
    for (const char* name :
         {"test_read_format_rar.rar", "test_read_format_rar_compress_normal.rar", "test_read_format_rar_unicode.rar",
          "test_read_format_rar5_compressed.rar",
          "test_read_format_rar5_multiple_files_solid.rar", "test_read_format_rar5_stored_manyfiles.rar",
          "test_read_format_rar5_symlink.rar", "test_read_format_rar5_hardlink.rar",
          "test_read_format_rar5_unicode.rar"})
        all.push_back({fmt::format("rar {}", name), "rarvane", name, fmt::format("cp {} {{archive}}", q(data + name)),
                       xtar, {"bsdtar"}, {}});
    // In the RAR 4 sample with Japanese names, a link comes after its folder:
    // bsdtar -x makes it after setting the folder's time, and the folder gets
    // the time of the extraction. bsdtar -tv lists the stored time the
    // plugin shows.
    for (auto& c : all)
        if (c.archive == "test_read_format_rar_unicode.rar") c.known = {{"mtime", 'd', "/表だよ"}};
    // A RAR 4 volume set: bsdtar reads it as one stream of its volumes.
    all.push_back({"rar test_rar_multivolume_multiple_files.part1..6", "rarvane", "set.part1.rar",
                   fmt::format("for i in 1 2 3 4 5 6; do cp {}.part$i.rar $(dirname {{archive}})/set.part$i.rar; done",
                               q(data + "test_rar_multivolume_multiple_files")),
                   "cd $(dirname {archive}) && cat set.part1.rar set.part2.rar set.part3.rar set.part4.rar "
                   "set.part5.rar set.part6.rar | bsdtar -xpf - -C {out}",
                   {"bsdtar"}, {}});
    // bsdtar (libarchive 3.6) fails this one file with a CRC error after
    // extracting part of it; the plugin decodes through the same library,
    // and refuses every read of it rather than serve what did not check.
    const std::string lzss = "test_read_format_rar_multi_lzss_blocks.rar";
    all.push_back({"rar " + lzss, "rarvane", lzss, fmt::format("cp {} {{archive}}", q(data + lzss)),
                   "bsdtar -xpf {archive} -C {out} 2>/dev/null || true", {"bsdtar"},
                   {{"bytes", 'f', "/multi_lzss_blocks_test.txt", "File CRC error"},
                    {"batch", 'f', "/multi_lzss_blocks_test.txt", "File CRC error"}}});
    return all;
}

class ArchiveWriters : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        ::umask(0);  // the tools extract the stored modes as they are
        source_ = new TempFolder;
        make_tree(source_->sub("src"));
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    static TempFolder* source_;
};
TempFolder* ArchiveWriters::source_ = nullptr;

TEST_P(ArchiveWriters, PluginServesWhatTheToolExtracts) {
    const Case& c = GetParam();
    for (const char* tool : c.tools) ASSERT_TRUE(test_support::have_tool(tool)) << tool << " is missing, so no archive";
    TempFolder tmp;
    const auto lines = sweep(c, source_->sub("src"), tmp);
    std::string all;
    for (const auto& l : lines) all += fmt::format("{}: {}\n", c.label, l);
    EXPECT_TRUE(lines.empty()) << all;
}

// "<plugin>__<index>_<label>", the 7z filters as a group of their own (the
// build runs each group as a test).
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char ch : info.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    const bool filter = info.param.plugin == "sevenvane" && info.param.label.find("-mf=") != std::string::npos;
    return fmt::format("{}{}__{:02}_{}", info.param.plugin, filter ? "_filter" : "", info.index, name);
}

INSTANTIATE_TEST_SUITE_P(All, ArchiveWriters, testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace zorvik
