// Lines per second through the logger (open, append, close per line under
// one lock) beside a kept-open append-mode file, and the cost of a call
// filtered out by the level threshold.
//   build-bench/bin/tamrel_logger_bench
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "tamrel_logger.h"

namespace {

void Setup(const benchmark::State&) {
  tamrel_logger_init("bench.log", 1 << 30, 2);
  tamrel_logger_set_level(TAMREL_LOG_INFO);
}

void BM_LogLine(benchmark::State& state) {
  for (auto _ : state) {
    tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]frame %d decoded in %d us", "Bench::LogLine", __LINE__, 42, 1234);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Setup(Setup)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredCall(benchmark::State& state) {
  for (auto _ : state) {
    tamrel_logger_log(TAMREL_LOG_DEBUG, "[%s,%d]frame %d decoded in %d us", "Bench::Filtered", __LINE__, 42, 1234);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredCall)->Setup(Setup)->Threads(1)->Threads(8)->UseRealTime();

// The reference: one FILE kept open in append mode, the same line format,
// one mutex, written and flushed per line.
std::FILE* g_reference = nullptr;
std::mutex g_referenceLock;

void ReferenceSetup(const benchmark::State&) { g_reference = std::fopen("/tmp/tamrel_reference.log", "ab"); }
void ReferenceTeardown(const benchmark::State&) {
  std::fclose(g_reference);
  std::remove("/tmp/tamrel_reference.log");
}

void BM_ReferenceKeptOpen(benchmark::State& state) {
  for (auto _ : state) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char line[2048];
    int n = std::snprintf(line, sizeof line, "[%4d-%02d-%02d %02d:%02d:%02d.%03d][INFO][%ld][%s,%d]frame %d decoded in %d us\n",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), static_cast<long>(syscall(SYS_gettid)),
                          "Bench::Reference", __LINE__, 42, 1234);
    std::lock_guard<std::mutex> lock(g_referenceLock);
    std::fwrite(line, 1, static_cast<size_t>(n), g_reference);
    std::fflush(g_reference);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceKeptOpen)->Setup(ReferenceSetup)->Teardown(ReferenceTeardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
