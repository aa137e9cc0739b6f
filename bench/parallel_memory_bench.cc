// How this machine's memory scales with threads, the ceiling of the
// accounting stage's shards: each thread reads its own table at random
// places, a few loads in flight as the repeat window has them, on 1, 2, 4
// and 8 threads at once; beside it a loop of arithmetic alone. Prints the least
// time a thread took over five interleaved rounds, and the slowest
// thread's time against one thread alone. Where the memory ratio is well
// above 1 while the arithmetic stays at 1, threads that share the memory
// path slow each other down, and shards cannot scale past it.
//
// Build: cmake -B build-bench -DFERLUX_BENCH=ON -DCMAKE_BUILD_TYPE=Release
// Run:   build-bench/bench/parallel_memory_bench [MiB a thread, default 4 and 32]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/prefetch.h"

namespace ferlux {
namespace {

constexpr std::uint64_t kSteps = 20'000'000;
constexpr std::uint64_t kPrefetchAhead = 4;

std::uint64_t Mix(std::uint64_t x) { return x * 6364136223846793005ull + 1442695040888963407ull; }

// Reads table at pseudo-random places, each prefetched a few steps before.
std::uint64_t RandomReads(const std::vector<std::uint64_t>& table) {
  const std::uint64_t size = table.size();
  std::uint64_t ahead = 1;
  for (std::uint64_t i = 0; i < kPrefetchAhead; ++i) ahead = Mix(ahead);
  std::uint64_t place = 1;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < kSteps; ++i) {
    ahead = Mix(ahead);
    PrefetchLine(&table[(ahead >> 20) % size]);
    place = Mix(place);
    sum += table[(place >> 20) % size] ^ (sum >> 3);
  }
  return sum;
}

std::uint64_t Arithmetic() {
  std::uint64_t x = 1;
  for (std::uint64_t i = 0; i < 20 * kSteps; ++i) x = Mix(x) ^ (x >> 7);
  return x;
}

// Seconds each of `threads` threads took for work, all started together.
template <class Work>
std::vector<double> RunTogether(int threads, Work work) {
  std::vector<double> seconds(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const auto start = std::chrono::steady_clock::now();
      volatile std::uint64_t sink = work(t);
      (void)sink;
      seconds[static_cast<std::size_t>(t)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (std::thread& thread : running) thread.join();
  return seconds;
}

void Compare(const std::string& label, auto work) {
  constexpr int kThreadCounts[] = {1, 2, 4, 8};
  double slowest_least[4] = {1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 4; ++i) {
      const std::vector<double> seconds = RunTogether(kThreadCounts[i], work);
      slowest_least[i] =
          std::min(slowest_least[i], *std::max_element(seconds.begin(), seconds.end()));
    }
  }
  std::printf("%-28s 1 thread %.3f s", label.c_str(), slowest_least[0]);
  for (int i = 1; i < 4; ++i) {
    std::printf("; slowest of %d %.3f s (%.2fx)", kThreadCounts[i], slowest_least[i],
                slowest_least[i] / slowest_least[0]);
  }
  std::printf("\n");
}

void CompareTables(std::size_t mib) {
  std::vector<std::vector<std::uint64_t>> tables(8);
  std::mt19937_64 random(1);
  for (auto& table : tables) {
    table.resize((mib << 20) / sizeof(std::uint64_t));
    for (std::uint64_t& word : table) word = random();
  }
  const std::string label = "random reads, " + std::to_string(mib) + " MiB each";
  Compare(label, [&](int t) { return RandomReads(tables[static_cast<std::size_t>(t)]); });
}

}  // namespace
}  // namespace ferlux

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) ferlux::CompareTables(std::strtoul(argv[i], nullptr, 10));
  } else {
    ferlux::CompareTables(4);
    ferlux::CompareTables(32);
  }
  ferlux::Compare("arithmetic only", [](int) { return ferlux::Arithmetic(); });
  return 0;
}
