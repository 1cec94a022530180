// Benchmark of listening: the service process over a store, the built tool listening to it, and a
// writer in this process that commits one new task per transaction. Measured in the same run, on
// the local road and over TLS on loopback:
// - latency from a commit to the moment its created block has reached this end of the pipe
//   (median, 99th percentile and the worst over a few thousand changes at a steady rate);
// - for rising commit rates, the rate the writer achieved beside the rate the tool printed, the
//   lag after the last commit and the tool's peak memory; the highest rate the tool keeps up with
//   (everything printed within kKeptUpMs of the last commit, no growing lag) is reported;
// - the same latency and a rate of 1000/s seen by a pull of this process on the local road
//   (AcquireUpdates without the tool), which tells the service's part of the latency from the
//   tool's;
// - the service's idle cost with 1 and with 100 parked listeners and no changes: its CPU time
//   (from /proc/PID/stat) as a share of one core, and its thread count; the 99 beside the tool
//   listen as the tool does at the service's version (AcquireUpdates at 1, ReadSubscription
//   later).
//
// Usage: listen_bench [latency changes (default 3000)] [seconds per rate (default 3)]
//                     [view manager version the service offers (default 1)]
//                     [idle seconds (default 30)] [the service's long poll in ms (default: its
//                     own)]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/plain_mutex.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/utils.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/storrow/store_database.h"
#include "platform/storrow/store_writer.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/testing/view_requests.h"
#include "tests/run_tool.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-Pa55word";
constexpr double kKeptUpMs = 250;
constexpr char kMarker[] = "Title (Common::String) = bench-";

// An object of `type` numbered `n`, its title carrying the number the reader looks for.
std::unique_ptr<Por::Construction::Unit> MakeTask(const Por::Construction::UnitFactory& factory,
                                                  uint32_t n, const std::u16string& type) {
  Por::GuidValue guid{};
  guid.data1 = n;
  guid.data2 = 0x1157;
  auto key = factory.CreateGuid(guid);
  Por::Util::AddTrait(*key, Por::NameKey("PrimaryKey"), factory.CreateNil(), factory);
  auto task = factory.CreateComposite();
  Por::Util::SetProperty(*task, Por::NameKey("ID"), std::move(key), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Title"),
                         factory.CreateString(Common::Utf8ToUtf16("bench-" + std::to_string(n))),
                         factory);
  Por::Util::SetProperty(*task, Por::NameKey("Owner"), factory.CreateString(u"Mira Holt"), factory);
  Por::Util::AddTrait(*task, Por::NameKey("Is"), factory.CreateString(type), factory);
  return task;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

long PeakKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The CPU time (user and system) that the process or thread whose stat file is `path` has used so
// far, in seconds; -1 unknown.
double CpuSeconds(const std::string& path) {
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields are counted after it (the state is 3rd).
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  const char* at = text.c_str() + close + 1;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    char* end = nullptr;
    while (*at == ' ') ++at;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (field >= 14) ticks += value;  // utime, stime
    if (field == 3) {
      ++at;  // the state is a letter
    } else {
      at = end;
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double CpuSeconds(int pid) { return CpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU time of the store library's threads of process `pid` (named "storrow-..."), in seconds.
double StoreCpuSeconds(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double seconds = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("storrow-", 0) == 0) seconds += std::max(0.0, CpuSeconds(task.path() / "stat"));
  }
  return seconds;
}

long Threads(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

struct Idle {
  double corePercent = 0;   // CPU time over wall time, as a share of one core
  double storePercent = 0;  // the same for the store library's threads
  long threads = 0;         // the most seen while idle
  long lastThreads = 0;     // at the end
};

// Watches the idle process `pid` for `seconds`.
Idle MeasureIdle(int pid, double seconds) {
  const double cpuBefore = CpuSeconds(pid);
  const double storeBefore = StoreCpuSeconds(pid);
  const auto start = Clock::now();
  Idle idle;
  idle.threads = Threads(pid);
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(500ms);
    idle.threads = std::max(idle.threads, Threads(pid));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  idle.lastThreads = Threads(pid);
  idle.corePercent = 100 * (CpuSeconds(pid) - cpuBefore) / wall;
  idle.storePercent = 100 * (StoreCpuSeconds(pid) - storeBefore) / wall;
  return idle;
}

// Listeners of this process beside the tool, as the tool listens at the service's version: each a
// dynamic view (version 1) or a subscriber with one channel (later versions) of a type without
// objects, pulled without pause on a thread of its own, over local connections of at most
// kViewsPerConnection of them (the service's bound per connection).
class ParkedViews {
 public:
  static constexpr int kViewsPerConnection = 50;

  ParkedViews(int count, bool channels) : channels_(channels) {
    for (int i = 0; i < count; ++i) {
      if (i % kViewsPerConnection == 0) {
        std::unique_ptr<Binding::AccessPoint> point;
        const Common::Error connected = ParvelTesting::ConnectLocal(33, point);
        if (connected.GetCode() != 0) throw connected;
        points_.push_back(std::move(point));
      }
      Binding::AccessPoint& point = *points_.back();
      views_.emplace_back(&point, channels ? Subscribe(point) : OpenView(point));
    }
    for (const auto& [point, id] : views_) {
      pullers_.emplace_back([this, channels, point = point, id = id] {
        while (!stop_) {
          ViewhostTesting::Updates updates;
          Dml::ViewManagement::SubscriptionContent content;
          std::unique_ptr<Binding::Request> pull =
              channels ? Dml::ViewManagement::MakeReadSubscriptionRequest(id, content)
                       : ViewhostTesting::AcquireUpdatesRequest(id, updates);
          if (Binding::ExecuteRequest(*point, pull).GetCode() != 0) return;
        }
      });
    }
  }
  ~ParkedViews() {
    stop_ = true;
    // Closing a view or ending a subscriber ends its parked pull at once.
    for (const auto& [point, id] : views_) {
      std::unique_ptr<Binding::Request> close =
          channels_ ? Dml::ViewManagement::MakeUnsubscribeRequest(id)
                    : ViewhostTesting::CloseViewRequest(id);
      Binding::ExecuteRequest(*point, close);
    }
    for (std::thread& puller : pullers_) puller.join();
  }

 private:
  static uint32_t OpenView(Binding::AccessPoint& point) {
    uint32_t viewId = 0;
    ViewhostTesting::Snapshot snapshot;
    std::unique_ptr<Binding::Request> open =
        ViewhostTesting::DynamicViewRequest(u"BenchIdle", viewId, snapshot);
    const Common::Error opened = Binding::ExecuteRequest(point, open);
    if (opened.GetCode() != 0) throw opened;
    return viewId;
  }
  static uint32_t Subscribe(Binding::AccessPoint& point) {
    Dml::ViewManagement::Subscription subscription;
    std::unique_ptr<Binding::Request> subscribe =
        Dml::ViewManagement::MakeSubscribeRequest({}, subscription);
    const Common::Error subscribed = Binding::ExecuteRequest(point, subscribe);
    if (subscribed.GetCode() != 0) throw subscribed;
    Dml::ViewManagement::TopicSpec spec;
    spec.Subscription = subscription.ID;
    spec.Interest = Dml::MakeTypeQuery(u"BenchIdle", ViewhostTesting::Factory());
    Dml::ViewManagement::Topic topic;
    std::unique_ptr<Binding::Request> add =
        Dml::ViewManagement::MakeAddInterestRequest(spec, topic);
    const Common::Error added = Binding::ExecuteRequest(point, add);
    if (added.GetCode() != 0) throw added;
    return subscription.ID;
  }

  std::vector<std::unique_ptr<Binding::AccessPoint>> points_;
  std::vector<std::pair<Binding::AccessPoint*, uint32_t>> views_;  // the views or subscribers
  const bool channels_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pullers_;
};

void PrintIdle(const std::string& road, int listeners, const Idle& idle) {
  std::printf(
      "%-6s idle, %3d parked listeners: %6.3f %% of a core (store threads %.3f %%), %3ld service "
      "threads at most, %3ld at the end\n",
      road.c_str(), listeners, idle.corePercent, idle.storePercent, idle.threads, idle.lastThreads);
}

// When each numbered task arrived, noted by a reader thread and asked for by the bench.
class ArrivalLog {
 public:
  // When task `n` was seen; false while it has not been.
  bool Seen(uint32_t n, Clock::time_point& at) {
    Common::PlainLock lock(mutex_);
    const auto found = seen_.find(n);
    if (found == seen_.end()) return false;
    at = found->second;
    return true;
  }
  size_t Count() {
    Common::PlainLock lock(mutex_);
    return seen_.size();
  }
  // Whether the reading has ended (the output or the connection is gone).
  bool Ended() const { return ended_; }

 protected:
  void Arrived(uint32_t n, Clock::time_point at) {
    Common::PlainLock lock(mutex_);
    seen_.emplace(n, at);
  }

  std::atomic<bool> ended_{false};

 private:
  Common::PlainMutex mutex_;
  std::map<uint32_t, Clock::time_point> seen_ GUARDED_BY(mutex_);
};

// Reads the tool's output on a thread of its own and notes when each numbered task arrived.
class Watcher : public ArrivalLog {
 public:
  explicit Watcher(EndToEnd::StreamingRun& run) : run_(run), thread_([this] { Loop(); }) {}
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Loop() {
    std::string text;
    while (!stop_) {
      if (!run_.Read(text, 20ms)) {
        ended_ = true;
        return;
      }
      const auto now = Clock::now();
      size_t at = 0;
      for (;;) {
        const size_t found = text.find(kMarker, at);
        const size_t end = found == std::string::npos ? found : text.find('\n', found);
        if (end == std::string::npos) break;
        const uint32_t n = static_cast<uint32_t>(
            std::strtoul(text.c_str() + found + sizeof kMarker - 1, nullptr, 10));
        Arrived(n, now);
        at = end;
      }
      // Keep only what may still hold a marker that is not complete yet.
      const size_t keep = text.rfind(kMarker);
      text.erase(0, keep == std::string::npos || keep < at ? at : keep);
      if (text.size() > (1u << 20)) text.erase(0, text.size() - 4096);
    }
  }

  EndToEnd::StreamingRun& run_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pulls a dynamic view of `type` over a local connection on a thread of its own and notes when
// each numbered task arrived, as Watcher does for the tool's output.
class Puller : public ArrivalLog {
 public:
  explicit Puller(const std::u16string& type) {
    const Common::Error connected = ParvelTesting::ConnectLocal(33, point_);
    if (connected.GetCode() != 0) throw connected;
    ViewhostTesting::Snapshot snapshot;
    std::unique_ptr<Binding::Request> open =
        ViewhostTesting::DynamicViewRequest(type, viewId_, snapshot);
    const Common::Error opened = Binding::ExecuteRequest(*point_, open);
    if (opened.GetCode() != 0) throw opened;
    const auto now = Clock::now();
    for (const auto& object : snapshot) Note(*object, now);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Puller() {
    stop_ = true;
    std::unique_ptr<Binding::Request> close = ViewhostTesting::CloseViewRequest(viewId_);
    Binding::ExecuteRequest(*point_, close);
    thread_.join();
  }

 private:
  void Loop() {
    while (!stop_) {
      ViewhostTesting::Updates updates;
      std::unique_ptr<Binding::Request> pull =
          ViewhostTesting::AcquireUpdatesRequest(viewId_, updates);
      if (Binding::ExecuteRequest(*point_, pull).GetCode() != 0) break;
      const auto now = Clock::now();
      for (const auto& update : updates) {
        if (update.Key) Note(*update.Key, now);
      }
    }
    ended_ = true;
  }
  void Note(const Por::View::Unit& object, Clock::time_point at) {
    struct Title : Por::View::NullVisitor {
      using NullVisitor::Visit;
      void Visit(const Por::View::ComplexValue<Por::StringValue>& value) override {
        text = Common::Utf16ToUtf8(value.Get());
      }
      std::string text;
    } title;
    if (!Por::Util::IsComposite(object)) return;
    const Por::View::Property* found = Por::Util::FindConstProperty(object, Por::NameKey("Title"));
    if (found == nullptr) return;
    found->Value().Accept(title);
    if (title.text.rfind("bench-", 0) != 0) return;
    const uint32_t n = static_cast<uint32_t>(std::strtoul(title.text.c_str() + 6, nullptr, 10));
    Arrived(n, at);
  }

  std::unique_ptr<Binding::AccessPoint> point_;
  uint32_t viewId_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Phase {
  double commitRate = 0;  // transactions per second achieved
  double writerRate = 0;  // changes per second achieved
  double printedRate = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;  // the worst: a stall shows here even when it is rarer than one in a hundred
  double lagMs = 0;  // from the last commit until everything was printed (-1: never)
  bool keptUp = false;
};

// Puts `count` tasks numbered from `first` at `rate` per second, `batch` per transaction;
// measures as described above.
Phase RunPhase(Storrow::StoreDatabase& db, const Por::Construction::UnitFactory& factory,
               const std::u16string& type, ArrivalLog& watcher, uint32_t first, uint32_t count,
               double rate, uint32_t batch) {
  std::vector<Clock::time_point> committed(count);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < count; i += batch) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(i / rate)));
    const uint32_t end = std::min(count, i + batch);
    std::vector<std::unique_ptr<Por::Construction::Unit>> tasks;
    for (uint32_t j = i; j < end; ++j) tasks.push_back(MakeTask(factory, first + j, type));
    Storrow::StoreWriter::Write(db, [&](Storrow::StoreWriter& writer) {
      for (const auto& task : tasks) writer.Put(*task);
    });
    const auto now = Clock::now();
    for (uint32_t j = i; j < end; ++j) committed[j] = now;
  }
  const auto lastCommit = committed.back();
  Phase phase;
  const double seconds = std::chrono::duration<double>(lastCommit - start).count();
  phase.writerRate = count / seconds;
  phase.commitRate = (count + batch - 1) / batch / seconds;
  // Wait (bounded) for the rest.
  const auto deadline = lastCommit + 20s;
  std::vector<double> latencies;
  Clock::time_point lastSeen = start;
  for (uint32_t i = 0; i < count;) {
    Clock::time_point at;
    if (watcher.Seen(first + i, at)) {
      latencies.push_back(std::chrono::duration<double, std::milli>(at - committed[i]).count());
      lastSeen = std::max(lastSeen, at);
      ++i;
      continue;
    }
    if (Clock::now() > deadline || watcher.Ended()) break;
    std::this_thread::sleep_for(1ms);
  }
  phase.printedRate = latencies.size() / std::chrono::duration<double>(lastSeen - start).count();
  phase.medianMs = Percentile(latencies, 0.5);
  phase.p99Ms = Percentile(latencies, 0.99);
  phase.maxMs = Percentile(latencies, 1);
  if (latencies.size() == count) {
    phase.lagMs =
        std::max(0.0, std::chrono::duration<double, std::milli>(lastSeen - lastCommit).count());
    // No growing backlog: the last tenth waits no longer than the first tenth plus the bound.
    const size_t tenth = std::max<size_t>(1, count / 10);
    const std::vector<double> head(latencies.begin(), latencies.begin() + tenth);
    const std::vector<double> tail(latencies.end() - tenth, latencies.end());
    phase.keptUp =
        phase.lagMs <= kKeptUpMs && Percentile(tail, 0.5) <= Percentile(head, 0.5) + kKeptUpMs;
  } else {
    phase.lagMs = -1;
  }
  return phase;
}

void PrintPhase(const std::string& road, const std::string& name, const Phase& phase, int pid) {
  std::printf("%-6s %-10s %9.0f %10.0f %10.0f %9.2f %9.2f %9.1f %9.1f %8ld %6s\n", road.c_str(),
              name.c_str(), phase.commitRate, phase.writerRate, phase.printedRate, phase.medianMs,
              phase.p99Ms, phase.maxMs, phase.lagMs, PeakKb(pid), phase.keptUp ? "yes" : "no");
}

int Bench(int argc, char** argv) {
  const uint32_t latencyChanges = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 3000;
  const double secondsPerRate = argc > 2 ? std::atof(argv[2]) : 3;
  const std::string version = argc > 3 ? argv[3] : "1";
  const double idleSeconds = argc > 4 ? std::atof(argv[4]) : 30;
  const std::string longPoll = argc > 5 ? argv[5] : "";
  setenv("TARNWICK_BINARY_DIR", TARNWICK_BENCH_BINARY_DIR, 0);

  const Testing::ScratchDir scratch("listen_bench");
  ParvelTesting::TestCertificates certificates;
  std::string why;
  if (!ParvelTesting::TestCertificates::Make(scratch.Root(), certificates, why)) {
    std::cerr << "openssl failed: " << why << "\n";
    return 1;
  }
  const std::string users =
      scratch.Write("users", Parvel::Server::UserFile::MakeLine(kUser, kPassword, 1000) + "\n");
  const std::string sockets = scratch.Path("sockets");
  ::mkdir(sockets.c_str(), 0700);
  const std::string store = scratch.Path("bench.db");
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  auto db = Storrow::StoreDatabase::Create(store);
  // Each road listens to a type of its own, so that its snapshot is one object.
  uint32_t next = 1;
  for (const char16_t* type : {u"BenchLocal", u"BenchTls", u"BenchPull"}) {
    const auto task = MakeTask(*factory, next++, type);
    Storrow::StoreWriter::Write(*db, [&](Storrow::StoreWriter& writer) { writer.Put(*task); });
  }

  std::vector<std::string> serviceArguments = {"--store",
                                               store,
                                               "--service",
                                               "33",
                                               "--socket-dir",
                                               sockets,
                                               "--listen",
                                               "127.0.0.1:0",
                                               "--cert",
                                               certificates.serverCert,
                                               "--key",
                                               certificates.serverKey,
                                               "--users",
                                               users,
                                               "--interface-version",
                                               version};
  if (!longPoll.empty())
    serviceArguments.insert(serviceArguments.end(), {"--long-poll-ms", longPoll});
  ViewhostTesting::ServiceProcess service(serviceArguments);
  if (!service.Ready()) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);  // for the parked views of this process
  const EndToEnd::Environment env = {{"TARNWICK_IPC_DIR", sockets},
                                     {"TARNWICK_TLS_CA_FILE", certificates.caFile}};
  const struct {
    const char* name;
    std::u16string type;
    std::vector<std::string> args;
  } roads[] = {
      {"local", u"BenchLocal", {"localhost", "u", "p", "HUB", "BenchLocal"}},
      {"tls",
       u"BenchTls",
       {"127.0.0.1:" + std::to_string(service.Port()), kUser, kPassword, "HUB", "BenchTls"}},
  };
  std::printf("view manager version %s, long poll %s\n", version.c_str(),
              longPoll.empty() ? "the service's own" : (longPoll + " ms").c_str());
  std::printf("%-6s %-10s %9s %10s %10s %9s %9s %9s %9s %8s %6s\n", "road", "phase", "commits/s",
              "writer/s", "printed/s", "median", "p99", "max", "lag ms", "peak KB", "kept");
  for (const auto& road : roads) {
    EndToEnd::StreamingRun run(EndToEnd::ToolPath(), road.args, env, true);
    double best = 0;
    {
      Watcher watcher(run);
      for (int i = 0; i < 2000 && watcher.Count() < 1; ++i) std::this_thread::sleep_for(5ms);
      if (watcher.Count() < 1) {
        std::cerr << road.name << ": no snapshot\n";
        return 1;
      }
      // One change per transaction, at a rate any disk keeps.
      const Phase latency =
          RunPhase(*db, *factory, road.type, watcher, next, latencyChanges, 200, 1);
      next += latencyChanges;
      PrintPhase(road.name, "latency", latency, run.Pid());
      for (double rate : {1000.0, 2000.0, 4000.0, 8000.0, 16000.0}) {
        const uint32_t count = static_cast<uint32_t>(rate * secondsPerRate);
        // A transaction costs the writer a disk flush: beyond 100 per second, changes are grouped.
        const uint32_t batch = static_cast<uint32_t>(std::max(1.0, rate / 100));
        const Phase phase = RunPhase(*db, *factory, road.type, watcher, next, count, rate, batch);
        next += count;
        const std::string name = "rate " + std::to_string(static_cast<int>(rate));
        PrintPhase(road.name, name, phase, run.Pid());
        if (!phase.keptUp) break;
        best = std::min(rate, phase.writerRate);
        // The writer is the limit: the tool cannot be asked for more.
        if (phase.writerRate < rate * 0.8) break;
      }
    }
    std::printf(
        "%-6s sustained: %.0f changes/s (targets on local: median <= 1 ms, p99 <= 5 ms at 200 "
        "and 1000/s)\n",
        road.name, best);
    if (std::string(road.name) == "local" && idleSeconds > 0) {
      // The tool's Read is parked now; nothing is written while the service is watched.
      PrintIdle(road.name, 1, MeasureIdle(service.Pid(), idleSeconds));
      const ParkedViews others(99, version != "1");
      std::this_thread::sleep_for(1s);
      PrintIdle(road.name, 100, MeasureIdle(service.Pid(), idleSeconds));
      std::printf(
          "%-6s (idle target: under 0.5 %% of a core; threads not growing with listeners)\n",
          road.name);
    }
    run.SendInput("q");
    const int status = run.Wait(10s);
    if (status != 0) std::printf("%-6s tool ended with %d\n", road.name, status);
  }
  {
    // The service's part: what a pull of this process sees, without the tool (peak KB: the
    // service's).
    Puller puller(u"BenchPull");
    const Phase latency =
        RunPhase(*db, *factory, u"BenchPull", puller, next, latencyChanges, 200, 1);
    next += latencyChanges;
    PrintPhase("pull", "latency", latency, service.Pid());
    const uint32_t count = static_cast<uint32_t>(1000 * secondsPerRate);
    const Phase phase = RunPhase(*db, *factory, u"BenchPull", puller, next, count, 1000, 10);
    next += count;
    PrintPhase("pull", "rate 1000", phase, service.Pid());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const Common::Error& error) {
    std::cerr << Common::Utf16ToUtf8(Common::GetErrorText(error)) << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
  }
  return 1;
}
