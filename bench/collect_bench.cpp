// A full collection on this machine's real platform: its time per call
// (median over repetitions) and the resident memory before and after 10,000
// collections on one cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/orvwin/collect.h"

namespace {

using namespace orv;

win::Options options(std::shared_ptr<win::Cache> cache) {
  win::Options o;
  o.Cache = std::move(cache);
  return o;
}

void BM_Collect(benchmark::State& state) {
  auto o = options(std::make_shared<win::Cache>());
  for (auto _ : state) {
    auto r = win::Collect(Context::background().withTimeout(std::chrono::seconds(15)), o);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Collect)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()  // the readers run on worker threads too
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// One section at a time, to see where a collection's time goes.
void BM_Section(benchmark::State& state, const char* sec) {
  auto o = options(std::make_shared<win::Cache>());
  o.Sections = {sec};
  for (auto _ : state) {
    auto r = win::Collect(Context::background().withTimeout(std::chrono::seconds(15)), o);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Section, cpu, "cpu")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Section, mem, "mem")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Section, fs, "fs")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Section, disk, "disk")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Section, net, "net")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Section, reboot, "reboot")->Unit(benchmark::kMicrosecond);

long vmRSSkB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void memoryFlat(int n) {
  auto o = options(std::make_shared<win::Cache>());
  // Warm-up: thread stacks, first-use tables, allocator pools.
  for (int i = 0; i < 200; ++i) win::Collect(Context::background(), o);
  long before = vmRSSkB();
  for (int i = 0; i < n; ++i) win::Collect(Context::background(), o);
  long after = vmRSSkB();
  std::printf("memory: VmRSS before %ld kB, after %d collects %ld kB (%+ld kB)\n", before, n, after,
              after - before);
}

}  // namespace

int main(int argc, char** argv) {
  bool mem = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-memory") {
      mem = false;
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (mem) memoryFlat(10000);
  return 0;
}
