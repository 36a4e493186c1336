/*
 * Exercises the process-wide logger through its public functions and checks which bytes reached
 * standard output, standard error and the log file. The fixture hands testing::Reset two capture
 * files in a fresh directory; a test then calls Init or logs at once, and reads the files back.
 * Threshold, output and line form outlive a test, so set-up and tear-down both reset them. Reset
 * closes the log file but not the descriptors it was given: the tests own those, and must point
 * the logger elsewhere before closing them. A second fixture puts a pseudo-terminal in place of
 * standard error to check the coloured form.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/logger/format.h"

namespace logger {
namespace {

// Splits at each '\n' and drops it: "a\nb\n" gives {"a", "b"}, "\n" gives one empty entry and
// empty text gives none. The entry count is therefore the number of log lines, provided no line is
// cut short.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated rest shows up as its own entry
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The value of `level=` in a plain line.
std::string LevelOf(const std::string& line) {
  // The first match counts, so a whole capture can be passed too, and then the level of its first
  // line comes back.
  size_t at = line.find(" level=");
  if (at == std::string::npos) return "";
  // Steps over the 7 characters of " level=", so that `time="..." level=info msg=x` yields "info".
  at += 7;
  // If no space follows, find returns npos and the length becomes huge; substr cuts it at the end
  // of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// Standard output and standard error of the logger are files in a temporary directory, so that
// each test can read back exactly what went where.
class LoggerTest : public ::testing::Test {
 protected:
  // The order matters: the paths need dir_, and Reset needs both descriptors open. Reset also
  // brings the threshold back to info and installs a fresh formatter, so nothing carries over from
  // the test before.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/logger_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    out_fd_ = OpenCapture(OutPath());
    err_fd_ = OpenCapture(ErrPath());
    testing::Reset(out_fd_, err_fd_);
  }

  void TearDown() override {
    // Has to come before the closes: it closes a log file the test may have opened and makes the
    // logger forget out_fd_ and err_fd_. Otherwise a later line could go to a closed descriptor,
    // or to an unrelated file that was given the same number.
    testing::Reset(STDOUT_FILENO, STDERR_FILENO);
    ::close(out_fd_);
    ::close(err_fd_);
    std::filesystem::remove_all(dir_);
  }

  // Opened without O_APPEND, so writes land at the descriptor's own offset. A test that empties a
  // capture midway must also seek back to 0, or the next line would follow a gap of zero bytes.
  static int OpenCapture(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    return fd;
  }

  std::string OutPath() const { return dir_ + "/stdout"; }
  std::string ErrPath() const { return dir_ + "/stderr"; }
  std::string LogPath() const { return dir_ + "/app.log"; }

  static std::string Read(const std::string& path) {
    auto content = base::ReadFile(path);
    // The streamed text is evaluated only when the check fails, so error() is not reached on a
    // result that holds a value.
    EXPECT_TRUE(content.has_value()) << content.error().message;
    return content.has_value() ? *content : std::string();
  }
  std::string Out() const { return Read(OutPath()); }
  std::string Err() const { return Read(ErrPath()); }

  // Empty until SetUp has made the directory; the path helpers build on it.
  std::string dir_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

TEST_F(LoggerTest, BeforeInitInfoGoesToStandardErrorAndDebugIsDropped) {
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));
  Debug("dropped");
  Info("Loading configuration from:", "/etc/mailer.yaml");
  Error("broken");
  const auto lines = Lines(Err());
  ASSERT_EQ(lines.size(), 2u) << Err();
  EXPECT_EQ(LevelOf(lines[0]), "info");
  // Both arguments are text, so JoinArgs puts nothing between them; the quotes are there because
  // the message contains spaces.
  EXPECT_NE(lines[0].find(" msg=\"Loading configuration from:/etc/mailer.yaml\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(LevelOf(lines[1]), "error");
  EXPECT_EQ(Out(), "");
}

TEST_F(LoggerTest, LevelNamesIgnoreCase) {
  const std::pair<std::string_view, Level> cases[] = {
      {"info", Level::kInfo},        {"INFO", Level::kInfo},
      {"Info", Level::kInfo},        {"warn", Level::kWarning},
      {"WARN", Level::kWarning},     {"warning", Level::kWarning},
      {"Warning", Level::kWarning},  {"error", Level::kError},
      {"ERROR", Level::kError},      {"debug", Level::kDebug},
      {"DeBuG", Level::kDebug},      {"trace", Level::kTrace},
      {"panic", Level::kPanic},      {"fatal", Level::kFatal},
      {"\xC4\xB0NFO", Level::kInfo},  // U+0130 lower-cases to i
  };
  for (const auto& [name, level] : cases) {
    // Puts the threshold back to info, so that a case cannot pass on the level left by the one
    // before it.
    testing::Reset(out_fd_, err_fd_);
    auto st = Init(name, "");
    ASSERT_TRUE(st.has_value()) << name << ": " << st.error().message;
    EXPECT_TRUE(Enabled(level)) << name;
    // Checking the next level as well pins the threshold exactly: "warn" must enable 3 (warning)
    // and not 4 (info). Trace is the last enumerator, so it has no next level to check.
    if (level != Level::kTrace) {
      EXPECT_FALSE(Enabled(static_cast<Level>(static_cast<int>(level) + 1))) << name;
    }
  }
}

TEST_F(LoggerTest, InvalidLevelChangesNothing) {
  // Starts from a threshold and an output that differ from the defaults, so that a fallback to the
  // defaults would show up below.
  ASSERT_TRUE(Init("debug", LogPath()).has_value());
  // Near misses count as invalid: " info" is not trimmed and "warnings" is not cut to a known
  // name. The message carries the name quoted, with inner quotes and line breaks escaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"verbose", R"(invalid log level: "verbose")"},   {"", R"(invalid log level: "")"},
      {"warnings", R"(invalid log level: "warnings")"}, {" info", R"(invalid log level: " info")"},
      {"in\"fo\n", R"(invalid log level: "in\"fo\n")"},
  };
  const std::string other = dir_ + "/other.log";
  for (const auto& [name, message] : cases) {
    auto st = Init(name, other);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().message, message);
  }
  // The level is parsed before the log file is opened, so a bad name must not even create the
  // file.
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_TRUE(Enabled(Level::kDebug));
  Debug("still here");
  // The line arrives in the first log file, which shows that output and threshold both survived
  // the failed calls.
  EXPECT_EQ(Lines(Read(LogPath())).size(), 1u);
  EXPECT_EQ(Err(), "");
}

TEST_F(LoggerTest, MissingDirectoryFailsButKeepsTheNewThreshold) {
  const std::string path = dir_ + "/missing/app.log";
  // Init stores the threshold first and opens the file afterwards. O_CREAT creates a file but not
  // its parent directory, so the open fails with the new threshold already in force.
  auto st = Init("debug", path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "open " + path + ": No such file or directory");
  EXPECT_TRUE(Enabled(Level::kDebug));
  Debug("after failed init");
  // With no log file in place the line still goes to standard error alone; an error there would
  // mean the output had changed halfway.
  EXPECT_EQ(LevelOf(Err()), "debug");
  EXPECT_EQ(Out(), "");
}

TEST_F(LoggerTest, LogFileFansOutToStandardOutputAndTheFile) {
  ASSERT_TRUE(Init("info", LogPath()).has_value());
  WithField("logFile", LogPath()).Info("Logger initialized");
  WithError(base::Error{"connection reset by peer"}).Error("Failed to fetch emails");
  const std::string out = Out();
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find(" level=info msg=\"Logger initialized\" logFile=" + LogPath()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" level=error msg=\"Failed to fetch emails\" "
                          "error=\"connection reset by peer\""),
            std::string::npos)
      << lines[1];
  // The line is formatted once and the same bytes go to both destinations, so the contents must
  // match in full, time stamps included.
  EXPECT_EQ(Read(LogPath()), out);
  EXPECT_EQ(Err(), "");
}

TEST_F(LoggerTest, ExistingLogFileIsAppendedTo) {
  {
    // Prepares the file without the logger, so its 9 bytes stand for the output of an earlier run.
    int fd = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old line\n", 9), 9);
    ::close(fd);
  }
  ASSERT_TRUE(Init("info", LogPath()).has_value());
  Info("new line");
  const std::string content = Read(LogPath());
  ASSERT_EQ(content.rfind("old line\n", 0), 0u) << content;
  // Standard output got only the new line, so the file from byte 9 on must equal it.
  EXPECT_EQ(content.substr(9), Out());
  EXPECT_EQ(Lines(content).size(), 2u);
}

TEST_F(LoggerTest, NewLogFileModeIs666LessTheUmask) {
  // Pairs of umask and resulting mode, in octal: 0666 with the bits of 027 cleared is 0640.
  const std::pair<mode_t, mode_t> cases[] = {{0, 0666}, {022, 0644}, {027, 0640}, {077, 0600}};
  for (const auto& [mask, mode] : cases) {
    // to_string prints the mask in decimal (022 gives mode-18.log). The name only has to differ
    // per case, because the mode applies when a file is created and not when an existing one is
    // opened.
    const std::string path = dir_ + "/mode-" + std::to_string(mask) + ".log";
    // The umask belongs to the whole process, so it is put back straight after Init, before an
    // assertion can leave the test.
    const mode_t old = ::umask(mask);
    auto st = Init("info", path);
    ::umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // st_mode also holds the file type; 0777 keeps just the permission bits.
    EXPECT_EQ(sb.st_mode & 0777, mode) << "umask " << mask;
  }
}

TEST_F(LoggerTest, ThresholdDropsLessSevereEvents) {
  struct Case {
    std::string_view level;
    std::vector<std::string> written;
  };
  // The lists hold what the four LogEntry methods can produce. Panic (0) and fatal (1) lie below
  // error (2), so nothing passes; trace lets through the same four as debug because LogEntry has
  // no trace method.
  const Case cases[] = {
      {"panic", {}},
      {"fatal", {}},
      {"error", {"error"}},
      {"warning", {"error", "warning"}},
      {"info", {"error", "warning", "info"}},
      {"debug", {"error", "warning", "info", "debug"}},
      {"trace", {"error", "warning", "info", "debug"}},
  };
  for (const auto& c : cases) {
    // Empties the capture for the next case; the seek that follows is needed because truncating
    // does not move the write offset.
    ASSERT_EQ(::ftruncate(err_fd_, 0), 0);
    ASSERT_EQ(::lseek(err_fd_, 0, SEEK_SET), 0);
    testing::Reset(out_fd_, err_fd_);
    ASSERT_TRUE(Init(c.level, "").has_value());
    const LogEntry entry = WithField("k", 1);
    entry.Error("e");
    entry.Warn("w");
    entry.Info("i");
    entry.Debug("d");
    std::vector<std::string> written;
    for (const auto& line : Lines(Err())) written.push_back(LevelOf(line));
    EXPECT_EQ(written, c.written) << c.level;
  }
}

// Standard output that cannot take a line (a full disk; a pipe whose reader has gone, as the
// service sees it with SIGPIPE ignored): the notice goes to standard error and the file still gets
// every line.
TEST_F(LoggerTest, FailedWriteToStandardOutputIsReportedAndTheFileStillGetsTheLine) {
  struct sigaction ignore {};
  // By default SIGPIPE would end the test process at the first write to a pipe without a reader.
  // Ignored, the write returns EPIPE, which the logger can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  struct Case {
    std::string name;
    std::function<int()> open_stdout;  // a descriptor whose writes fail
    std::string error;
  };
  const Case cases[] = {
      {"full disk", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "write /dev/stdout: No space left on device"},
      {"reader gone",
       [] {
         // Closing the read end before anything is written makes each write to the other end fail
         // with "Broken pipe".
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
         ::close(fds[0]);
         return fds[1];
       },
       "write /dev/stdout: Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(err_fd_, 0), 0);
    ASSERT_EQ(::lseek(err_fd_, 0, SEEK_SET), 0);
    // The log file is opened for appending, so without this the second case would find four lines
    // instead of two.
    std::filesystem::remove(LogPath());
    const int broken = c.open_stdout();
    ASSERT_GE(broken, 0);
    testing::Reset(broken, err_fd_);
    ASSERT_TRUE(Init("info", LogPath()).has_value());
    Info("first");
    Info("second");
    const std::string notice = "Failed to write to log, " + c.error + "\n";
    // One notice for each of the two lines, and nothing else: with a log file set, the lines
    // themselves do not go to standard error.
    EXPECT_EQ(Err(), notice + notice);
    const auto lines = Lines(Read(LogPath()));
    ASSERT_EQ(lines.size(), 2u) << Read(LogPath());
    EXPECT_TRUE(lines[0].ends_with(" level=info msg=first")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" level=info msg=second")) << lines[1];
    // Takes the failing descriptor away from the logger before it is closed; this also closes the
    // log file, so the next case can start anew.
    testing::Reset(out_fd_, err_fd_);
    ::close(broken);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &old_pipe, nullptr), 0);
}

// Log rotation: the file was renamed away; the reopen creates a new one at the configured path
// for the following lines, and the renamed one keeps what came before.
TEST_F(LoggerTest, ReopenAfterRenameStartsANewFileAtThePath) {
  ASSERT_TRUE(Init("info", LogPath()).has_value());
  Info("before");
  const std::string rotated = dir_ + "/app.log.1";
  ASSERT_EQ(::rename(LogPath().c_str(), rotated.c_str()), 0);
  Info("after rename, before reopen");  // still reaches the open (renamed) file

  // A mask chosen to give 0640, so the mode check below shows that the reopen itself created the
  // file.
  const mode_t old_mask = ::umask(027);
  auto reopened = ReopenFile();
  ::umask(old_mask);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(*reopened, LogPath());
  Info("after reopen");

  const auto old_lines = Lines(Read(rotated));
  ASSERT_EQ(old_lines.size(), 2u) << Read(rotated);
  EXPECT_TRUE(old_lines[0].ends_with(" msg=before")) << old_lines[0];
  EXPECT_TRUE(old_lines[1].ends_with(" msg=\"after rename, before reopen\"")) << old_lines[1];
  const auto new_lines = Lines(Read(LogPath()));
  ASSERT_EQ(new_lines.size(), 1u) << Read(LogPath());
  EXPECT_TRUE(new_lines[0].ends_with(" msg=\"after reopen\"")) << new_lines[0];
  struct stat sb {};
  ASSERT_EQ(::stat(LogPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);  // created as by Init: 666 less the umask
  EXPECT_EQ(Lines(Out()).size(), 3u);   // standard output has all of them
  EXPECT_EQ(Err(), "");
}

// A reopen when the file was not moved (logrotate's copytruncate, or a stray SIGHUP) appends to
// the same file.
TEST_F(LoggerTest, ReopenWithoutRenameAppendsToTheSameFile) {
  ASSERT_TRUE(Init("info", LogPath()).has_value());
  Info("one");
  // The path still names the open file. The second open neither truncates nor starts at offset 0,
  // so "two" lands behind "one".
  ASSERT_TRUE(ReopenFile().has_value());
  Info("two");
  const auto lines = Lines(Read(LogPath()));
  ASSERT_EQ(lines.size(), 2u) << Read(LogPath());
  EXPECT_TRUE(lines[0].ends_with(" msg=one"));
  EXPECT_TRUE(lines[1].ends_with(" msg=two"));
}

TEST_F(LoggerTest, ReopenWithoutALogFileChangesNothing) {
  ASSERT_TRUE(Init("info", "").has_value());
  auto reopened = ReopenFile();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  // Having no log file is a success with an empty value, not an error; the caller tells the two
  // apart by looking at the inner optional.
  EXPECT_EQ(*reopened, std::nullopt);
  Info("still on standard error");
  EXPECT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_EQ(Out(), "");
}

// The path cannot be opened any more (its directory is gone): the error comes back and the lines
// keep going to the file that is open.
TEST_F(LoggerTest, FailedReopenKeepsTheOldFile) {
  const std::string sub = dir_ + "/logs";
  const std::string moved = dir_ + "/logs.old";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  const std::string path = sub + "/app.log";
  ASSERT_TRUE(Init("info", path).has_value());
  Info("before");
  // The directory is moved rather than the file, because with the directory in place O_CREAT would
  // simply make a new file and the reopen would succeed.
  ASSERT_EQ(::rename(sub.c_str(), moved.c_str()), 0);
  auto reopened = ReopenFile();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().message, "open " + path + ": No such file or directory");
  Info("after");
  // The descriptor follows the file and not its name, so the line logged after the failed reopen
  // is found under the moved directory.
  const auto lines = Lines(Read(moved + "/app.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" msg=after")) << lines[1];
}

// Reopens while two threads log: every line lands whole in exactly one of the files, none is
// lost or doubled.
TEST_F(LoggerTest, ReopenWhileOtherThreadsLogLosesNoLine) {
  ASSERT_TRUE(Init("info", LogPath()).has_value());
  constexpr int kLines = 500;
  constexpr int kRotations = 20;
  // Counts the running threads; the first rotation waits for both, so that renames and reopens
  // have a chance to fall between their lines.
  std::atomic<int> started{0};
  auto run = [&](int thread) {
    started.fetch_add(1);
    for (int i = 0; i < kLines; ++i) WithFields({{"thread", thread}, {"i", i}}).Info("x");
  };
  std::thread t1(run, 1);
  std::thread t2(run, 2);
  while (started.load() < 2) std::this_thread::yield();
  std::vector<std::string> files;
  for (int r = 0; r < kRotations; ++r) {
    const std::string rotated = LogPath() + "." + std::to_string(r);
    // Until the reopen below, the threads go on writing to the renamed file, so a rotated file may
    // still grow after this step.
    ASSERT_EQ(::rename(LogPath().c_str(), rotated.c_str()), 0);
    files.push_back(rotated);
    auto reopened = ReopenFile();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  }
  t1.join();
  t2.join();
  // Lines written after the last rotation are in the file at the configured path.
  files.push_back(LogPath());

  std::map<std::string, int> seen;
  for (const std::string& f : files) {
    // Cuts off the time stamp, leaving text such as " level=info msg=x i=7 thread=1" that is
    // unique to one event. A fragment without " level=" would make substr throw, and a torn line
    // would add a key of its own.
    for (const std::string& line : Lines(Read(f))) ++seen[line.substr(line.find(" level="))];
  }
  // Two threads with 500 lines each give 1000 distinct keys; the counts below then rule out
  // doubled lines, and the lookup by exact text rules out altered ones.
  ASSERT_EQ(seen.size(), 2u * kLines);
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
  for (int thread : {1, 2}) {
    for (int i = 0; i < kLines; ++i) {
      // Fields are written in key order, so i comes before thread although the event names thread
      // first.
      const std::string line =
          " level=info msg=x i=" + std::to_string(i) + " thread=" + std::to_string(thread);
      EXPECT_EQ(seen.count(line), 1u) << line;
    }
  }
}

TEST_F(LoggerTest, FieldsAreCopiedAndWrittenSorted) {
  LogFields fields{{"subject", "Hello there"}, {"from", "a@b.c"}};
  const LogEntry entry = WithFields(fields);
  // Both edits come after the entry was made. The entry holds its own copy, so "from" must still
  // be written and "messageId" must not.
  fields.insert_or_assign("messageId", Value("<x@y>"));
  fields.erase("from");
  entry.Info("Processing email");
  const std::string err = Err();
  EXPECT_NE(err.find(" msg=\"Processing email\" from=a@b.c subject=\"Hello there\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("messageId"), std::string::npos);
}

// Needs no fixture: JoinArgs works on its arguments alone and touches no logger state.
TEST(JoinArgsTest, SpaceOnlyBetweenTwoNonTexts) {
  struct Case {
    std::vector<Value> args;
    std::string_view message;
  };
  // In {"a", 1, 2, "b"} only the pair 1 and 2 has no text on either side, so the result is "a1
  // 2b". In {1, "a", 2} each pair includes a text, so no space appears.
  const Case cases[] = {
      {{"Loading configuration from:", "/etc/x.yaml"}, "Loading configuration from:/etc/x.yaml"},
      {{"one"}, "one"},
      {{1, 2}, "1 2"},
      {{"a", 1, 2, "b"}, "a1 2b"},
      {{1, "a", 2}, "1a2"},
      {{true, 1.5f, std::chrono::minutes(5)}, "true 1.5 5m0s"},
      {{base::Error{"e"}, std::vector<std::string>{"x"}}, "e [x]"},
      {{"", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinArgs(c.args), c.message);
}

// Standard error is a pipe with a one-page buffer and the lines are longer than that, so every line
// takes several write calls: only the logger's lock keeps the pieces of two lines apart.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string received;
  // The pipe has to be drained while the threads log: a full pipe would block the writer inside
  // write(), with the logger's lock held, and the joins below would never return.
  std::thread reader([&] {
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  testing::Reset(out_fd_, fds[1]);

  constexpr int kLines = 200;
  const std::string long_a(10000, 'a');
  const std::string long_b(10000, 'b');
  auto run = [](const std::string& text, int thread) {
    for (int i = 0; i < kLines; ++i) WithFields({{"thread", thread}, {"text", text}}).Info("x");
  };
  std::thread t1(run, long_a, 1);
  std::thread t2(run, long_b, 2);
  t1.join();
  t2.join();
  // Detaches the logger from the pipe before its write end is closed.
  testing::Reset(out_fd_, err_fd_);
  ::close(fds[1]);
  // read returns 0 once the write end is closed, which ends the reader's loop. After the join,
  // `received` can be read without a lock.
  reader.join();
  ::close(fds[0]);

  // Index 1 and 2 count the whole lines of each thread; index 0 collects whatever matches neither,
  // such as a line with both letters.
  int counts[3] = {0, 0, 0};
  for (const auto& line : Lines(received)) {
    if (line.ends_with(" msg=x text=" + long_a + " thread=1")) {
      ++counts[1];
    } else if (line.ends_with(" msg=x text=" + long_b + " thread=2")) {
      ++counts[2];
    } else {
      ++counts[0];
    }
  }
  EXPECT_EQ(counts[0], 0) << "mixed lines";
  EXPECT_EQ(counts[1], kLines);
  EXPECT_EQ(counts[2], kLines);
}

// Standard error is the slave side of a pseudo-terminal in raw mode (no LF to CRLF), read back
// through the master side.
class TerminalTest : public LoggerTest {
 protected:
  // The base set-up comes first because it creates the captures; the Reset at the end then swaps
  // standard error for the terminal. err_fd_ stays open, unused by the logger, for the base
  // tear-down to close.
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios attrs{};
    ASSERT_EQ(::tcgetattr(slave_, &attrs), 0);
    ::cfmakeraw(&attrs);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &attrs), 0);
    testing::Reset(out_fd_, slave_);
  }
  void TearDown() override {
    // Runs first so that the logger has let go of slave_ before it is closed.
    LoggerTest::TearDown();
    ::close(slave_);
    ::close(master_);
  }

  // One line from the terminal; empty when none arrives within a generous time.
  std::string ReadTerminalLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{master_, POLLIN, 0};
      // The wait of 10 seconds applies to each byte. On a timeout or an error the text so far is
      // returned, so a result without a final '\n' means the line was cut short.
      if (::poll(&p, 1, 10000) <= 0) return line;
      char c;
      // Reads a single byte at a time so that nothing after the '\n' is consumed; the next call
      // starts exactly at the next line.
      if (::read(master_, &c, 1) != 1) return line;
      line += c;
    }
    return line;
  }

  // Replaces the time stamp between the first '[' and ']' with `stamp`, returning the old one.
  static std::string SwapStamp(std::string& line, const std::string& stamp) {
    // A search for a bare '[' would stop inside the colour sequence that opens the line.
    size_t open = line.find("\x1b[0m[");  // the stamp follows the label's reset sequence
    if (open == std::string::npos) return "";
    // Moves over the 4 bytes of the reset sequence to the '[' itself. With "INFO\x1b[0m[0007] x"
    // and an empty stamp, the text becomes "INFO\x1b[0m[] x" and "0007" is returned.
    open += 4;
    size_t close = line.find(']', open);
    if (close == std::string::npos) return "";
    std::string old = line.substr(open + 1, close - open - 1);
    line.replace(open + 1, close - open - 1, stamp);
    return old;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalTest, BeforeInitElapsedSecondsAndColouredFields) {
  const LogFields fields{{"pollingInterval", std::chrono::minutes(5)}, {"config", "a b"}};
  WithFields(fields).Info("Starting email processing loop");
  std::string line = ReadTerminalLine();
  const std::string elapsed = SwapStamp(line, "");
  ASSERT_GE(elapsed.size(), 4u) << line;
  ASSERT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;
  // Builds the expected line from the seconds just read, since they depend on how long the process
  // has run. Both stamps are then blanked, so the comparison covers everything else.
  std::string want = TerminalLine(Level::kInfo, false, {}, std::stol(elapsed),
                                  "Starting email processing loop", fields);
  SwapStamp(want, "");
  EXPECT_EQ(line, want);
  // TerminalLine made the expected line too, so the comparison above would miss a change in the
  // format itself; these literals pin the actual bytes.
  EXPECT_EQ(line.rfind("\x1b[36mINFO\x1b[0m[]", 0), 0u);
  EXPECT_NE(line.find(" \x1b[36mconfig\x1b[0m=\"a b\" \x1b[36mpollingInterval\x1b[0m=5m0s\n"),
            std::string::npos);
  EXPECT_EQ(Out(), "");
}

TEST_F(TerminalTest, AfterInitFullTimeStamps) {
  ASSERT_TRUE(Init("debug", "").has_value());
  // The logger reads the clock between these two readings. The stamp may change in that time, so
  // the line may match the rendering of either one.
  const auto before = std::chrono::system_clock::now();
  WithField("folderName", "INBOX").Debug("Selected");
  const auto after = std::chrono::system_clock::now();
  const std::string line = ReadTerminalLine();
  const std::string with_before =
      TerminalLine(Level::kDebug, true, before, 0, "Selected", {{"folderName", "INBOX"}});
  const std::string with_after =
      TerminalLine(Level::kDebug, true, after, 0, "Selected", {{"folderName", "INBOX"}});
  EXPECT_TRUE(line == with_before || line == with_after) << line;
}

TEST_F(TerminalTest, FailedInitKeepsTheFormat) {
  // Init returns at the failed open, before it installs the new formatter, so the stamp must still
  // be elapsed seconds. The threshold is already debug, which is why the next line is written at
  // all.
  ASSERT_FALSE(Init("debug", dir_ + "/missing/app.log").has_value());
  Debug("still elapsed");
  std::string line = ReadTerminalLine();
  const std::string stamp = SwapStamp(line, "");
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("\x1b[37mDEBU\x1b[0m[] still elapsed", 0), 0u) << line;
}

TEST_F(TerminalTest, LogFileMeansPlainLinesEvenWithATerminal) {
  // With a log file open the terminal check is skipped and the plain form is used, even though
  // standard error is a terminal here.
  ASSERT_TRUE(Init("info", LogPath()).has_value());
  Info("to file");
  EXPECT_EQ(LevelOf(Out()), "info");
  EXPECT_EQ(Out().rfind("time=\"", 0), 0u);
  EXPECT_EQ(Read(LogPath()), Out());
  pollfd p{master_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing reached the terminal
}

TEST_F(TerminalTest, FormIsDecidedAtTheFirstLineOfEachFormatter) {
  // Standard error changes from a regular file to the terminal without a new formatter: the first
  // line chose the plain form, and so do the later ones.
  testing::Reset(out_fd_, err_fd_);
  Info("first");
  // Has to be read before dup2: this first line went to the regular file and fixed the plain form.
  EXPECT_EQ(LevelOf(Err()), "info");
  ASSERT_GE(::dup2(slave_, err_fd_), 0);  // the same descriptor now refers to the terminal
  Info("second");
  std::string line = ReadTerminalLine();
  EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
  // Init installs a new formatter, which looks again.
  ASSERT_TRUE(Init("info", "").has_value());
  Info("third");
  line = ReadTerminalLine();
  // Checks only up to the '[', because after Init the stamp is a full time stamp that differs from
  // run to run.
  EXPECT_EQ(line.rfind("\x1b[36mINFO\x1b[0m[", 0), 0u) << line;
}

}  // namespace
}  // namespace logger
