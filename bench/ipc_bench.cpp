// Benchmark of the IPC roads: starts the view manager service over stores it makes and measures,
// in the same run, on the local socket and over TLS on loopback,
//  - round trips of OpenStaticView of one small object beside the transport's own ping frame
//    (rate, median and 99th percentile latency, and their ratio; target at most 2),
//  - a static view of many objects beside the in-process store report of the same objects
//    (the DB road), each ending with the objects as units in this process (target at most 2,
//    i.e. the view streams at least half as fast).
//
// Usage: ipc_bench [round trips (default 5000)] [objects (default 10000)]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_tasks.h"
#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/synchronous_data_store.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/settings.h"
#include "platform/storrow/store_core.h"
#include "platform/storrow/store_writer.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/view_service.h"
#include "xidl/view_management_serialization.h"

namespace {

using Clock = std::chrono::steady_clock;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Snapshot = std::vector<UnitPointer>;

Por::Construction::UnitFactory& Factory() {
  static auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

std::string Text(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

// OpenStaticView of every object of type `type`, as the client makes it.
Common::Error OpenStaticView(Binding::AccessPoint& point, const std::u16string& type,
                             Snapshot& snapshot) {
  const Binding::CallDescriptor descriptor(Viewhost::kComponent, 2, "ViewManager", "OpenStaticView",
                                           2, 1);
  std::unique_ptr<Binding::Request> request =
      std::make_unique<Binding::Detail::RequestImpl<void(const Dml::ViewSpec&, Snapshot&)>>(
          descriptor, std::array<std::string, 2>{"specification", "snapshot"},
          Dml::MakeTypeQuery(type, Factory()), snapshot);
  return Binding::ExecuteRequest(point, request);
}

void MakeStore(const std::string& path, uint32_t objects) {
  Storrow::StoreWriter::Write(*Storrow::StoreDatabase::Create(path),
                              [&](Storrow::StoreWriter& writer) {
                                for (uint32_t i = 0; i < objects; ++i) {
                                  writer.Put(*Bench::MakeTask(Factory(), i));
                                }
                              });
}

struct Latencies {
  std::vector<double> us;
  double totalSeconds = 0;

  double Median() { return Percentile(0.5); }
  double Percentile(double p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  }
  double PerSecond() const { return totalSeconds > 0 ? us.size() / totalSeconds : 0; }
};

void Show(const char* road, const char* what, Latencies& l) {
  std::printf("%-5s %-24s %9.0f round trips/s   median %8.1f us   p99 %8.1f us\n", road, what,
              l.PerSecond(), l.Median(), l.Percentile(0.99));
}

// The service over `store` on a socket directory of its own and a loopback TLS port.
std::unique_ptr<ViewhostTesting::ServiceProcess> StartService(ViewhostTesting::ServiceWorld& world,
                                                              const std::string& store,
                                                              const std::string& name) {
  const std::string sockets = world.Scratch().Path("sockets-" + name);
  ::mkdir(sockets.c_str(), 0700);
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  auto service = std::make_unique<ViewhostTesting::ServiceProcess>(world.Arguments(
      sockets, world.Scratch().Path("control-" + name), {"--max-bytes", "16000000"}, store));
  if (!service->Ready()) std::fprintf(stderr, "the service over %s did not start\n", store.c_str());
  return service;
}

// Both roads to `service`: [0] local, [1] TLS. False when either cannot be reached.
bool ConnectBoth(const ViewhostTesting::ServiceWorld& world,
                 const ViewhostTesting::ServiceProcess& service,
                 std::unique_ptr<Binding::AccessPoint> (&points)[2]) {
  const Common::Error local = ParvelTesting::ConnectLocal(ViewhostTesting::kService, points[0]);
  const Common::Error remote =
      world.ConnectTls(service.Port(), ViewhostTesting::kPassword, points[1]);
  for (const Common::Error* error : {&local, &remote}) {
    if (error->GetCode() != 0) {
      std::fprintf(stderr, "%s\n", Text(*error).c_str());
      return false;
    }
  }
  return true;
}

constexpr const char* kRoadNames[] = {"local", "TLS"};

// Copies each object into units of this process, as a view's snapshot ends up.
class CopyingReader : public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit& object) override {
    objects.push_back(UnitPointer(Por::Util::CopyUnit(object, Factory())));
  }
  Snapshot objects;
};

// Ping and OpenStaticView of the store's one object, alternating, so that both see the same
// machine.
bool SmallCalls(const ViewhostTesting::ServiceWorld& world,
                const ViewhostTesting::ServiceProcess& service, const std::string& store,
                uint32_t rounds) {
  std::unique_ptr<Binding::AccessPoint> points[2];
  if (!ConnectBoth(world, service, points)) return false;
  std::printf("\nround trips (%u each, alternating):\n", rounds);
  // Both roads warm up first: the first calls to a fresh service run slower for a while.
  for (int road = 0; road < 2; ++road) {
    for (uint32_t i = 0; i < rounds / 5; ++i) {
      Snapshot snapshot;
      Parvel::Ping(*points[road], {}, nullptr);
      OpenStaticView(*points[road], u"Task", snapshot);
    }
  }
  for (int road = 0; road < 2; ++road) {
    Binding::AccessPoint& point = *points[road];
    Latencies ping, view;
    for (uint32_t i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      const Common::Error pinged = Parvel::Ping(point, {}, nullptr);
      const auto t1 = Clock::now();
      Snapshot snapshot;
      const Common::Error viewed = OpenStaticView(point, u"Task", snapshot);
      const auto t2 = Clock::now();
      if (pinged.GetCode() != 0 || viewed.GetCode() != 0 || snapshot.size() != 1) {
        std::fprintf(stderr, "%s: %s %s (%zu objects)\n", kRoadNames[road], Text(pinged).c_str(),
                     Text(viewed).c_str(), snapshot.size());
        return false;
      }
      ping.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      view.us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      ping.totalSeconds += std::chrono::duration<double>(t1 - t0).count();
      view.totalSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    Show(kRoadNames[road], "ping frame", ping);
    Show(kRoadNames[road], "OpenStaticView, 1 object", view);
    std::printf(
        "%-5s ratio OpenStaticView / ping: median %.2f, p99 %.2f, rate %.2f (target at "
        "most 2)\n",
        kRoadNames[road], view.Median() / ping.Median(),
        view.Percentile(0.99) / ping.Percentile(0.99), ping.PerSecond() / view.PerSecond());
  }
  {
    // What the service's part costs at least: the same report in this process. Measured last:
    // the service's reports run slower for a while after another process used the store.
    Storrow::StoreCore core(store, Factory());
    std::unique_ptr<Dml::PostOffice> office = core.CreatePostOffice();
    Dml::SynchronousDataStore reports(office.get(), &Factory());
    const Dml::ViewSpec query = Dml::MakeTypeQuery(u"Task", Factory());
    Latencies db;
    for (uint32_t i = 0; i < rounds + rounds / 10; ++i) {
      const auto t0 = Clock::now();
      CopyingReader reader;
      reports.Report(
          Core::EntryPoint(Common::MakeLineTag("bench/ipc_bench", "SmallCalls", __LINE__)), query,
          reader);
      const auto t1 = Clock::now();
      if (i < rounds / 10) continue;
      db.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      db.totalSeconds += std::chrono::duration<double>(t1 - t0).count();
    }
    Show("DB", "in-process report, 1", db);
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The static view of every object on both roads against the in-process report, alternating.
bool LargeView(const ViewhostTesting::ServiceWorld& world,
               const ViewhostTesting::ServiceProcess& service, const std::string& store,
               uint32_t objects) {
  std::unique_ptr<Binding::AccessPoint> points[2];
  if (!ConnectBoth(world, service, points)) return false;
  Storrow::StoreCore core(store, Factory());
  std::unique_ptr<Dml::PostOffice> office = core.CreatePostOffice();
  Dml::SynchronousDataStore reports(office.get(), &Factory());
  const Dml::ViewSpec query = Dml::MakeTypeQuery(u"Task", Factory());
  constexpr int kRepeats = 7;
  std::vector<double> db, view[2];
  for (int i = 0; i < kRepeats + 1; ++i) {
    const auto t0 = Clock::now();
    CopyingReader reader;
    reports.Report(Core::EntryPoint(Common::MakeLineTag("bench/ipc_bench", "LargeView", __LINE__)),
                   query, reader);
    const double dbSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (reader.objects.size() != objects) {
      std::fprintf(stderr, "the report gave %zu objects\n", reader.objects.size());
      return false;
    }
    if (i > 0) db.push_back(dbSeconds);
    for (int road = 0; road < 2; ++road) {
      const auto t1 = Clock::now();
      Snapshot snapshot;
      const Common::Error viewed = OpenStaticView(*points[road], u"Task", snapshot);
      const double seconds = std::chrono::duration<double>(Clock::now() - t1).count();
      if (viewed.GetCode() != 0 || snapshot.size() != objects) {
        std::fprintf(stderr, "%s: %s (%zu objects)\n", kRoadNames[road], Text(viewed).c_str(),
                     snapshot.size());
        return false;
      }
      if (i > 0) view[road].push_back(seconds);
    }
  }
  std::printf("\nall %u objects (median of %d):\n", objects, kRepeats);
  const double dbMedian = Median(db);
  std::printf("DB    in-process report          %8.1f ms   %9.0f objects/s\n", dbMedian * 1e3,
              objects / dbMedian);
  for (int road = 0; road < 2; ++road) {
    const double m = Median(view[road]);
    std::printf(
        "%-5s OpenStaticView                %8.1f ms   %9.0f objects/s   ratio to DB %.2f "
        "(target at most 2)\n",
        kRoadNames[road], m * 1e3, objects / m, m / dbMedian);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rounds =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 5000;
  const uint32_t objects =
      argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 10000;
  // The service program and the demo objects of the support code, from this build.
  setenv("TARNWICK_BINARY_DIR", IPC_BENCH_BINARY_DIR, 0);
  setenv("TARNWICK_SOURCE_DIR", IPC_BENCH_SOURCE_DIR, 0);
  try {
    ViewhostTesting::ServiceWorld world("ipc_bench");
    if (!world.Made()) return 1;
    const std::string one = world.Scratch().Path("one.db");
    const std::string many = world.Scratch().Path("many.db");
    MakeStore(one, 1);
    MakeStore(many, objects);
    bool ok;
    {
      auto service = StartService(world, one, "one");
      ok = service->Ready() && SmallCalls(world, *service, one, rounds);
    }
    if (ok) {
      auto service = StartService(world, many, "many");
      ok = service->Ready() && LargeView(world, *service, many, objects);
    }
    return ok ? 0 : 1;
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "%s\n", Text(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  return 1;
}
