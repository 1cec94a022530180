// Peak memory of a report through the remote road: the service program in a child process
// serves a store of `small` and one of `large` objects, and a client process reports every
// task over the local road and counts them, keeping none. Printed per store: the client's and
// the service's peak resident size, and, as the peer on the same data, the sqlite3 shell reading
// the same rows. The reply of a static view holds the whole snapshot, so both sides hold every
// object of the report at once; the service refuses a reply beyond its byte cap.
//
// Usage: remote_report_memory [small (default 1000)] [large (default 100000)]
// Needs the built viewhost and storrow-store (TARNWICK_BINARY_DIR, TARNWICK_SOURCE_DIR are set
// to this build when unset) and the Debian package sqlite3.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/plain_mutex.h"
#include "core/common/utf.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/client/remoting.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/storrow/store_database.h"
#include "platform/storrow/store_writer.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/view_service.h"

extern char** environ;

namespace {

using UnitPtr = std::unique_ptr<Por::Construction::Unit>;

// Counts what it receives and keeps nothing.
class CountingReader : public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit&) override { ++count; }
  std::atomic<uint32_t> count{0};
};

class Done : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    Common::PlainLock lock(mutex_);
    result_ = result;
    finished_ = true;
    done_.NotifyAll();
  }
  bool WaitFor(std::chrono::seconds limit, Common::Error& result) {
    Common::PlainLock lock(mutex_);
    if (!done_.WaitFor(lock, limit, [this]() REQUIRES(mutex_) { return finished_; })) return false;
    result = result_;
    return true;
  }

 private:
  Common::PlainMutex mutex_;
  Common::CondVar done_;  // finished_ was set
  bool finished_ GUARDED_BY(mutex_) = false;
  Common::Error result_ GUARDED_BY(mutex_);
};

// A task numbered `i` with a key, a name and its type.
UnitPtr MakeTask(const Por::Construction::UnitFactory& factory, uint32_t i) {
  Por::GuidValue guid{};
  guid.data1 = i;
  guid.data2 = 0x7e3a;
  UnitPtr key = factory.CreateGuid(guid);
  Por::Util::AddTrait(*key, Por::NameKey("PrimaryKey"), factory.CreateNil(), factory);
  UnitPtr task = factory.CreateComposite();
  Por::Util::SetProperty(*task, Por::NameKey("ID"), std::move(key), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Name"),
                         factory.CreateString(Common::Utf8ToUtf16("task " + std::to_string(i))),
                         factory);
  Por::Util::AddTrait(*task, Por::NameKey("Is"), factory.CreateString(u"Task"), factory);
  return task;
}

void FillStore(const std::string& path, uint32_t count) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  Storrow::StoreWriter::Write(*Storrow::StoreDatabase::Create(path), [&](Storrow::StoreWriter& w) {
    for (uint32_t i = 0; i < count; ++i) w.Put(*MakeTask(*factory, i));
  });
}

// The peak resident size of process `pid` in kilobytes (VmHWM), -1 when unknown.
long PeakOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Result {
  long clientKb = -1;
  long serviceKb = -1;
  uint32_t delivered = 0;
  double seconds = 0;
  std::string failure;
};

// One report of every task in a child process over the local road; its peak from wait4.
Result ReportInChild(const ViewhostTesting::ServiceProcess& service) {
  Result result;
  int pipe[2];
  if (::pipe(pipe) != 0) return result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string line;
    {
      std::unique_ptr<Binding::AccessPoint> made;
      Common::Error error = ParvelTesting::ConnectLocal(ViewhostTesting::kService, made);
      if (error.GetCode() == 0) {
        const std::shared_ptr<Binding::AccessPoint> point(std::move(made));
        const auto factory = Por::Construction::CreateInMemoryUnitFactory();
        UnitPtr pattern = factory->CreateComposite();
        Por::Util::AddTrait(*pattern, Por::NameKey("Is"), factory->CreateString(u"Task"), *factory);
        std::unique_ptr<Dml::PostOffice> office = Dml::Client::CreateRemoteViewProvider(point);
        auto reader = std::make_shared<CountingReader>();
        Done done;
        Core::EntryPoint entry(Common::MakeLineTag("remote_report_memory", "Report", __LINE__));
        std::shared_ptr<Async::Job> job =
            office->Report(entry, Dml::ViewSpec{std::move(pattern), nullptr}, reader, done);
        if (!done.WaitFor(std::chrono::seconds(300), error)) {
          if (job) job->Cancel();
          error = Common::Error(1, u"no completion", {});
        }
        job.reset();
        line = std::to_string(reader->count.load()) + " " +
               Common::Utf16ToUtf8(error.GetCode() == 0 ? u"" : Common::GetErrorText(error));
      } else {
        line = "0 " + Common::Utf16ToUtf8(Common::GetErrorText(error));
      }
    }
    if (::write(pipe[1], line.data(), line.size()) < 0) _exit(3);
    _exit(0);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  ::close(pipe[0]);
  int status = 0;
  struct rusage usage {};
  if (child > 0 && ::wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
    result.clientKb = usage.ru_maxrss;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.serviceKb = PeakOf(service.Pid());
  const size_t space = text.find(' ');
  if (space != std::string::npos) {
    result.delivered = uint32_t(std::stoul(text.substr(0, space)));
    result.failure = text.substr(space + 1);
  } else {
    result.failure = "the client process failed";
  }
  return result;
}

// The sqlite3 shell reading every row of the objects into /dev/null: its peak in kilobytes.
long SqlitePeak(const std::string& store) {
  std::vector<std::string> words = {"sqlite3", "-readonly", store, "SELECT * FROM objects;"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t small = argc > 1 ? uint32_t(std::stoul(argv[1])) : 1000;
  const uint32_t large = argc > 2 ? uint32_t(std::stoul(argv[2])) : 100000;
  setenv("TARNWICK_BINARY_DIR", TARNWICK_BENCH_BINARY_DIR, 0);
  setenv("TARNWICK_SOURCE_DIR", TARNWICK_BENCH_SOURCE_DIR, 0);
  ViewhostTesting::ServiceWorld world("remote_report_memory");
  if (!world.Made()) return 1;
  const std::string sockets = world.Scratch().Path("sockets");
  ::mkdir(sockets.c_str(), 0700);
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);

  std::printf("%10s %12s %12s %12s %9s  %s\n", "objects", "client KB", "service KB", "sqlite3 KB",
              "seconds", "result");
  long smallClient = -1, smallSqlite = -1;
  for (const uint32_t count : {small, large}) {
    const std::string store = world.Scratch().Path("store-" + std::to_string(count) + ".db");
    FillStore(store, count);
    // The largest reply the service may send, and no object bound below the store.
    const std::vector<std::string> flags = {"--max-bytes",
                                            std::to_string(Parvel::kDefaultMaxBody - 4096),
                                            "--max-objects", std::to_string(count + 1)};
    ViewhostTesting::ServiceProcess service(
        world.Arguments(sockets, world.Scratch().Path("control"), flags, store));
    if (!service.Ready()) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    const Result r = ReportInChild(service);
    const long sqlite = SqlitePeak(store);
    std::printf("%10u %12ld %12ld %12ld %9.2f  %s\n", count, r.clientKb, r.serviceKb, sqlite,
                r.seconds,
                r.failure.empty() ? (std::to_string(r.delivered) + " delivered").c_str()
                                  : r.failure.c_str());
    if (count == small) {
      smallClient = r.clientKb;
      smallSqlite = sqlite;
    } else if (smallClient > 0 && r.clientKb > 0 && sqlite > 0) {
      std::printf("client growth %ld KB; sqlite3 growth %ld KB; client/sqlite3 peak ratio %.2f\n",
                  r.clientKb - smallClient, sqlite - smallSqlite, double(r.clientKb) / sqlite);
    }
  }
  unsetenv(Parvel::kSocketDirVariable);
  return 0;
}
