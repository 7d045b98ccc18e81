// The cost of the plugin process boundary: Stat round trips per second over
// the real socket and message schema to the fake plugin, and a 100,000-entry
// listing through RemoteVfs against decoding the very same bytes in process
// (plus the same conversion to VfsEntry). The listing plugin sends a reply it
// encoded once, so the comparison holds the transfer and the host's side.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace ph = zorvik::plugin_host;
namespace pp = zorvik::plugin_protocol;

namespace {

constexpr std::uint64_t kEntries = 100'000;

ph::PluginHostPtr& host() {
    static ph::PluginHostPtr h = ph::PluginHost::create(std::chrono::seconds(8));
    return h;
}

// The entries the listing plugin sends for "/big/<n>" (the same builder).
std::vector<pp::WireEntry> big_listing(std::uint64_t n) {
    std::vector<pp::WireEntry> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        out.push_back(pp::WireEntry{.name = fmt::format("file-{:06}", i), .mtime = 1'700'000'000, .size = i, .mode = 0100644u});
    return out;
}

void BM_StatRoundTrip(benchmark::State& state) {
    auto fs = ph::RemoteVfs::open_archive(*host(), ZORVIK_BENCH_FAKE_PLUGIN, "/bench.fake");
    if (!fs->stat("/data.bin")) {
        state.SkipWithError("fake plugin did not start");
        return;
    }
    for (auto _ : state) {
        auto st = fs->stat("/data.bin");
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ListThroughSocket(benchmark::State& state) {
    auto fs = ph::RemoteVfs::open_archive(*host(), ZORVIK_BENCH_LISTING_PLUGIN, "/bench.archive");
    const std::string path = fmt::format("/big/{}", kEntries);
    auto first = fs->list(path);
    if (!first || first->size() != kEntries) {
        state.SkipWithError("listing plugin did not answer");
        return;
    }
    for (auto _ : state) {
        auto entries = fs->list(path);
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_ListDecodedInProcess(benchmark::State& state) {
    const std::string bytes =
        pp::encode_message(pp::PluginMessage::Response{1, pp::Reply::Entries{big_listing(kEntries)}});
    state.counters["bytes"] = static_cast<double>(bytes.size());
    for (auto _ : state) {
        auto msg = pp::decode_message(bytes);
        auto& wire = (*msg)->get_if<pp::PluginMessage::Response>()->reply.get_if<pp::Reply::Entries>()->entries;
        std::vector<zorvik::vfs::VfsEntry> out;
        out.reserve(wire.size());
        for (auto& e : wire)
            if (!ph::is_unsafe_entry_name(e.name)) out.push_back(ph::vfs_entry_from_wire(std::move(e)));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_StatRoundTrip)->UseRealTime();
BENCHMARK(BM_ListThroughSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDecodedInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds_per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.iterations > 0 && !r.error_occurred)
                seconds_per_iteration[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.seconds_per_iteration;
    auto find = [&](const std::string& prefix) -> double {
        for (auto& [name, secs] : t)
            if (name.starts_with(prefix)) return secs;
        return 0;
    };
    const double stat = find("BM_StatRoundTrip");
    const double socket = find("BM_ListThroughSocket");
    const double local = find("BM_ListDecodedInProcess");
    if (stat > 0) std::printf("stat round trips per second: %.0f\n", 1.0 / stat);
    if (socket > 0 && local > 0) {
        const double ratio = socket / local;
        std::printf("list of %llu entries: socket %.2f ms, in-process decode %.2f ms, ratio %.2fx (limit 1.50x): %s\n",
                    static_cast<unsigned long long>(kEntries), socket * 1e3, local * 1e3, ratio,
                    ratio <= 1.5 ? "ok" : "TOO SLOW");
    }
    host().reset();
    benchmark::Shutdown();
    return 0;
}
