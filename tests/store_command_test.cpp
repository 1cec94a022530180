// The store command as an operator uses it: creating a store, putting, replacing and deleting
// objects from text files, and what it says when something is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

// Runs the built storrow-store as a child process and judges it by its exit status, its two output
// streams and the rows left in the store. Store starts the program, while Rows reads the database
// directly through SQLite, so what was stored is checked independently of what the command says.
// The store path of the fixture lies in a scratch directory and names no file until a test runs
// `create`, which therefore comes first wherever objects are to be stored. Tests of refused
// commands check that the rows are unchanged or that no file appeared.
RunResult Store(const std::vector<std::string>& args, const Environment& env = {}) {
  return RunProgram(BinaryPath("storrow-store"), args, env);
}

class StoreCommandTest : public ::testing::Test {
 protected:
  // One line per stored row, in row order: its type (or "-") and the size of its encoding.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // Opened read-only, so that looking at a store cannot create one: a missing file fails here.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // Ordering by id gives the rows a fixed order, which lets tests compare positions, for example
    // to see that a replaced object stays where it was.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT type, length(data) FROM objects ORDER BY id", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite hands out a null pointer for a NULL type, hence the "-". The text belongs to the
      // statement and lasts only until the next step, so it is copied into the row here. A Note
      // with an encoding of 120 bytes becomes "Note 120".
      const unsigned char* type = sqlite3_column_text(stmt, 0);
      rows.push_back((type ? reinterpret_cast<const char*>(type) : "-") + std::string(" ") +
                     std::to_string(sqlite3_column_int(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  // Success is silent: a single stray line on either stream fails the test, and so does a
  // sanitizer report, which lands in the errors.
  void ExpectSuccess(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "");
  }

  // Must stay declared before store_, whose initializer calls it; members are initialized in the
  // order of their declaration.
  const Testing::ScratchDir scratch_{"storrow_store_command_test"};
  const std::string store_ = scratch_.Path("demo.db");
};

// The object of note-meeting.txt with another text: the same key, so the same object.
const char kChangedNote[] =
    ".Composite()\n"
    "  .Property('ID').Guid(6F9619FF-8B86-4011-B42D-00C04FC96411).Trait('PrimaryKey').Nil().End()"
    ".End()\n"
    "  .Property('Text').String('Planning meeting cancelled').End()\n"
    "  .Trait('Is').String('Note').End()\n"
    ".End()\n";

TEST_F(StoreCommandTest, CreatePutReplaceDelete) {
  ExpectSuccess(Store({"create", store_}));
  EXPECT_EQ(Rows(), std::vector<std::string>{});

  ExpectSuccess(Store({"put", store_, DemoObject("task-quarterly-report.txt"),
                       DemoObject("note-meeting.txt"), DemoObject("person-mira.txt")}));
  std::vector<std::string> rows = Rows();
  // Fatal, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a test for a prefix. The blank
  // ends the type name, and the size after it is left open.
  EXPECT_EQ(rows[0].rfind("Task ", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("Note ", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("Person ", 0), 0u) << rows[2];

  // A replaced object keeps its place.
  ExpectSuccess(Store({"replace", store_, scratch_.Write("changed.txt", kChangedNote)}));
  std::vector<std::string> replaced = Rows();
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_EQ(replaced[0], rows[0]);
  // A row shows only type and size, so the new text is noticed by its length alone. An edit of
  // kChangedNote that gave it the same encoded size as the original would make this fail.
  EXPECT_NE(replaced[1], rows[1]);
  EXPECT_EQ(replaced[1].rfind("Note ", 0), 0u);

  // The changed text names the same key, so it deletes the stored note.
  ExpectSuccess(Store({"delete", store_, scratch_.Write("changed.txt", kChangedNote)}));
  // The additional parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(Rows(), (std::vector<std::string>{rows[0], rows[2]}));
}

// The note stored at the start serves both ways: it is the duplicate that makes a `put` fail and
// the object whose deletion must be undone.
TEST_F(StoreCommandTest, AFailingFileStoresNothingOfTheCommand) {
  ExpectSuccess(Store({"create", store_}));
  ExpectSuccess(Store({"put", store_, DemoObject("note-meeting.txt")}));
  const std::string badText = scratch_.Write("bad.txt", ".Composite().Nonsense().End()\n");
  // A well-formed object, but none of its properties carries the PrimaryKey trait.
  const std::string keyless =
      scratch_.Write("keyless.txt", ".Composite().Property('A').DWord(1).End().End()\n");
  const std::string empty = scratch_.Write("empty.txt", "\n");
  // Only the path is made; the file is never written.
  const std::string missing = scratch_.Path("missing.txt");
  // The error's text holds the outer message and, on a later line, its cause's.
  struct Case {
    // The file that fails must be the last word, since the expected outer message is built from
    // args.back().
    std::vector<std::string> args;
    std::string cause;
  };
  // The cases with two files put a good one first, so that work is already done when the second
  // fails. In the `delete` case the note exists and the person does not, so the note must be back
  // afterwards.
  const Case cases[] = {
      {{"put", store_, DemoObject("task-backup-check.txt"), DemoObject("note-meeting.txt")},
       "STORE: An object with the id "},
      {{"put", store_, DemoObject("task-backup-check.txt"), badText},
       "Statement 'Nonsense' is unknown."},
      {{"put", store_, keyless}, "DML: Object identification cannot be found."},
      {{"put", store_, empty}, "STORE: '" + empty + "' holds no complete object."},
      {{"put", store_, missing}, "Cannot read from file '" + missing + "'"},
      {{"replace", store_, DemoObject("task-backup-check.txt")}, "STORE: No object with the id "},
      {{"delete", store_, DemoObject("note-meeting.txt"), DemoObject("person-mira.txt")},
       "STORE: No object with the id "},
  };
  const std::vector<std::string> before = Rows();
  ASSERT_EQ(before.size(), 1u);
  for (const Case& c : cases) {
    RunResult r = Store(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.output, "");
    const std::string outer =
        "STORE: The object of '" + c.args.back() + "' " +
        (c.args[0] == "put"       ? "cannot be stored; nothing of this command was stored."
         : c.args[0] == "replace" ? "cannot be replaced; nothing of this command was changed."
                                  : "cannot be deleted; nothing of this command was changed.");
    const size_t outerAt = r.errors.find(outer);
    EXPECT_NE(outerAt, std::string::npos) << r.errors;
    // The search starts at the outer message, so the cause has to follow it. Had the outer message
    // not been found, outerAt would be npos and this check would fail too.
    EXPECT_NE(r.errors.find(c.cause, outerAt), std::string::npos) << r.errors;
    EXPECT_EQ(Rows(), before) << c.args.back();
  }
}

TEST_F(StoreCommandTest, AMissingStoreIsNamedAndNotCreated) {
  for (const char* command : {"put", "replace", "delete"}) {
    RunResult r = Store({command, store_, DemoObject("note-meeting.txt")});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.errors.find("STORE: The store '" + store_ + "' does not exist."), std::string::npos)
        << r.errors;
    // Checked after each command, because SQLite can create a missing file merely by opening it; a
    // leftover would also spoil the next round.
    EXPECT_FALSE(fs::exists(store_)) << command;
  }
  ExpectSuccess(Store({"create", store_}));
  // The store now exists, so a second `create` has to refuse it.
  RunResult again = Store({"create", store_});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(
      again.errors.find("STORE: '" + store_ + "' already exists; a new store needs a new file."),
      std::string::npos)
      << again.errors;
}

TEST_F(StoreCommandTest, WrongCommandLinesShowTheUsage) {
  const std::string usageStart = "Usage: storrow-store create <store>\n";
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{}, ""},
      {{"frob", store_}, "Unknown command 'frob'.\n"},
      {{"create"}, "The command 'create' needs <store>.\n"},
      {{"create", store_, "extra"}, "The command 'create' needs <store>.\n"},
      {{"put", store_}, "The command 'put' needs <store> and one or more <object file>.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Store(c.args);
    // Status 2 marks a wrong command line, as opposed to the 1 of a command that was understood
    // and failed.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "");
    // The problem line comes first and the usage directly after it. For "frob" the errors begin
    // "Unknown command 'frob'.\nUsage: storrow-store create <store>\n"; without any words the
    // problem is empty and the usage opens the text.
    EXPECT_EQ(r.errors.rfind(c.problem + usageStart, 0), 0u) << r.errors;
  }
  // Covers `create` with a surplus word in particular: its store path was valid, yet nothing may
  // be made before the words are checked.
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(StoreCommandTest, SpeaksTheLanguageOfTheEnvironment) {
  // RunProgram removes the inherited locale variables, so LANG alone decides here, whatever the
  // machine running the test has set.
  RunResult r = Store({}, {{"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.errors.rfind("Aufruf: storrow-store create <Speicher>\n", 0), 0u) << r.errors;
  // The problem line names the arguments in the language of the usage that follows.
  struct Case {
    const char* lang;
    std::vector<std::string> args;
    std::string problem;
  };
  // Each element names Case because the type of a bare nested brace list could not be deduced in a
  // range-for.
  for (const Case& c : {
           Case{"de_DE.UTF-8",
                {"put", store_},
                "Der Befehl 'put' braucht <Speicher> und eine oder mehrere <Objektdatei>.\n"},
           Case{"de_DE.UTF-8", {"create"}, "Der Befehl 'create' braucht <Speicher>.\n"},
           Case{"ru_RU.UTF-8",
                {"delete", store_},
                "Команде 'delete' нужно: <хранилище> и один или несколько <файл объекта>.\n"},
           Case{"ru_RU.UTF-8", {"create"}, "Команде 'create' нужно: <хранилище>.\n"},
       }) {
    RunResult wrong = Store(c.args, {{"LANG", c.lang}});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.errors.rfind(c.problem, 0), 0u) << wrong.errors;
  }
}

TEST_F(StoreCommandTest, AnObjectFileHoldsExactlyOneObject) {
  ExpectSuccess(Store({"create", store_}));
  std::ifstream in(DemoObject("note-meeting.txt"));
  // The parentheses around the first iterator keep this from being parsed as the declaration of a
  // function.
  const std::string first((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream other(DemoObject("person-mira.txt"));
  const std::string second((std::istreambuf_iterator<char>(other)),
                           std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  };
  // The expected messages contain the full paths, so these are needed before the files are
  // written; the names must match those in the cases.
  const std::string two = scratch_.Path("two.txt");
  const std::string cut = scratch_.Path("cut.txt");
  const std::string three = scratch_.Path("three.txt");
  // For the cut text the inner find gives the end of the first line and the outer one the end of
  // the second, so two lines remain without the last newline. With "ab\ncd\nef" the finds give 2
  // and 5, and substr(0, 5) is "ab\ncd".
  for (const Case& c : {
           Case{"two.txt", first + second, "STORE: '" + two + "' holds 2 objects; "},
           Case{"three.txt", first + second + first, "STORE: '" + three + "' holds 3 objects; "},
           // The second object cut after its first property.
           Case{"cut.txt", first + second.substr(0, second.find('\n', second.find('\n') + 1)),
                "STORE: '" + cut + "' holds an incomplete object after its complete one; "},
       }) {
    const std::string file = scratch_.Write(c.name, c.text);
    RunResult r = Store({"put", store_, file});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.errors.find(c.cause), std::string::npos) << r.errors;
    // The complete first object must not be stored either: the file is refused as a whole.
    EXPECT_EQ(Rows(), std::vector<std::string>{}) << c.name;
  }
  // Blank lines around the object are no second object.
  ExpectSuccess(Store({"put", store_, scratch_.Write("one.txt", "\n" + first + "\n\n")}));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(StoreCommandTest, LocationsThatKeepNothingOrAreNoFilesAreRefusedAndLeaveNothing) {
  const std::string memory = scratch_.Path("memory.db");
  const std::string frozen = scratch_.Path("frozen.db");
  const std::string nowhere = scratch_.Path("nodir/x.db");
  const std::string fifo = scratch_.Path("fifo.db");
  // Opening a fifo to read normally blocks until a writer comes, and none ever does here. A
  // command that opened it without looking at its kind first would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    // Looked for anywhere in the errors, so a fragment is enough.
    std::string text;
  };
  const Case cases[] = {
      {{"create", ""}, "STORE: '' names no store file"},
      {{"create", "file::memory:"}, "STORE: 'file::memory:' names no store file"},
      {{"create", "file:" + memory + "?mode=memory"}, "names no store file"},
      {{"put", "file:" + memory + "?mode=memory", DemoObject("note-meeting.txt")},
       "names no store file"},
      {{"create", "file:" + frozen + "?immutable=1"},
       "' can only be read here; nothing can be written to it."},
      {{"create", nowhere}, "STORE: The store '" + nowhere + "' cannot be created."},
      {{"create", fifo}, "STORE: '" + fifo + "' is not a regular file"},
      {{"put", fifo, DemoObject("note-meeting.txt")},
       "STORE: '" + fifo + "' is not a regular file"},
  };
  for (const Case& c : cases) {
    // The short timeout turns a hang on the fifo into a quick failure, seen in timedOut.
    RunResult r = RunProgram(BinaryPath("storrow-store"), c.args, {}, {}, std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut) << c.args[1];
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.errors.find(c.text), std::string::npos) << r.errors;
  }
  EXPECT_FALSE(fs::exists(memory));
  EXPECT_FALSE(fs::exists(frozen));
  // The missing parent directory must not be created along the way.
  EXPECT_FALSE(fs::exists(scratch_.Path("nodir")));
}

TEST_F(StoreCommandTest, AStoreThatCanOnlyBeReadIsBlamedInsteadOfTheFile) {
  ExpectSuccess(Store({"create", store_}));
  // The file itself stays writable; it is the mode in the URI that makes SQLite open it read-only.
  const std::string location = "file:" + store_ + "?mode=ro";
  for (const char* command : {"put", "replace", "delete"}) {
    RunResult r = Store({command, location, DemoObject("note-meeting.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors.rfind("Error 0x5d0014: STORE: The store '" + location +
                                 "' can only be read here; nothing can be written to it.\n",
                             0),
              0u)
        << r.errors;
    // The object file is fine, so naming it would send the operator to the wrong place.
    EXPECT_EQ(r.errors.find("note-meeting"), std::string::npos) << r.errors;
  }
}

TEST_F(StoreCommandTest, SlowInputNeverHoldsTheStore) {
  ExpectSuccess(Store({"create", store_}));
  const std::string fifo = scratch_.Path("slow.txt");
  // A fifo delivers nothing until the test writes to it, which lets the test decide how long the
  // first command waits for its input.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The first command waits for its input; meanwhile another one writes at once.
  std::future<RunResult> slow = std::async(std::launch::async, [&] {
    return RunProgram(BinaryPath("storrow-store"), {"put", store_, fifo}, {}, {},
                      std::chrono::seconds(20));
  });
  // Gives the first command time to start and reach the fifo before the second one runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RunResult quick =
      RunProgram(BinaryPath("storrow-store"), {"put", store_, DemoObject("person-mira.txt")},
                 {{"TARNWICK_STORE_WRITER_WAIT_MS", "2000"}});
  // The first command cannot have finished, as its input has not been fed yet, so this success
  // shows that waiting for input does not block another writer.
  ExpectSuccess(quick);
  // Feed the first command (the open waits for it to read, within bounds) and let it end.
  int fd = -1;
  for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
    // With O_NONBLOCK, opening a fifo for writing fails at once while nobody has it open for
    // reading, instead of blocking the test. 200 tries 50 ms apart give about 10 seconds, within
    // the child's limit of 20.
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If this ends the test, the destructor of the future still waits for the child, which its
  // timeout bounds.
  ASSERT_GE(fd, 0);
  std::ifstream in(DemoObject("note-meeting.txt"));
  const std::string note((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(write(fd, note.data(), note.size()), static_cast<ssize_t>(note.size()));
  // Closing the last writer is what the reader sees as the end of the file; without it the first
  // command would go on waiting.
  close(fd);
  RunResult first = slow.get();
  EXPECT_FALSE(first.timedOut);
  EXPECT_GE(Rows().size(), 1u);
}

TEST_F(StoreCommandTest, AFullDiskStoresNothingAndSaysWhy) {
  ExpectSuccess(Store({"create", store_}));
  ExpectSuccess(Store({"put", store_, DemoObject("note-meeting.txt")}));
  const std::vector<std::string> before = Rows();
  // One object far larger than the files may grow under the limit below.
  const std::string big = scratch_.Write(
      "big.txt",
      ".Composite()\n"
      "  .Property('ID').Guid(6F9619FF-8B86-4011-B42D-00C04FC964FF).Trait('PrimaryKey')"
      ".Nil().End().End()\n"
      "  .Property('Text').String('" +
          std::string(400000, 'x') +
          "').End()\n"
          "  .Trait('Is').String('Note').End()\n"
          ".End()\n");
  // A file size limit stands in for a full disk: writes beyond it fail with EFBIG.
  RunResult r = RunProgram("/bin/sh", {"-c", "ulimit -f 200 && trap '' XFSZ && exec \"$0\" \"$@\"",
                                       BinaryPath("storrow-store"), "put", store_, big});
  // An ignored XFSZ stays ignored across exec, so the oversized write returns an error to the
  // tool. Otherwise the signal would end it and the status would be 128 plus the signal number.
  EXPECT_EQ(r.status, 1) << r.errors;
  EXPECT_EQ(
      r.errors.rfind(
          "Error 0x5d0006: STORE: The store '" + store_ + "' cannot be read or written.\n", 0),
      0u)
      << r.errors;
  EXPECT_NE(r.errors.find("STORE: SQLite reports: "), std::string::npos) << r.errors;
  EXPECT_EQ(Rows(), before);
  // The same command without the limit succeeds, so the limit was the cause and the failed attempt
  // left the store usable.
  ExpectSuccess(Store({"put", store_, big}));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(StoreCommandTest, NamesThatAreNotUtf8AreUsedByteForByte) {
  // The bytes ff and fe occur nowhere in valid UTF-8. A hex escape takes in every hex digit that
  // follows, so the dot after it matters: a letter such as 'd' there would become part of the
  // escape.
  const std::string store = scratch_.Path("store\xff\xfe.db");
  std::ifstream in(DemoObject("note-meeting.txt"));
  const std::string file = scratch_.Write(
      "note\xe9.txt",
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ExpectSuccess(Store({"create", store}));
  ExpectSuccess(Store({"put", store, file}));
  // Finding the object again proves that the later command opened the very store the earlier ones
  // wrote.
  RunResult again = Store({"put", store, file});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.errors.find("STORE: An object with the id "), std::string::npos) << again.errors;
  EXPECT_TRUE(fs::exists(store));
  // The bytes ef bf bd are the UTF-8 form of the replacement character U+FFFD; a file of this name
  // would mean that the path had been converted to text and back.
  EXPECT_FALSE(fs::exists(scratch_.Path("store\xef\xbf\xbd\xef\xbf\xbd.db")));
}

}  // namespace
}  // namespace EndToEnd
