#pragma once
// What every benchmark program shares: input sizes that the environment may shrink (the CTest
// smoke runs give each benchmark a tiny input), and a main for Google Benchmark programs that
// fails when a benchmark reported an error, so that a broken benchmark cannot pass unseen.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brisel::bench {

// A whole number from the environment variable `name`, or `fallback` when it is unset or not a
// positive number.
inline std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' && n > 0 ? static_cast<std::size_t>(n) : fallback;
}

// Passes every report to the display reporter chosen by the flags and remembers whether a run
// ended in an error.
class ErrorCountingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorCountingReporter(benchmark::BenchmarkReporter* display) : display_(display) {}
  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.error_occurred) {
        ++errors;
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
      }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }
  int errors = 0;

 private:
  benchmark::BenchmarkReporter* display_;
};

// Runs the benchmarks the flags select; exit status 1 when one reported an error or none ran.
inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorCountingReporter reporter(benchmark::CreateDefaultDisplayReporter());
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.errors == 0 && ran > 0 ? 0 : 1;
}

}  // namespace brisel::bench

#define BRISEL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::brisel::bench::run_benchmarks(argc, argv); }
