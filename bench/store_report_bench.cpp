// Benchmark of a store report: builds a store of many objects, then measures, in the same run and
// on the same objects, the whole process of `tarnwick <store> u p DB Task report` writing into a
// pipe against `jq .` pretty-printing the same objects as JSON lines and the sqlite3 shell reading
// the same rows (wall time and peak memory of each). Needs the Debian packages jq and sqlite3.
// Up to 200,000 objects, the three run kRounds times in turn and the median of each counts, so
// that a moment's load on the machine does not decide the ratios.
//
// Usage: storrow_report_bench [objects (default 100000; 1000000 shows growth with the store)]
//                             [path to keep a copy of the store at, for profiling the tool on it]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_tasks.h"
#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/storrow/store_writer.h"

namespace {

struct Measured {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time: steadier than wall time on a busy machine
  long peakKb = 0;
  int status = -1;
  unsigned long long bytes = 0;  // what the program wrote to the pipe
};

// The same task as one JSON line.
std::string TaskJson(uint32_t i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08X-BE7C-0000-0000-000000000000", i);
  return std::string("{\"Is\":\"Task\",\"ID\":{\"PrimaryKey\":null,\"Guid\":\"") + id +
         "\"},\"Title\":\"" + Bench::TaskTitle(i) + "\",\"Owner\":\"" + Bench::kTaskOwner +
         "\",\"Priority\":" + std::to_string(i % 5) +
         ",\"Done\":" + (i % 3 == 0 ? "true" : "false") + "}\n";
}

// Runs the program with standard output into a pipe that this process drains, standard input
// from `input` (or /dev/null), and waits for it.
Measured RunIntoPipe(const std::vector<std::string>& words,
                     const std::string& input = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  Measured measured;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return measured;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (child > 0) {
    static char buffer[1 << 16];
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        measured.bytes += static_cast<unsigned long long>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (child > 0 && wait4(child, &status, 0, &usage) == child) {
    measured.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peakKb = usage.ru_maxrss;
    measured.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return measured;
}

constexpr int kRounds = 5;

// The run of median wall time (its CPU time and bytes with it), the highest peak and the worst
// status.
Measured Median(std::vector<Measured> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  Measured median = runs[runs.size() / 2];
  for (const Measured& run : runs) {
    median.peakKb = std::max(median.peakKb, run.peakKb);
    if (run.status != 0) median.status = run.status;
  }
  return median;
}

void Show(const char* what, const Measured& m) {
  std::printf("%-16s %8.3f s (cpu %7.3f s)   peak %8.1f MB   %8.1f MB written   exit status %d\n",
              what, m.seconds, m.cpuSeconds, m.peakKb / 1024.0, m.bytes / (1024.0 * 1024.0),
              m.status);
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
  const std::string json = dir->Path("bench.jsonl");
  int result = 0;
  try {
    auto factory = Por::Construction::CreateInMemoryUnitFactory();
    auto start = std::chrono::steady_clock::now();
    std::ofstream lines(json, std::ios::binary);
    Storrow::StoreWriter::Write(*Storrow::StoreDatabase::Create(store),
                                [&](Storrow::StoreWriter& writer) {
                                  for (uint32_t i = 0; i < objects; ++i) {
                                    writer.Put(*Bench::MakeTask(*factory, i));
                                    lines << TaskJson(i);
                                  }
                                });
    lines.close();
    if (!lines) {
      std::fprintf(stderr, "%s cannot be written\n", json.c_str());
      return 1;
    }
    double built = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (argc > 2)
      std::filesystem::copy_file(store, argv[2], std::filesystem::copy_options::overwrite_existing);
    std::printf("store: %u objects of type Task, %.1f MB, built in %.2f s; JSON lines %.1f MB\n",
                objects, std::filesystem::file_size(store) / (1024.0 * 1024.0), built,
                std::filesystem::file_size(json) / (1024.0 * 1024.0));

    const int rounds = objects <= 200000 ? kRounds : 1;
    std::vector<Measured> tools, jqs, shells;
    for (int round = 0; round < rounds; ++round) {
      tools.push_back(RunIntoPipe({STORROW_BENCH_TOOL, store, "u", "p", "DB", "Task", "report"}));
      jqs.push_back(RunIntoPipe({"jq", "."}, json));
      shells.push_back(RunIntoPipe({"sqlite3", "-batch", "-readonly", store,
                                    "SELECT data FROM objects WHERE type = 'Task' ORDER BY id"}));
    }
    if (rounds > 1) std::printf("median of %d rounds:\n", rounds);
    const Measured tool = Median(tools);
    const Measured jq = Median(jqs);
    const Measured shell = Median(shells);
    Show("tarnwick report", tool);
    Show("jq .", jq);
    Show("sqlite3 shell", shell);
    if (tool.status != 0 || jq.status != 0 || shell.status != 0) {
      std::printf("a run failed (jq and sqlite3 come from the Debian packages jq and sqlite3)\n");
      result = 1;
    } else {
      std::printf("time ratio tarnwick / jq:      %.2f (cpu %.2f; target at most 0.5)\n",
                  tool.seconds / jq.seconds, tool.cpuSeconds / jq.cpuSeconds);
      std::printf("time ratio tarnwick / sqlite3: %.2f (cpu %.2f; target at most 5)\n",
                  tool.seconds / shell.seconds, tool.cpuSeconds / shell.cpuSeconds);
      std::printf("tarnwick per object: %.2f us, peak %.1f MB (target under 16 MB)\n",
                  1e6 * tool.seconds / objects, tool.peakKb / 1024.0);
    }
  } catch (const Common::Error& error) {
    std::cout << Common::Utf16ToUtf8(Common::GetErrorText(error)) << std::endl;
    result = 1;
  }
  return result;
}
