/*
 * Checks the choice of the lock folder, the file name derived from a mailbox's settings, and the
 * taking, moving and refusing of the lock itself. The name tests start from one baseline
 * configuration, change a field or two and compare the results. The locking tests work on real
 * files in a temporary folder made for each test, and probe a lock through a second descriptor in
 * the same process, which works because flock conflicts between separate opens.
 */
#include "cmd/vellimor-ai-mailer/instance_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/param_names.h"
#include "testing/scoped_env.h"

namespace mailer {
namespace {

using ::testing::MatchesRegex;
using testsupport::ScopedEnv;

// The baseline for the name tests. The expected hash in IsTheSameInEveryVersion is computed from
// these four values, so a change to one of them changes that hash too.
config::IMAPConfig Mailbox() {
  config::IMAPConfig c;
  c.Server = "imap.example.com";
  c.Port = 993;
  c.Username = "support@example.com";
  c.MailboxIn = "INBOX";
  return c;
}

// ---- where the lock lives -----------------------------------------------------------------------

struct DirectoryCase {
  const char* name;
  const char* runtime_directory;  // nullptr: unset
  const char* xdg_runtime_dir;    // nullptr: unset
  // The folder alone, without the file name and without an added slash.
  std::string want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class InstanceLockDirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(InstanceLockDirectoryTest, FollowsTheEnvironment) {
  const DirectoryCase& c = GetParam();
  // Both variables are set or unset in each case, so that values inherited from the shell or a
  // service manager cannot decide the result.
  ScopedEnv runtime("RUNTIME_DIRECTORY", c.runtime_directory);
  ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
  EXPECT_EQ(InstanceLockDirectory(), c.want);
  // The root folder already ends in a slash: for "/" the path is "/" plus the name, not "//" plus
  // the name. For "/tmp" the slash is added between the two.
  EXPECT_EQ(InstanceLockPath(Mailbox()),
            (c.want == "/" ? "" : c.want) + "/" + InstanceLockFileName(Mailbox()));
}

// A first entry that cannot be used sends the choice on to XDG_RUNTIME_DIR, not to the next entry:
// ":/run/b" is cut at the colon to an empty string, so the result is /run/user/1000 and never
// /run/b.
INSTANTIATE_TEST_SUITE_P(
    Environment, InstanceLockDirectoryTest,
    ::testing::Values(
        DirectoryCase{"NeitherSet", nullptr, nullptr, "/tmp"},
        DirectoryCase{"RuntimeDirectory", "/run/vellimor-ai-mailer", nullptr,
                      "/run/vellimor-ai-mailer"},
        DirectoryCase{"RuntimeDirectoryBeforeXdg", "/run/vellimor-ai-mailer", "/run/user/1000",
                      "/run/vellimor-ai-mailer"},
        DirectoryCase{"XdgRuntimeDir", nullptr, "/run/user/1000", "/run/user/1000"},
        // systemd joins several RuntimeDirectory= folders with ':'.
        DirectoryCase{"FirstOfSeveralRuntimeDirectories", "/run/a:/run/b", "/run/user/1000",
                      "/run/a"},
        DirectoryCase{"EmptyRuntimeDirectory", "", "/run/user/1000", "/run/user/1000"},
        DirectoryCase{"RelativeRuntimeDirectory", "run/a", "/run/user/1000", "/run/user/1000"},
        DirectoryCase{"EmptyFirstRuntimeDirectory", ":/run/b", "/run/user/1000", "/run/user/1000"},
        DirectoryCase{"EmptyXdg", nullptr, "", "/tmp"},
        DirectoryCase{"RelativeXdg", nullptr, "user/1000", "/tmp"},
        DirectoryCase{"BothUnusable", "a", "b", "/tmp"}, DirectoryCase{"Root", "/", nullptr, "/"}),
    testsupport::ByCaseName());

// ---- the name of a mailbox's lock ---------------------------------------------------------------

TEST(InstanceLockFileNameTest, IsTheSameInEveryVersion) {
  // FNV-1a of "16:imap.example.com3:99319:support@example.com5:INBOX". An instance of an older or
  // newer version on the same host must find the same file.
  EXPECT_EQ(InstanceLockFileName(Mailbox()), "vellimor-ai-mailer-912107ed27c0f927.lock");
}

// The username and mailbox hold slashes, dots, a space and a newline, which would lead out of the
// folder or garble the name if they were copied into it. MatchesRegex must match the whole name,
// so nothing may come before or after the pattern.
TEST(InstanceLockFileNameTest, ShowsNoConfiguredText) {
  config::IMAPConfig c = Mailbox();
  c.Username = "../../etc/x y\n";
  c.MailboxIn = "a/b";
  EXPECT_THAT(InstanceLockFileName(c), MatchesRegex("vellimor-ai-mailer-[0-9a-f]{16}\\.lock"));
}

struct SameMailboxCase {
  const char* name;
  // Applied to a fresh copy of Mailbox(); the result must still hash to the baseline name.
  std::function<void(config::IMAPConfig&)> change;
};

void PrintTo(const SameMailboxCase& c, std::ostream* os) { *os << c.name; }

class SameMailboxTest : public ::testing::TestWithParam<SameMailboxCase> {};

TEST_P(SameMailboxTest, GetsTheSameName) {
  config::IMAPConfig c = Mailbox();
  GetParam().change(c);
  EXPECT_EQ(InstanceLockFileName(c), InstanceLockFileName(Mailbox()));
}

// The first three cases are folded to the same text before hashing. The others change fields that
// are not part of the hashed key: two instances that differ only in password, target folders or
// TLS still read the same unread mail, so they must meet at one lock.
INSTANTIATE_TEST_SUITE_P(
    Lock, SameMailboxTest,
    ::testing::Values(SameMailboxCase{"ServerInUpperCase",
                                      [](auto& c) { c.Server = "IMAP.Example.COM"; }},
                      SameMailboxCase{"InboxInLowerCase", [](auto& c) { c.MailboxIn = "inbox"; }},
                      SameMailboxCase{"InboxMixedCase", [](auto& c) { c.MailboxIn = "InBox"; }},
                      SameMailboxCase{"OtherPassword", [](auto& c) { c.Password = "other"; }},
                      SameMailboxCase{"OtherFolders",
                                      [](auto& c) {
                                        c.DraftBox = "Drafts2";
                                        c.ProcessedBox = "Done";
                                      }},
                      SameMailboxCase{"TlsOn", [](auto& c) { c.UseTLS = true; }}),
    testsupport::ByCaseName());

// Compares all the names with each other, not just with the baseline, since the split cases below
// collide only among themselves.
TEST(InstanceLockFileNameTest, EveryOtherMailboxGetsItsOwnName) {
  struct Case {
    const char* name;
    std::function<void(config::IMAPConfig&)> change;
  };
  const std::vector<Case> cases = {
      {"as configured", [](auto&) {}},
      {"server", [](auto& c) { c.Server = "imap2.example.com"; }},
      {"port", [](auto& c) { c.Port = 143; }},
      {"username", [](auto& c) { c.Username = "sales@example.com"; }},
      {"username case", [](auto& c) { c.Username = "Support@example.com"; }},
      {"mailbox", [](auto& c) { c.MailboxIn = "Support"; }},
      {"mailbox below INBOX", [](auto& c) { c.MailboxIn = "INBOX/Support"; }},
      // Parts that would join to the same text without their lengths.
      {"username and mailbox split 1",
       [](auto& c) {
         // These parts enter the key as "2:ab1:c" and those of the next case as "1:a2:bc"; without
         // the lengths both would read "abc".
         c.Username = "ab";
         c.MailboxIn = "c";
       }},
      {"username and mailbox split 2",
       [](auto& c) {
         c.Username = "a";
         c.MailboxIn = "bc";
       }},
      {"server and port split 1",
       [](auto& c) {
         // Server and port give "5:host12:43" here and "4:host3:143" in the next case; without the
         // lengths both would read "host143".
         c.Server = "host1";
         c.Port = 43;
       }},
      {"server and port split 2",
       [](auto& c) {
         c.Server = "host";
         c.Port = 143;
       }},
  };
  std::set<std::string> names;
  for (const Case& k : cases) {
    config::IMAPConfig c = Mailbox();
    k.change(c);
    // insert reports false for a name that is already in the set, so the case printed is the later
    // one of a colliding pair.
    EXPECT_TRUE(names.insert(InstanceLockFileName(c)).second) << k.name;
  }
}

// ---- taking the lock ----------------------------------------------------------------------------

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "instance_lock.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once the folder exists: TearDown runs even after a failed SetUp and skips an empty
    // dir_.
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload does not throw when removal fails.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
};

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened reads as an
// empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether an exclusive flock on `path` through a descriptor of its own would be refused now.
bool LockedElsewhere(const std::string& path) {
  // A new open gives a new file description, so the probe conflicts even with a lock held by this
  // same process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  // When the probe does get the lock, closing the descriptor gives it back, so that asking leaves
  // nothing locked. A failure other than EWOULDBLOCK does not count as busy.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

TEST_F(InstanceLockTest, SecondLockOnTheSameMailboxIsRefusedUntilTheFirstEnds) {
  // Leads InstanceLockPath into the test's own folder, away from the lock of a service running on
  // the host.
  ScopedEnv runtime("RUNTIME_DIRECTORY", dir_);
  const std::string path = InstanceLockPath(Mailbox());
  ASSERT_EQ(path, dir_ + "/" + InstanceLockFileName(Mailbox()));
  {
    // Lives until the end of this block, where its destructor closes the descriptor and so ends
    // the lock.
    base::Result<InstanceLock> first = InstanceLock::Acquire(path);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->path(), path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);  // created 0600, whatever the umask takes away
    EXPECT_EQ(st.st_size, 0);

    // flock belongs to the open file description: a second Acquire opens its own.
    base::Result<InstanceLock> second = InstanceLock::Acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message,
              "another instance is already processing this mailbox (lock " + path + ")");
    EXPECT_TRUE(LockedElsewhere(path));  // the failed attempt left the first one's lock alone
  }
  EXPECT_FALSE(LockedElsewhere(path));
  base::Result<InstanceLock> again = InstanceLock::Acquire(path);
  EXPECT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));  // never removed
}

TEST_F(InstanceLockTest, DifferentMailboxesDoNotConflict) {
  ScopedEnv runtime("RUNTIME_DIRECTORY", dir_);
  config::IMAPConfig other = Mailbox();
  other.MailboxIn = "Support";
  // Both locks are held at the same time from here on, so the second can succeed only on a file of
  // its own.
  base::Result<InstanceLock> a = InstanceLock::Acquire(InstanceLockPath(Mailbox()));
  base::Result<InstanceLock> b = InstanceLock::Acquire(InstanceLockPath(other));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_NE(a->path(), b->path());
}

TEST_F(InstanceLockTest, MovedLockStaysHeldUntilItsLastOwnerEnds) {
  const std::string path = dir_ + "/x.lock";
  // Declared outside the block so that it outlives the two objects the lock passes through.
  std::optional<InstanceLock> owner;
  {
    base::Result<InstanceLock> taken = InstanceLock::Acquire(path);
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    InstanceLock moved(std::move(taken).value());
    // Both taken and moved now hold descriptor -1, so their destructors at the end of the block
    // close nothing. Were the number merely copied, the first of them to end would release the
    // lock.
    owner.emplace(std::move(moved));
  }
  EXPECT_TRUE(LockedElsewhere(path));
  EXPECT_EQ(owner->path(), path);

  // Held before the assignment below, which must therefore both release one lock and keep another.
  base::Result<InstanceLock> other = InstanceLock::Acquire(dir_ + "/y.lock");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  *owner = std::move(other).value();  // lets go of x.lock, takes over y.lock
  // The move assignment closes the old descriptor before it takes the new one; otherwise x.lock
  // would stay locked with no object left to release it.
  EXPECT_FALSE(LockedElsewhere(path));
  EXPECT_TRUE(LockedElsewhere(dir_ + "/y.lock"));
  owner.reset();
  EXPECT_FALSE(LockedElsewhere(dir_ + "/y.lock"));
}

TEST_F(InstanceLockTest, ExistingFileOfOursIsLockedAsItIs) {
  const std::string path = dir_ + "/x.lock";
  // The temporary stream closes at the end of the statement, so the text is on file before Acquire
  // opens it.
  std::ofstream(path, std::ios::binary) << "left by an older run";
  // The mode passed to open counts only for a file it creates, and Acquire checks type and owner
  // but not permissions, so 0644 is accepted.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  base::Result<InstanceLock> lock = InstanceLock::Acquire(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_EQ(ReadAll(path), "left by an older run");  // not truncated
  EXPECT_TRUE(LockedElsewhere(path));
}

// Something already at the lock's path that is not a lock file of ours: the lock is refused and
// nothing elsewhere is created, written or locked.
struct RefusedCase {
  const char* name;
  // Puts something at `path` in `dir`.
  std::function<void(const std::string& dir, const std::string& path)> plant;
  // The error, "{path}" and "{dir}" standing for those.
  std::string error;
  // Tells a refusal of what was found at the path (kInvalidInput) from a failed system call (kIO).
  base::ErrorKind kind;
  // Set where planting takes a privilege ordinary users lack; the case is then skipped, not
  // failed, for them.
  bool needs_root = false;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Builds on InstanceLockTest for its folder: each case plants into a new, empty dir_.
class RefusedLockTest : public InstanceLockTest,
                        public ::testing::WithParamInterface<RefusedCase> {};

// Fills in the paths that are known only at run time, as the folder's name is random.
std::string Substitute(std::string text, const std::string& dir, const std::string& path) {
  const std::vector<std::pair<std::string, std::string>> names = {{"{path}", path}, {"{dir}", dir}};
  for (const auto& [from, to] : names) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // Goes on behind the inserted text, so a value that itself held the placeholder would not be
      // replaced again without end.
      at += to.size();
    }
  }
  return text;
}

TEST_P(RefusedLockTest, IsAnErrorOfItsOwn) {
  const RefusedCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = dir_ + "/vellimor-ai-mailer-0000000000000000.lock";
  // Must come before Acquire, which would otherwise create a regular file at the path and lock it.
  c.plant(dir_, path);
  const std::string error = Substitute(c.error, dir_, path);
  base::Result<InstanceLock> lock = InstanceLock::Acquire(path);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message, error);
  EXPECT_EQ(lock.error().kind, c.kind);
  // True only for SymlinkToAFile, the one case that calls WriteTarget. The link's target must be
  // neither changed nor locked through the link.
  if (std::filesystem::exists(dir_ + "/target")) {
    EXPECT_EQ(ReadAll(dir_ + "/target"), "precious");
    EXPECT_FALSE(LockedElsewhere(dir_ + "/target"));
  }
  // Concerns DanglingSymlink: opening the link must not bring its target into being.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing-target"));
}

// The text must stay equal to the one IsAnErrorOfItsOwn expects to read back.
void WriteTarget(const std::string& dir) {
  std::ofstream(dir + "/target", std::ios::binary) << "precious";
}

INSTANTIATE_TEST_SUITE_P(
    Lock, RefusedLockTest,
    ::testing::Values(
        RefusedCase{"SymlinkToAFile",
                    [](const std::string& dir, const std::string& path) {
                      WriteTarget(dir);
                      // O_NOFOLLOW makes open fail with ELOOP, and Acquire then confirms with
                      // lstat that the path is a link before it says so.
                      ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
                    },
                    "lock file {path} is a symbolic link", base::ErrorKind::kInvalidInput},
        // Without O_NOFOLLOW, O_CREAT would create the link's target.
        RefusedCase{"DanglingSymlink",
                    [](const std::string& dir, const std::string& path) {
                      ASSERT_EQ(::symlink((dir + "/missing-target").c_str(), path.c_str()), 0);
                    },
                    "lock file {path} is a symbolic link", base::ErrorKind::kInvalidInput},
        RefusedCase{"Fifo",
                    [](const std::string&, const std::string& path) {
                      // With O_NONBLOCK a read-only open of a FIFO succeeds at once, so the
                      // refusal comes from the file type check after it. Without the flag this
                      // case would hang, as no writer ever comes.
                      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    },
                    "lock file {path} is not a regular file", base::ErrorKind::kInvalidInput},
        RefusedCase{"Directory",
                    [](const std::string&, const std::string& path) {
                      // open with O_CREAT fails on an existing directory, so this error comes from
                      // open and the file type check is not reached.
                      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                    },
                    "open lock file {path}: Is a directory", base::ErrorKind::kIO},
        RefusedCase{
            "MissingDirectory",
            [](const std::string& dir, const std::string&) { ASSERT_EQ(::rmdir(dir.c_str()), 0); },
            "open lock file {path}: No such file or directory", base::ErrorKind::kIO},
        RefusedCase{"AnotherUsersFile",
                    [](const std::string&, const std::string& path) {
                      // Creates an empty regular file, so that it passes the type check and only
                      // its owner is left to refuse.
                      std::ofstream(path, std::ios::binary) << "";
                      // Root can still open the file after this, so Acquire gets as far as
                      // comparing 65534 with its own effective uid 0.
                      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                    },
                    "lock file {path} belongs to another user (uid 65534)",
                    base::ErrorKind::kInvalidInput, /*needs_root=*/true}),
    testsupport::ByCaseName());

}  // namespace
}  // namespace mailer
