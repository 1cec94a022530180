// Directory change notification: reports once per resume, many directories, watches ended while
// a report runs, and processes that exit with watches on.
#include "core/file/unix/posix_dir_notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/file_test_util.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

extern char** environ;

namespace {

using file_test::Code;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for twenty watched directories to be looked at twice under a sanitizer.
constexpr milliseconds kPatience{15000};

// Counts the reports per watched path. Destroy only marks that the layer let go of its last
// reference; the object itself lives until the process ends (see NewRecorder), since the watcher
// may still be returning from Destroy when a test ends. `onNotify` (set before the watch starts,
// or while no report runs) runs after the count.
class Recorder : public notification_callback {
 public:
  std::function<void(i_dir*)> onNotify;

  void Notify(i_dir* dir) override {
    auto posix = dynamic_cast<posix_dir*>(dir);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reports_[posix ? posix->GetPath() : std::string("(not a posix_dir)")];
      ++total_;
      dirs_.push_back(dir);
    }
    changed_.notify_all();
    if (onNotify) onNotify(dir);
  }
  void Destroy() override { destroyed_.fetch_add(1); }

  // True once `count` reports in all have come, waiting at most kPatience.
  bool WaitForReports(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return total_ >= count; });
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }
  std::map<std::string, int> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // The directory objects handed to Notify; they were deleted after each report.
  std::vector<i_dir*> Dirs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dirs_;
  }
  int Destroyed() const { return destroyed_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> reports_;  // guarded by mutex_
  size_t total_ = 0;                    // guarded by mutex_
  std::vector<i_dir*> dirs_;            // guarded by mutex_
  std::atomic<int> destroyed_{0};
};

// A recorder that lasts until exit, past the join of the watcher thread: its owner is made
// before the first watch starts the thread.
Recorder& NewRecorder() {
  static std::vector<std::unique_ptr<Recorder>> recorders;
  recorders.push_back(std::make_unique<Recorder>());
  return *recorders.back();
}

// Waits, at most kPatience, until `done` holds; polls every 5 ms.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Waits until the watcher has taken `count` looks more than `before`.
bool WaitForLooks(uint64_t before, uint64_t count) {
  return WaitFor([&] { return file_detail::NotificationLookCount() >= before + count; });
}

// Changes the directory's modification time by adding an entry. The short sleep keeps the new
// time apart from the one seen before on file systems with coarse clocks.
void Change(const std::string& dir) {
  static std::atomic<int> serial{0};
  std::this_thread::sleep_for(milliseconds(20));
  const std::string path = dir + "/entry" + std::to_string(serial.fetch_add(1));
  std::ofstream(path).put('x');
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

class PosixDirNotifyTest : public file_test::TempDirTest {};

TEST(PosixDirNotifyPeriodTest, OneSecondPerDirectoryUpToTenThenATenthOfASecond) {
  const struct {
    uint32_t queued;
    uint32_t period;
  } cases[] = {{1, 1000}, {2, 500}, {3, 333}, {10, 100}, {11, 100}, {20, 100}, {5000, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(file_detail::NotificationPeriodMs(c.queued), c.period) << c.queued;
  }
}

TEST_F(PosixDirNotifyTest, AChangeIsReportedOnceAndAgainOnlyAfterResume) {
  Recorder& recorder = NewRecorder();
  posix_dir dir(dir_);
  const uint64_t before = file_detail::NotificationLookCount();
  dir.EnableNotification(&recorder);
  EXPECT_EQ(Code(dir.TakeLastError()), 0u);
  EXPECT_EQ(recorder.references.load(), 1u);

  // The first look only remembers the time; an unchanged directory is never reported.
  ASSERT_TRUE(WaitForLooks(before, 2));
  EXPECT_EQ(recorder.Total(), 0u);

  Change(dir_);
  ASSERT_TRUE(recorder.WaitForReports(1));
  EXPECT_EQ(recorder.Reports(), (std::map<std::string, int>{{dir_, 1}}));
  EXPECT_NE(recorder.Dirs()[0], static_cast<i_dir*>(&dir));

  // Reported watches are not looked at until resumed, whatever changes meanwhile.
  Change(dir_);
  const uint64_t parked = file_detail::NotificationLookCount();
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_EQ(file_detail::NotificationLookCount(), parked);
  EXPECT_EQ(recorder.Total(), 1u);

  dir.ResumeNotification();
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.Reports(), (std::map<std::string, int>{{dir_, 2}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.references.load() == 1; }));

  // Resuming a queued watch, or a directory without one, changes nothing.
  dir.ResumeNotification();
  dir.ResumeNotification();
  posix_dir unwatched(dir_);
  unwatched.ResumeNotification();

  dir.EnableNotification(nullptr);
  EXPECT_EQ(Code(dir.TakeLastError()), 0u);
  EXPECT_EQ(recorder.Destroyed(), 1);
  EXPECT_EQ(recorder.references.load(), 0u);
  // Ending a watch that is not there is no failure.
  dir.EnableNotification(nullptr);
  EXPECT_EQ(Code(dir.TakeLastError()), 0u);
}

TEST_F(PosixDirNotifyTest, ReplacingTheCallbackReleasesTheOldOne) {
  Recorder& first = NewRecorder();
  Recorder& second = NewRecorder();
  posix_dir dir(dir_);
  const uint64_t before = file_detail::NotificationLookCount();
  dir.EnableNotification(&first);
  dir.EnableNotification(&second);
  EXPECT_EQ(first.Destroyed(), 1);
  EXPECT_EQ(second.references.load(), 1u);

  ASSERT_TRUE(WaitForLooks(before, 1));
  Change(dir_);
  ASSERT_TRUE(second.WaitForReports(1));
  EXPECT_EQ(first.Total(), 0u);
  // Deleting the directory ends its watch.
  {
    posix_dir* owner = new posix_dir(dir_);
    owner->EnableNotification(&first);
    delete owner;
    EXPECT_EQ(first.Destroyed(), 2);
  }
}

TEST_F(PosixDirNotifyTest, AVanishedDirectoryIsReportedAndSoIsItsReturn) {
  const std::string path = Path("watched");
  MakeDir(path);
  Recorder& recorder = NewRecorder();
  recorder.onNotify = [](i_dir* dir) { dir->ResumeNotification(); };
  posix_dir dir(path);
  const uint64_t before = file_detail::NotificationLookCount();
  dir.EnableNotification(&recorder);
  ASSERT_TRUE(WaitForLooks(before, 1));

  ASSERT_EQ(rmdir(path.c_str()), 0);
  ASSERT_TRUE(recorder.WaitForReports(1));
  // Still gone: no second report.
  const uint64_t gone = file_detail::NotificationLookCount();
  ASSERT_TRUE(WaitForLooks(gone, 1));
  EXPECT_EQ(recorder.Total(), 1u);

  MakeDir(path);
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.Reports(), (std::map<std::string, int>{{path, 2}}));
}

TEST_F(PosixDirNotifyTest, ManyDirectoriesAreEachReportedOncePerChange) {
  constexpr int kDirs = 20;
  Recorder& recorder = NewRecorder();  // one callback shared by every watch
  recorder.onNotify = [](i_dir* dir) { dir->ResumeNotification(); };
  std::vector<std::unique_ptr<posix_dir>> dirs;
  std::vector<std::string> paths;
  for (int i = 0; i < kDirs; ++i) {
    paths.push_back(Path("d" + std::to_string(i)));
    MakeDir(paths.back());
  }
  const uint64_t before = file_detail::NotificationLookCount();
  for (const std::string& path : paths) {
    dirs.push_back(std::make_unique<posix_dir>(path));
    dirs.back()->EnableNotification(&recorder);
  }
  EXPECT_EQ(recorder.references.load(), static_cast<uint64_t>(kDirs));
  // One look more than watches: the first directory may be looked at again before the others
  // had their first look, when it was queued alone at its first look.
  ASSERT_TRUE(WaitForLooks(before, kDirs + 1));

  std::map<std::string, int> expected;
  for (const std::string& path : paths) {
    Change(path);
    expected[path] = 1;
  }
  ASSERT_TRUE(recorder.WaitForReports(kDirs));
  EXPECT_EQ(recorder.Reports(), expected);

  // Resumed from inside Notify: every other directory changes again and is reported again.
  for (int i = 0; i < kDirs; i += 2) {
    Change(paths[i]);
    ++expected[paths[i]];
  }
  ASSERT_TRUE(recorder.WaitForReports(kDirs + kDirs / 2));
  EXPECT_EQ(recorder.Reports(), expected);

  dirs.clear();
  EXPECT_TRUE(WaitFor([&] { return recorder.Destroyed() == 1; }));
}

// A report in progress holds the watch and the callback: the owner may end the watch, be deleted
// or end it from inside Notify, and the callback may still resume through its directory; the
// callback is let go once, after the report, and nothing is reported afterwards.
TEST_F(PosixDirNotifyTest, EndingTheWatchWhileTheCallbackRuns) {
  enum class Ending { kDisableMeanwhile, kDeleteMeanwhile, kDisableFromNotify };
  for (Ending ending :
       {Ending::kDisableMeanwhile, Ending::kDeleteMeanwhile, Ending::kDisableFromNotify}) {
    SCOPED_TRACE(static_cast<int>(ending));
    const std::string path = Path("w" + std::to_string(static_cast<int>(ending)));
    MakeDir(path);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;  // guarded by mutex
    bool open = false;     // guarded by mutex
    // Lets a blocked callback go on when an assertion leaves the loop early.
    const std::unique_ptr<void, std::function<void(void*)>> opener(&open, [&](void*) {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      changed.notify_all();
    });
    std::atomic<bool> notifyReturned{false};
    Recorder& recorder = NewRecorder();
    auto owner = std::make_unique<posix_dir>(path);
    posix_dir* const ownerPointer = owner.get();
    recorder.onNotify = [&](i_dir* dir) {
      if (ending == Ending::kDisableFromNotify) ownerPointer->EnableNotification(nullptr);
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait_for(lock, kPatience, [&] { return open; });
      lock.unlock();
      dir->ResumeNotification();
      notifyReturned = true;
    };

    const uint64_t before = file_detail::NotificationLookCount();
    owner->EnableNotification(&recorder);
    ASSERT_TRUE(WaitForLooks(before, 1));
    Change(path);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered; }));
    }
    if (ending == Ending::kDisableMeanwhile) {
      owner->EnableNotification(nullptr);
      EXPECT_EQ(Code(owner->TakeLastError()), 0u);
    } else if (ending == Ending::kDeleteMeanwhile) {
      owner.reset();
    }
    EXPECT_EQ(recorder.Destroyed(), 0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitFor([&] { return recorder.Destroyed() == 1; }));
    EXPECT_TRUE(notifyReturned.load());

    // The resumed watch went with the report's directory: no further look, no report.
    const uint64_t after = file_detail::NotificationLookCount();
    Change(path);
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(file_detail::NotificationLookCount(), after);
    EXPECT_EQ(recorder.Total(), 1u);
    EXPECT_EQ(recorder.Destroyed(), 1);
  }
}

TEST_F(PosixDirNotifyTest, ACallbackThatThrowsDoesNotStopTheWatcher) {
  Recorder& recorder = NewRecorder();
  recorder.onNotify = [](i_dir*) {
    throw Common::Error(kFileErrorRead, Common::MakeLineTag("test", "Notify", 1));
  };
  posix_dir dir(dir_);
  const uint64_t before = file_detail::NotificationLookCount();
  dir.EnableNotification(&recorder);
  ASSERT_TRUE(WaitForLooks(before, 1));
  Change(dir_);
  ASSERT_TRUE(recorder.WaitForReports(1));
  EXPECT_TRUE(WaitFor([&] { return recorder.references.load() == 1; }));

  recorder.onNotify = nullptr;
  Change(dir_);
  dir.ResumeNotification();
  ASSERT_TRUE(recorder.WaitForReports(2));
}

// The scenarios that end their process with watches on run in a fresh copy of this program:
// the watcher thread of this process must not be stopped by them.
struct ChildOutcome {
  bool ended = false;  // false: killed for taking too long
  int status = 0;
  std::string errors;  // standard error
};

ChildOutcome RunChild(const std::string& scenario, const std::string& dir) {
  ChildOutcome outcome;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return outcome;
  self[length] = '\0';
  const std::string out = dir + "/child.out";
  const std::string err = dir + "/child.err";

  std::vector<std::string> env{"TARNWICK_NOTIFY_SCENARIO=" + scenario,
                               "TARNWICK_NOTIFY_DIR=" + dir};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg1 = "--gtest_also_run_disabled_tests";
  std::string arg2 = "--gtest_filter=PosixDirNotifyChild.DISABLED_Scenario";
  char* argv[] = {self, arg1.data(), arg2.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;

  // Longer than the child's own waits, so that the child reports what it waited for in vain.
  const auto deadline = Clock::now() + 3 * kPatience;
  while (waitpid(pid, &outcome.status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &outcome.status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  outcome.ended = true;
  std::ifstream in(err);
  // LeakSanitizer notes in a forked child that the parent's threads are not there to suspend;
  // that line says nothing about this code.
  for (std::string line; std::getline(in, line);) {
    if (line.find("was not suspended. False leaks are possible.") == std::string::npos) {
      outcome.errors += line + "\n";
    }
  }
  return outcome;
}

TEST_F(PosixDirNotifyTest, AProcessExitsCleanlyWithNotificationOn) {
  const char* scenarios[] = {"queued", "exit-from-notify", "exit-during-notify", "forked",
                             "enable-after-stop"};
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    const std::string dir = Path(scenario);
    MakeDir(dir);
    const ChildOutcome outcome = RunChild(scenario, dir);
    ASSERT_TRUE(outcome.ended) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "status " << outcome.status;
    EXPECT_EQ(outcome.errors, "");
  }
  // The exit waited for the report that was running.
  EXPECT_EQ(ReadFile("exit-during-notify/notified"), "done");
}

// Runs one scenario of RunChild and ends the process with exit(0) while a watch is on; any
// failure before that ends it through the test framework with a non-zero status.
TEST(PosixDirNotifyChild, DISABLED_Scenario) {
  const char* scenarioValue = getenv("TARNWICK_NOTIFY_SCENARIO");
  const char* dirValue = getenv("TARNWICK_NOTIFY_DIR");
  ASSERT_TRUE(scenarioValue && dirValue);
  const std::string scenario = scenarioValue;
  const std::string path = std::string(dirValue) + "/watched";
  MakeDir(path);

  // Kept in statics and never freed: the process ends with the watch on.
  static Recorder* const recorder = new Recorder;
  static std::atomic<bool>* const entered = new std::atomic<bool>(false);
  if (scenario == "exit-from-notify") {
    recorder->onNotify = [](i_dir*) { exit(0); };
  } else if (scenario == "exit-during-notify") {
    const std::string marker = std::string(dirValue) + "/notified";
    recorder->onNotify = [marker](i_dir*) {
      *entered = true;
      std::this_thread::sleep_for(milliseconds(300));
      std::ofstream(marker) << "done";
    };
  }
  if (scenario == "enable-after-stop") {
    // Registered before the thread starts, so it runs after the thread was stopped: a watch
    // asked for then fails as a thread that cannot start, and no thread starts.
    ASSERT_EQ(atexit([] {
                posix_dir late(getenv("TARNWICK_NOTIFY_DIR"));
                late.EnableNotification(recorder);
                const Common::Error error = late.TakeLastError();
                if (Code(error) != kFileErrorOpen || file_test::CauseCode(error) != 0) _exit(7);
                if (recorder->references.load() != 1) _exit(8);
              }),
              0);
  }
  static posix_dir* const dir = new posix_dir(path);
  const uint64_t before = file_detail::NotificationLookCount();
  dir->EnableNotification(recorder);
  ASSERT_EQ(Code(dir->TakeLastError()), 0u);
  ASSERT_TRUE(WaitForLooks(before, 1));

  if (scenario == "queued" || scenario == "enable-after-stop") exit(0);
  if (scenario == "forked") {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child inherits the watch, not the thread: it neither waits for that thread at exit
    // nor leaves its own watches unlooked at. ThreadSanitizer cannot start threads in the child
    // of a threaded process, so there the child only ends.
    if (child == 0) {
#if !defined(__SANITIZE_THREAD__)
      const std::string otherPath = std::string(dirValue) + "/in-child";
      if (mkdir(otherPath.c_str(), 0755) != 0) _exit(4);
      static posix_dir* const other = new posix_dir(otherPath);
      static Recorder* const otherRecorder = new Recorder;
      const uint64_t childBefore = file_detail::NotificationLookCount();
      other->EnableNotification(otherRecorder);
      // Two looks: the inherited watch is still queued before the new one.
      if (!WaitForLooks(childBefore, 2)) _exit(5);
      Change(otherPath);
      if (!otherRecorder->WaitForReports(1)) _exit(6);
#endif
      exit(0);
    }
    const auto deadline = Clock::now() + kPatience;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the forked child did not end";
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    exit(0);
  }

  Change(path);
  if (scenario == "exit-from-notify") {
    std::this_thread::sleep_for(kPatience);
    FAIL() << "Notify did not end the process";
  }
  ASSERT_TRUE(WaitFor([&] { return entered->load(); }));
  exit(0);
}

}  // namespace
