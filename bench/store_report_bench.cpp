// Benchmark of a store report: builds a store of many objects, then measures the whole process
// of `tarnwick <store> u p DB Task report > /dev/null` (wall time and peak memory) against the
// sqlite3 shell reading the same rows.
//
// Usage: storrow_report_bench [objects (default 100000)]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/storrow/store_writer.h"

namespace {

using UnitPtr = std::unique_ptr<Por::Construction::Unit>;

struct Measured {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

// One task much like the demo's, numbered `i`.
UnitPtr MakeTask(const Por::Construction::UnitFactory& factory, uint32_t i) {
  Por::GuidValue guid{};
  guid.data1 = i;
  guid.data2 = 0xbe7c;
  UnitPtr key = factory.CreateGuid(guid);
  Por::Util::AddTrait(*key, Por::NameKey("PrimaryKey"), factory.CreateNil(), factory);
  UnitPtr task = factory.CreateComposite();
  Por::Util::SetProperty(*task, Por::NameKey("ID"), std::move(key), factory);
  Por::Util::SetProperty(
      *task, Por::NameKey("Title"),
      factory.CreateString(Common::Utf8ToUtf16("Task number " + std::to_string(i))), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Owner"), factory.CreateString(u"Mira Holt"), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Priority"), factory.CreateDWord(i % 5), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Done"), factory.CreateBoolean(i % 3 == 0), factory);
  Por::Util::AddTrait(*task, Por::NameKey("Is"), factory.CreateString(u"Task"), factory);
  return task;
}

// Runs the program with standard output to /dev/null and waits for it.
Measured RunQuiet(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  Measured measured;
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child > 0 && wait4(child, &status, 0, &usage) == child) {
    measured.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peakKb = usage.ru_maxrss;
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return measured;
}

void Show(const char* what, const Measured& m) {
  std::printf("%-16s %8.3f s   peak %8.1f MB   exit status %d\n", what, m.seconds,
              m.peakKb / 1024.0, m.status);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t objects =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  std::unique_ptr<Testing::ScratchDir> dir;
  try {
    dir = std::make_unique<Testing::ScratchDir>("storrow_bench");
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const std::string store = dir->Path("bench.db");
  int result = 0;
  try {
    auto factory = Por::Construction::CreateInMemoryUnitFactory();
    auto start = std::chrono::steady_clock::now();
    Storrow::StoreWriter::Write(*Storrow::StoreDatabase::Create(store),
                                [&](Storrow::StoreWriter& writer) {
                                  for (uint32_t i = 0; i < objects; ++i) {
                                    writer.Put(*MakeTask(*factory, i));
                                  }
                                });
    double built = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("store: %u objects of type Task, %.1f MB, built in %.2f s\n", objects,
                std::filesystem::file_size(store) / (1024.0 * 1024.0), built);

    Measured tool = RunQuiet({STORROW_BENCH_TOOL, store, "u", "p", "DB", "Task", "report"});
    Measured shell = RunQuiet({"sqlite3", "-batch", "-readonly", store,
                               "SELECT data FROM objects WHERE type = 'Task' ORDER BY id"});
    Show("tarnwick report", tool);
    Show("sqlite3 shell", shell);
    if (tool.status != 0 || shell.status != 0) {
      std::printf("a run failed; no ratio\n");
      result = 1;
    } else {
      std::printf("time ratio tarnwick / sqlite3: %.1f\n", tool.seconds / shell.seconds);
    }
  } catch (const Common::Error& error) {
    std::cout << Common::Utf16ToUtf8(Common::GetErrorText(error)) << std::endl;
    result = 1;
  }
  return result;
}
