// push and pop through work_queue beside a plain deque + mutex + condition
// variable queue, measured in the same run; prints the time ratio at the end.
//
//   queue_bench [google benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue/work_queue.h"

struct work_item {
  int n;
};

namespace {

// The simplest blocking queue one would write instead.
class baseline_queue {
 public:
  void push(work_item* item) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      entries_.push_back(item);
    }
    cond_.notify_one();
  }

  work_item* pop() {
    std::unique_lock<std::mutex> g(mutex_);
    cond_.wait(g, [this] { return !entries_.empty(); });
    work_item* item = entries_.front();
    entries_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<work_item*> entries_;
};

constexpr int batch = 1 << 14;  // items moved per iteration

// How a consumer takes: one item per call, or as the engine's workers take
// from work_queue, up to 16 at once but at most a share of what is queued.
enum class taking { one, as_workers };

template <class Queue, taking how>
long take_items(Queue& q, int count, int consumers) {
  long sum = 0;
  if constexpr (how == taking::one) {
    for (int i = 0; i < count; ++i) sum += q.pop()->n;
  } else {
    work_item* out[16];
    for (int left = count; left > 0;) {
      const std::size_t n = q.pop_some(out, std::min(left, 16), static_cast<std::size_t>(consumers));
      for (std::size_t i = 0; i < n; ++i) sum += out[i]->n;
      left -= static_cast<int>(n);
    }
  }
  return sum;
}

// Producers and consumers live for the whole benchmark; each iteration they
// move one batch between two barriers, so thread start-up is not measured.
template <class Queue, taking how = taking::one>
void push_pop(benchmark::State& state, int producers, int consumers) {
  std::vector<work_item> items(batch);
  Queue q;
  std::barrier sync(producers + consumers + 1);
  std::atomic<bool> done{false};
  std::atomic<long> checksum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (;;) {
        sync.arrive_and_wait();
        if (done.load()) return;
        for (int i = p; i < batch; i += producers) q.push(&items[i]);
        sync.arrive_and_wait();
      }
    });
  for (int c = 0; c < consumers; ++c)
    threads.emplace_back([&, c] {
      for (;;) {
        sync.arrive_and_wait();
        if (done.load()) return;
        // Consumer c takes as many items as there are indices c, c + consumers, ...
        checksum.fetch_add(take_items<Queue, how>(q, (batch - c + consumers - 1) / consumers, consumers));
        sync.arrive_and_wait();
      }
    });
  for (auto _ : state) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  done.store(true);
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  benchmark::DoNotOptimize(checksum.load());
  state.SetItemsProcessed(state.iterations() * batch);
}

// Shows every run as usual and keeps the real time per iteration of each
// benchmark, so main can print the ratios once all have run.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration)
        samples_[name].push_back(r.GetAdjustedRealTime());
      else if (r.aggregate_name == "median")
        medians_[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(reports);
  }

  // Median real time per iteration; negative when the benchmark did not run.
  double time_of(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto s = samples_.find(name);
    if (s == samples_.end() || s->second.empty()) return -1;
    std::vector<double> v = s->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

struct shape {
  const char* name;
  int producers, consumers;
};
constexpr shape shapes[] = {{"1p1c", 1, 1}, {"2p2c", 2, 2}};

}  // namespace

int main(int argc, char** argv) {
  // Several interleaved repetitions by default: the machine may be shared,
  // and a median of alternating runs is fairer to both queues. Flags given on
  // the command line come later and win.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=7"),
                          const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                          const_cast<char*>("--benchmark_min_time=0.2")};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  for (const shape& s : shapes) {
    benchmark::RegisterBenchmark((std::string("push_pop_") + s.name + "/work_queue").c_str(),
                                 push_pop<work_queue>, s.producers, s.consumers)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("push_pop_") + s.name + "/work_queue_as_workers").c_str(),
                                 push_pop<work_queue, taking::as_workers>, s.producers, s.consumers)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("push_pop_") + s.name + "/baseline").c_str(),
                                 push_pop<baseline_queue>, s.producers, s.consumers)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }

  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio work_queue / baseline (median real time, lower is better; target <= 1.5, moonshot < 1.0)\n");
  for (const shape& s : shapes) {
    const std::string prefix = std::string("push_pop_") + s.name;
    const double base = reporter.time_of(prefix + "/baseline");
    for (const char* way : {"work_queue", "work_queue_as_workers"}) {
      const double ours = reporter.time_of(prefix + "/" + way);
      if (ours <= 0 || base <= 0) continue;
      const double ratio = ours / base;
      std::printf("  %s %-22s %.2f  (%.1f ns vs %.1f ns per item)  %s\n", s.name,
                  std::string(way) == "work_queue" ? "one pop at a time:" : "taken as workers take:", ratio,
                  ours * 1000 / batch, base * 1000 / batch,
                  ratio <= 1.0 ? "met, moonshot met" : ratio <= 1.5 ? "met" : "MISSED");
    }
  }
  return 0;
}
