/*
 * Runs search jobs against the real search program and against shell scripts that play its part,
 * then compares the updates they produce. The program gets a manifest file and answers with one
 * JSON object per line; the host turns these lines, and the way the process ends, into updates on
 * a channel. A typical test builds a job with the fixture, lets run_search_job block until the
 * search is over and only then drains the receiver, so the channel must have room for every
 * update. TMPDIR points at a folder of the fixture's own, which lets the tests see whether a run
 * folder was left behind.
 */
#include "search_host/search_host.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::search_host;
using zorvik::test_support::read_text;
using zorvik::test_support::ScopedEnv;
using zorvik::test_support::TempFolder;
using Kind = SearchUpdate::Kind;

namespace {

// A private system temporary folder for the run folders of one test.
struct Fixture {
    TempFolder tmp;
    TempFolder work;
    // Declared after tmp because it needs its path. Destruction runs in reverse, so the variable
    // is put back before the folder it names is removed.
    ScopedEnv env{"TMPDIR", tmp.path()};

    std::vector<std::string> run_folders() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(tmp.path().c_str());
        // If the folder could not be opened, the null handle ends the loop at once and the result
        // is empty.
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n.rfind("zorvik-search-", 0) == 0) out.push_back(n);
        }
        if (d) ::closedir(d);
        return out;
    }

    // A fake search program: a shell script.
    std::string fake(const std::string& body) {
        // One counter for the whole process, so two scripts never share a name, even inside one
        // fixture.
        static int n = 0;
        auto path = work.write("fake" + std::to_string(++n) + ".sh", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    SearchJob job(const std::string& program, zorvik::base::Sender<SearchUpdate> tx) {
        SearchJob j;
        j.program = program;
        j.root = work.path();
        // Shared ownership lets a test keep a copy of the flag and set it from another thread
        // after the job itself has been moved away.
        j.cancel = std::make_shared<std::atomic<bool>>(false);
        j.updates = std::move(tx);
        j.poll = std::chrono::milliseconds(20);
        return j;
    }
};

// Takes what is there and stops at the first empty read without waiting. It gives the full list
// only once the search has ended.
std::vector<SearchUpdate> drain(zorvik::base::Receiver<SearchUpdate>& rx) {
    std::vector<SearchUpdate> out;
    while (auto u = rx.try_recv()) out.push_back(std::move(*u));
    return out;
}

std::vector<SearchUpdate> run_to_end(SearchJob job, zorvik::base::Receiver<SearchUpdate>& rx) {
    run_search_job(std::move(job));
    return drain(rx);
}

TEST(SearchHost, RealProgram) {
    Fixture f;
    f.work.write("tree/a.txt", "hello\n");
    f.work.write("tree/b.txt", "nothing\n");
    f.work.write("tree/sub/c.rs", "say Hello\n");
    auto log = SearchLog::create();
    ASSERT_TRUE(log) << log.error();
    {
        // Old text is put into the log so that the empty file at the end proves that a new search
        // clears it.
        FILE* old = std::fopen(log->path().c_str(), "w");
        std::fputs("entries of an earlier search\n", old);
        std::fclose(old);
    }
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(zorvik::test_support::program_path("zorvik_search"), std::move(tx));
    j.root = f.work.sub("tree");
    // The query is lower case and no case option is set, yet "say Hello" is expected as a hit, so
    // matching ignores case by default.
    j.content = ContentQuery{"hello", SearchMode::Literal};
    j.log_path = log->path();
    auto updates = run_to_end(std::move(j), rx);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), (SearchUpdate{Kind::Done, {}}));
    // Collected in a set because the order in which the two files are found is not part of the
    // check.
    std::set<std::string> hits;
    for (const auto& u : updates) {
        if (u.kind == Kind::Hit) hits.insert(u.text);
    }
    EXPECT_EQ(hits, (std::set<std::string>{f.work.sub("tree/a.txt"), f.work.sub("tree/sub/c.rs")}));
    EXPECT_TRUE(f.run_folders().empty());
    EXPECT_EQ(read_text(log->path()), "");
}

TEST(SearchHost, ManifestCommandLineAndEnvironment) {
    Fixture f;
    std::string out = f.work.mkdir("out");
    // The script gets the manifest path as its second argument. It copies content and permissions
    // to a folder of the test, because the run folder is gone when the search ends.
    auto prog = f.fake("stat -c %a \"$2\" > " + out + "/perm\ncat \"$2\" > " + out + "/manifest\necho \"$1 $ZORVIK_BACKTRACE\" > " +
                       out + "/args\necho '{\"v\":1,\"done\":{}}'");
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(prog, std::move(tx));
    // This folder need not exist, since the script only copies the manifest and never searches.
    j.root = "/r";
    j.mask = "*.rs";
    // The three flags are case_sensitive, whole_word and negative, in that order. The quote in the
    // query checks escaping: q" must appear as q\" in the manifest.
    j.content = ContentQuery{"q\"", SearchMode::Regex, true, false, false};
    auto updates = run_to_end(std::move(j), rx);
    EXPECT_EQ(updates, (std::vector<SearchUpdate>{{Kind::Done, {}}}));
    EXPECT_EQ(read_text(out + "/perm"), "600\n");
    EXPECT_EQ(read_text(out + "/args"), "--manifest 1\n");
    // Compared as exact text, so the order of the keys matters, and a job without a log must write
    // null for log_path.
    EXPECT_EQ(read_text(out + "/manifest"),
              R"({"v":1,"root":"/r","mask":"*.rs","exclude":"","follow_symlinks":false,)"
              R"("content":{"query":"q\"","mode":"regex","case_sensitive":true,"whole_word":false,"negative":false},)"
              R"("skip_paths":[],"log_path":null})");
    EXPECT_TRUE(f.run_folders().empty());
}

TEST(SearchHost, CrashesRestartPastTheFileAndGiveUpAtTheFifth) {
    Fixture f;
    std::string state = f.work.mkdir("state");
    // Run n announces a checkpoint, records its skip list and dies by SIGSEGV.
    auto prog = f.fake("n=$(cat " + state + "/n 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + state +
                       "/n\n"
                       "sed 's/.*\"skip_paths\":\\(\\[[^]]*\\]\\).*/\\1/' \"$2\" >> " + state + "/skips\n"
                       "echo >> " + state + "/skips\n"
                       "case $n in 1) p=/a/b;; 2) p=/a//b/;; *) p=/c;; esac\n"
                       "echo \"{\\\"v\\\":1,\\\"checkpoint\\\":{\\\"path\\\":\\\"$p\\\"}}\"\n"
                       "kill -SEGV $$");
    auto log = SearchLog::create();
    ASSERT_TRUE(log);
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(prog, std::move(tx));
    j.log_path = log->path();
    auto updates = run_to_end(std::move(j), rx);
    // Run 1 dies at /a/b, which is put on the skip list. Run 2 names /a//b/, the same path by
    // components, so nothing is added. Run 3 dies at /c, which joins the list for run 4. Runs 4
    // and 5 die there again, and after the fifth crash an error ends the search without a sixth
    // run.
    std::vector<SearchUpdate> want = {{Kind::Crashed, "/a/b"}, {Kind::Crashed, "/a//b/"}, {Kind::Crashed, "/c"},
                                      {Kind::Crashed, "/c"},   {Kind::Crashed, "/c"},
                                      {Kind::Error, "search worker crashed 5 times in a row \xE2\x80\x94 aborting. See the search log for details."}};
    EXPECT_EQ(updates, want);
    EXPECT_EQ(read_text(state + "/skips"),
              "[]\n[\"/a/b\"]\n[\"/a/b\"]\n[\"/a/b\",\"/c\"]\n[\"/a/b\",\"/c\"]\n");
    std::string text = read_text(log->path());
    // The bracket at the end belongs to the second entry, so this also checks the blank line
    // between entries.
    EXPECT_NE(text.find("Z] subprocess died (signal=11) while scanning /a/b\n\n["), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 1), "[");
    EXPECT_TRUE(f.run_folders().empty());
}

TEST(SearchHost, SilentExitCountsAsCrashOnUnknown) {
    Fixture f;
    auto prog = f.fake("exit 0");
    auto log = SearchLog::create();
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(prog, std::move(tx));
    j.log_path = log->path();
    auto updates = run_to_end(std::move(j), rx);
    // Five crashes and the closing error. An exit code of 0 does not help a program that never
    // sent a done line, and without a checkpoint or a signal both are reported as unknown.
    ASSERT_EQ(updates.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(updates[i], (SearchUpdate{Kind::Crashed, "<unknown>"}));
    EXPECT_EQ(updates[5].kind, Kind::Error);
    EXPECT_NE(read_text(log->path()).find("(signal=unknown) while scanning <unknown>"), std::string::npos);
}

TEST(SearchHost, GarbageLinesAreSkipped) {
    Fixture f;
    zorvik::test_support::CaptureLog capture;
    // Bytes that are not UTF-8, text that is not JSON, an array, a hit with a missing or numeric
    // path and an unknown key give no update. Neither does a checkpoint, which only marks a
    // position. The carriage return before a line feed is dropped, and the error line ends the
    // search, so /late never arrives.
    auto prog = f.fake(
        "printf '\\377\\376\\n'\n"
        "echo 'not json'\n"
        "echo '[1,2]'\n"
        "echo '{\"v\":1,\"hit\":{}}'\n"
        "echo '{\"v\":1,\"hit\":{\"path\":5}}'\n"
        "echo '{\"v\":1,\"other\":{\"path\":\"/o\"}}'\n"
        "echo '{\"v\":1,\"checkpoint\":{\"path\":\"/x\"}}'\n"
        "printf '{\"v\":1,\"hit\":{\"path\":\"/ok\"}}\\r\\n'\n"
        "echo '{\"v\":1,\"failed\":{\"path\":\"/f\",\"kind\":\"panic\"}}'\n"
        "echo '{\"v\":1,\"error\":{\"kind\":\"invalid_mask\"}}'\n"
        "echo '{\"v\":1,\"hit\":{\"path\":\"/late\"}}'");
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    auto updates = run_to_end(f.job(prog, std::move(tx)), rx);
    EXPECT_EQ(updates, (std::vector<SearchUpdate>{{Kind::Hit, "/ok"}, {Kind::Failed, "/f"}, {Kind::Error, "worker reported an error"}}));
    EXPECT_TRUE(capture.contains("skipped a line of the search program that is not UTF-8"));
}

TEST(SearchHost, UndecodableLineThenSilenceDoesNotHang) {
    Fixture f;
    // Output ends after a line that is not UTF-8, but the program stays alive.
    auto prog = f.fake("printf '\\377\\n{\"v\":1,\"hit\":{\"path\":\"/a\"}}\\n'\nexec >&-\nexec sleep 30");
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(prog, std::move(tx));
    auto cancel = j.cancel;
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    auto updates = run_to_end(std::move(j), rx);
    stopper.join();
    // Well below the 30 seconds of the script's sleep, so waiting for the program to finish by
    // itself would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(updates, (std::vector<SearchUpdate>{{Kind::Hit, "/a"}, {Kind::Cancelled, {}}}));
    EXPECT_TRUE(f.run_folders().empty());
}

TEST(SearchHost, CancelWhileTheProgramIsSilent) {
    Fixture f;
    std::string pidfile = f.work.sub("pid");
    // The shell writes its own process id and exec keeps that id for sleep, so the file names the
    // process that must be killed.
    auto prog = f.fake("echo $$ > " + pidfile + "\nexec sleep 30");
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(prog, std::move(tx));
    j.poll = std::chrono::milliseconds(100);
    auto cancel = j.cancel;
    std::chrono::steady_clock::time_point set_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        set_at = std::chrono::steady_clock::now();
        cancel->store(true);
    });
    auto updates = run_to_end(std::move(j), rx);
    auto ended = std::chrono::steady_clock::now();
    // The other thread writes set_at. Joining it first makes reading that value below free of a
    // data race.
    stopper.join();
    EXPECT_LT(ended - set_at, std::chrono::milliseconds(1000));  // one poll, with room for a loaded machine
    EXPECT_EQ(updates, (std::vector<SearchUpdate>{{Kind::Cancelled, {}}}));
    EXPECT_TRUE(f.run_folders().empty());
    pid_t pid = std::stoi(read_text(pidfile));
    // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
    // would still be found, so a failure here shows that it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0) << "the program was killed and reaped";
}

TEST(SearchHost, CancelledBeforeTheFirstRun) {
    Fixture f;
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(f.fake("echo started > " + f.work.sub("started")), std::move(tx));
    j.cancel->store(true);
    EXPECT_EQ(run_to_end(std::move(j), rx), (std::vector<SearchUpdate>{{Kind::Cancelled, {}}}));
    EXPECT_TRUE(f.run_folders().empty());
    // The script would have created this file, so its absence shows that the program was never
    // started.
    EXPECT_EQ(::access(f.work.sub("started").c_str(), F_OK), -1);
}

TEST(SearchHost, ProgramThatCannotStart) {
    Fixture f;
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    auto updates = run_to_end(f.job("/nonexistent/zorvik_search", std::move(tx)), rx);
    // A program that cannot be started gives one error straight away; it is not counted as a crash
    // and tried again.
    EXPECT_EQ(updates, (std::vector<SearchUpdate>{
                           {Kind::Error, "spawn /nonexistent/zorvik_search: No such file or directory (os error 2)"}}));
    EXPECT_TRUE(f.run_folders().empty());
}

TEST(SearchHost, ReceiverGoneEndsTheSearch) {
    Fixture f;
    auto prog = f.fake("while :; do echo '{\"v\":1,\"hit\":{\"path\":\"/a\"}}'; done");
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    SearchJob j = f.job(prog, std::move(tx));
    { auto gone = std::move(rx); }
    auto start = std::chrono::steady_clock::now();
    run_search_job(std::move(j));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(f.run_folders().empty());
}

// Lines cut across reads, a line longer than the read block, a final line
// without its line feed and a long run of hits all arrive whole and in order.
TEST(SearchHost, LinesOfEveryLengthArriveWhole) {
    Fixture f;
    const std::string long_name = "/" + std::string(700000, 'x');
    f.work.write("long", "{\"v\":1,\"hit\":{\"path\":\"" + long_name + "\"}}\n");
    // The first break falls inside the key "path". The second printf finishes that line and begins
    // the next one, so a single read can hold the end of one line and the start of another.
    auto prog = f.fake(
        "printf '{\"v\":1,\"hit\":{\"pa'\nsleep 0.1\nprintf 'th\":\"/cut\"}}\\n{\"v\":1,\"fai'\nsleep 0.1\n"
        "printf 'led\":{\"path\":\"/f\",\"kind\":\"panic\"}}\\r\\n'\n"
        "cat " +
        f.work.sub("long") +
        "\n"
        "i=0; while [ $i -lt 3000 ]; do echo \"{\\\"v\\\":1,\\\"hit\\\":{\\\"path\\\":\\\"/n$i\\\"}}\"; i=$((i+1)); "
        "done\n"
        "printf '{\"v\":1,\"done\":{\"reason\":\"complete\"}}'");
    // Nothing is received until the run is over, so the channel must hold all 3004 updates: three
    // lines first, 3000 hits and the final one. The size of 16384 leaves room.
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(1 << 14);
    auto updates = run_to_end(f.job(prog, std::move(tx)), rx);
    std::vector<SearchUpdate> want = {{Kind::Hit, "/cut"}, {Kind::Failed, "/f"}, {Kind::Hit, long_name}};
    for (int i = 0; i < 3000; ++i) want.push_back({Kind::Hit, "/n" + std::to_string(i)});
    want.push_back({Kind::Done, {}});
    ASSERT_EQ(updates.size(), want.size());
    EXPECT_EQ(updates, want);
}

// A line past the longest kept is dropped with a warning; the lines after it
// are read as usual.
TEST(SearchHost, OverLongLineIsDropped) {
    Fixture f;
    zorvik::test_support::CaptureLog capture;
    // The middle line carries 17,000,000 letters made from zero bytes by tr. Its neighbours show
    // that reading picks up again at the next line feed.
    auto prog = f.fake(
        "echo '{\"v\":1,\"hit\":{\"path\":\"/before\"}}'\n"
        "printf '{\"v\":1,\"hit\":{\"path\":\"/'; head -c 17000000 /dev/zero | tr '\\0' x; echo '\"}}'\n"
        "echo '{\"v\":1,\"hit\":{\"path\":\"/after\"}}'\n"
        "echo '{\"v\":1,\"done\":{}}'");
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    auto updates = run_to_end(f.job(prog, std::move(tx)), rx);
    EXPECT_EQ(updates, (std::vector<SearchUpdate>{{Kind::Hit, "/before"}, {Kind::Hit, "/after"}, {Kind::Done, {}}}));
    EXPECT_TRUE(capture.contains("dropped an over-long line of the search program"));
}

TEST(SearchHost, LogIsPrivateAndNeverWrittenThroughALink) {
    Fixture f;
    auto log = SearchLog::create();
    ASSERT_TRUE(log);
    struct stat st;
    ASSERT_EQ(::stat(log->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string folder = log->path().substr(0, log->path().rfind('/'));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    { auto moved = std::move(*log); }
    // The log was moved into the block above and destroyed at its end, and that must remove the
    // folder together with the file.
    EXPECT_EQ(::access(folder.c_str(), F_OK), -1) << "the log's folder goes with it";

    auto victim = f.work.write("victim", "keep");
    std::string link = f.work.sub("planted.log");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    auto [tx, rx] = zorvik::base::make_channel<SearchUpdate>(kUpdateChannelSize);
    // This script exits without a done line, so the search has crashes to log. If the log were
    // opened through the link, the text of the victim file would change.
    SearchJob j = f.job(f.fake("exit 0"), std::move(tx));
    j.log_path = link;
    run_to_end(std::move(j), rx);
    EXPECT_EQ(read_text(victim), "keep");
}

TEST(SearchHost, SamePathComparesComponents) {
    // Doubled slashes, a trailing slash and "." components make no difference, but a leading slash
    // does. Whole components are compared, so /a/b is not the same as /a/bc.
    EXPECT_TRUE(same_path("/a/b", "/a//b/"));
    EXPECT_TRUE(same_path("/a/./b", "/a/b"));
    EXPECT_FALSE(same_path("/a/b", "a/b"));
    EXPECT_FALSE(same_path("/a/b", "/a/bc"));
    EXPECT_TRUE(same_path("<unknown>", "<unknown>"));
    EXPECT_EQ(crash_entry("2024-05-01T08:30:05Z", 11, "/a"),
              "[2024-05-01T08:30:05Z] subprocess died (signal=11) while scanning /a\n\n");
}

}  // namespace
