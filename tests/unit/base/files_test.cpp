// The file helpers against real files: modes under any umask, symbolic links and FIFOs planted where a
// file is expected, size bounds, and no temporary file left behind, nor one that a killed writer left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// symbolic link is followed, so the result is the mode of what it points to.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A set makes the comparison independent of the order in which the directory lists its names. The
// "." and ".." entries are not included.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The umask for one scope.
class UmaskGuard {
 public:
  // Setting the umask is also the only way umask() reports the old one, so both happen in one
  // call. The umask belongs to the whole process, so the guard has to end before code that expects
  // the usual one.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The text of the std::system_error that `body` throws.
template <class F>
std::string systemErrorOf(F body) {
  // Other exception types pass through and fail the test. A body that throws nothing gives "no
  // error", so success can be compared as text as well.
  try {
    body();
  } catch (const std::system_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Files, InPlaceCreatesWithModeAndKeepsAnExistingMode) {
  testsupport::TempDir tmp;
  const std::string path = tmp.path() + "/out.txt";
  base::writeFileInPlace(path, "first", 0600);
  EXPECT_EQ(modeOf(path), 0600u);
  // The mode is changed to one that differs from the 0600 asked for next, so that keeping it can
  // be told from setting it again.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  base::writeFileInPlace(path, "second, longer", 0600);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(base::readFile(path), "second, longer");
  // The new content is shorter than the old, so this would leave "xecond, longer" if the file were
  // not truncated.
  base::writeFileInPlace(path, "x", 0600);
  EXPECT_EQ(base::readFile(path), "x");
}

TEST(Files, AtomicReplacesWithExactModeUnderAnyUmask) {
  testsupport::TempDir tmp;
  // The masks would spoil a mode that is only passed at creation: 0600 under 0277 becomes 0400,
  // and 0644 under 077 becomes 0600. The exact results below need the mode to be set regardless of
  // the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    UmaskGuard umask(mask);
    base::writeFileAtomic(tmp.path(), "session.json", "one", 0600);
    EXPECT_EQ(modeOf(tmp.path() + "/session.json"), 0600u) << "umask " << mask;
    // An older file of another mode is replaced by one of the mode asked for.
    ASSERT_EQ(::chmod((tmp.path() + "/session.json").c_str(), 0644), 0);
    base::writeFileAtomic(tmp.path(), "session.json", "two", 0600);
    EXPECT_EQ(modeOf(tmp.path() + "/session.json"), 0600u) << "umask " << mask;
    base::writeFileAtomic(tmp.path(), "geoip-cn.srs", "data", 0644);
    EXPECT_EQ(modeOf(tmp.path() + "/geoip-cn.srs"), 0644u) << "umask " << mask;
  }
  EXPECT_EQ(base::readFile(tmp.path() + "/session.json"), "two");
  // After four rounds of three writes only the two final names remain, so no temporary file was
  // left.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"geoip-cn.srs", "session.json"}));
}

// Whatever stands at the final name or at a temporary name, the write never goes through it; at the
// final name it is refused and left as it was, at a temporary name another name is used.
TEST(Files, AtomicNeverWritesThroughWhatItFinds) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The target lies outside the state directory, so it does not turn up in the listing at the end.
  const std::string target = tmp.write("target", "untouched");

  struct Row {
    const char* name;
    std::string plantAt;  // relative to dir
    bool isLink;
    std::string wantError;  // empty: the write succeeds
  };
  const Row rows[] = {
      {"link at the final name", "session.json", true, "write " + dir + "/session.json: is a symbolic link"},
      {"dangling link at the final name", "identity.json", true, "write " + dir + "/identity.json: is a symbolic link"},
      {"directory at the final name", "id_ed25519", false, "write " + dir + "/id_ed25519: is a directory"},
      {"link at the temporary name", "route-profile.json.tmp", true, ""},
  };
  for (const auto& row : rows) {
    const std::string planted = dir + "/" + row.plantAt;
    // The temporary name is the final name plus ".tmp". For a row that plants something there, the
    // last four characters are cut, so "route-profile.json.tmp" leads to a write of
    // "route-profile.json".
    const std::string finalName = row.plantAt.ends_with(".tmp") ? row.plantAt.substr(0, row.plantAt.size() - 4) : row.plantAt;
    if (row.isLink) {
      const std::string pointsTo = std::string(row.name).starts_with("dangling") ? tmp.path() + "/nowhere" : target;
      ASSERT_EQ(::symlink(pointsTo.c_str(), planted.c_str()), 0) << row.name;
    } else {
      ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0) << row.name;
    }
    // The error is caught as text for all rows, so refused and successful writes go through the
    // same checks below.
    const std::string err = systemErrorOf([&] { base::writeFileAtomic(dir, finalName, "attacker wins", 0600); });
    if (row.wantError.empty()) {
      EXPECT_EQ(err, "no error") << row.name;
      EXPECT_EQ(base::readFile(dir + "/" + finalName), "attacker wins") << row.name;
    } else {
      EXPECT_EQ(err, row.wantError) << row.name;
    }
    struct stat st;
    // lstat looks at the link itself. stat would follow it, fail on the dangling one and never
    // report a link.
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << row.name << ": what was planted stays";
    EXPECT_EQ(S_ISLNK(st.st_mode), row.isLink) << row.name;
    EXPECT_EQ(base::readFile(target), "untouched") << row.name;
    // Opening a dangling link with permission to create would make the file it points to, which
    // this would reveal.
    EXPECT_FALSE(fs::exists(tmp.path() + "/nowhere")) << row.name;
  }
  // No temporary file outlives a refused write.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"id_ed25519", "identity.json", "route-profile.json",
                                                 "route-profile.json.tmp", "session.json"}));

  // A directory that is itself a symbolic link is not written into.
  const std::string linkedDir = tmp.path() + "/linked";
  ASSERT_EQ(::symlink(dir.c_str(), linkedDir.c_str()), 0);
  EXPECT_EQ(systemErrorOf([&] { base::writeFileAtomic(linkedDir, "other.json", "x", 0600); }),
            "open " + linkedDir + ": is a symbolic link");
  // The error alone would not show that nothing was written first, so the real directory is
  // checked too.
  EXPECT_FALSE(fs::exists(dir + "/other.json"));
}

// A "<name>.tmp" that a killed writer left behind is removed by the next write; one that a live writer
// still holds (locked) is left alone, as is anything at that name that is not a regular file, and
// the write goes through another temporary name.
TEST(Files, AtomicRemovesAnAbandonedTemporaryFileOnly) {
  struct Row {
    const char* name;
    bool locked;  // a writer holds it
    bool fifo;    // a FIFO rather than a file
    bool removed;
  };
  const Row rows[] = {
      {"abandoned", false, false, true},
      {"held by a live writer", true, false, false},
      {"a FIFO", false, true, false},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh directory, so a leftover that is meant to stay cannot affect the next
    // row.
    testsupport::TempDir tmp;
    const std::string leftover = tmp.path() + "/session.json.tmp";
    base::UniqueFd held;
    if (row.fifo) {
      // The FIFO is only created, not opened: opening it for writing would block until a reader
      // came.
      ASSERT_EQ(::mkfifo(leftover.c_str(), 0600), 0) << row.name;
    } else {
      // O_EXCL makes the open fail if the name exists already, so the leftover is sure to be the
      // one made here.
      held.reset(::open(leftover.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(held) << row.name;
      ASSERT_EQ(::write(held.get(), "half", 4), 4) << row.name;
      if (row.locked) {
        // An flock lock belongs to the open file, not to the process, so it also holds against the
        // write made below by this same process. The descriptor has to stay open until the checks
        // are done.
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0) << row.name;
      } else {
        // Closing the descriptor leaves a half-written file that nobody holds, just as a killed
        // writer would.
        held.reset();
      }
    }
    base::writeFileAtomic(tmp.path(), "session.json", "whole", 0600);
    EXPECT_EQ(base::readFile(tmp.path() + "/session.json"), "whole") << row.name;
    const std::set<std::string> want = row.removed ? std::set<std::string>{"session.json"}
                                                   : std::set<std::string>{"session.json", "session.json.tmp"};
    EXPECT_EQ(entries(tmp.path()), want) << row.name;
    if (row.locked) {
      // The content shows that the held file was not truncated or written to, which its name alone
      // would not tell.
      EXPECT_EQ(base::readFile(leftover), "half") << row.name;
    }
  }
}

// Reads refuse what is not a regular file, quickly, and bound the size; each error names the file.
TEST(Files, ReadsRegularFilesOfBoundedSizeOnly) {
  testsupport::TempDir tmp;
  const std::string fifo = tmp.path() + "/session.json";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so readFile
  // must refuse it without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp.path() + "/route-profile.json";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string big = tmp.write("big.srs", std::string(1000, 'x'));
  const std::string dir = tmp.path() + "/folder";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  struct Row {
    std::string path;
    std::size_t limit;
    std::string want;
  };
  // The limit is inclusive: 1000 bytes are too large for 999, but the read with a limit of 1000
  // after the loop succeeds. /dev/zero never ends and is refused by its type, both directly and
  // behind a link, where the link itself is the error.
  const Row rows[] = {
      {fifo, base::DefaultReadLimit, "read " + fifo + ": not a regular file"},
      {zero, base::DefaultReadLimit, "open " + zero + ": is a symbolic link"},
      {"/dev/zero", base::DefaultReadLimit, "read /dev/zero: not a regular file"},
      {big, 999, "read " + big + ": file too large"},
      {dir, base::DefaultReadLimit, "read " + dir + ": is a directory"},
      {tmp.path() + "/missing", base::DefaultReadLimit, "open " + tmp.path() + "/missing: no such file or directory"},
  };
  for (const auto& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(systemErrorOf([&] { base::readFile(row.path, row.limit); }), row.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << row.path;
  }
  EXPECT_EQ(base::readFile(big, 1000).size(), 1000u);
  try {
    base::readFile(tmp.path() + "/missing");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error&) {
    // Callers can recognise a missing file by its error number, without comparing message text.
    EXPECT_TRUE(base::chainHasErrno(std::current_exception(), ENOENT));
  }
}

TEST(Files, AppendOpensRegularFilesOnly) {
  testsupport::TempDir tmp;
  const std::string log = tmp.path() + "/connect.log";
  {
    // Under this umask a plain creation with 0600 would give 0400, so the mode check below depends
    // on openAppend setting the mode itself.
    UmaskGuard umask(0277);
    base::UniqueFd fd = base::openAppend(log, 0600);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "one\n", 4), 4);
  }
  EXPECT_EQ(modeOf(log), 0600u);
  // The mode is loosened so that the second open has something to undo: unlike writeFileInPlace,
  // openAppend puts an existing file back to the mode asked for.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  {
    base::UniqueFd fd = base::openAppend(log, 0600);
    // Moving to the start makes the test strict: only a descriptor in append mode still writes at
    // the end, where any other would overwrite "one".
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    ASSERT_EQ(::write(fd.get(), "two\n", 4), 4);
  }
  EXPECT_EQ(base::readFile(log), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0600u);

  const std::string target = tmp.write("target", "untouched");
  const std::string link = tmp.path() + "/link.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = tmp.path() + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(systemErrorOf([&] { base::openAppend(link, 0600); }), "open " + link + ": is a symbolic link");
  // Opening a FIFO for writing can wait for a reader, so this also needs an open that does not
  // block.
  EXPECT_EQ(systemErrorOf([&] { base::openAppend(fifo, 0600); }), "open " + fifo + ": not a regular file");
  EXPECT_EQ(base::readFile(target), "untouched");
}

TEST(Files, LockFileWaitsThenGivesUpAndNeverFollowsALink) {
  testsupport::TempDir tmp;
  const std::string path = tmp.path() + "/state.lock";
  {
    UmaskGuard umask(0277);
    // A wait of 0ms takes the lock only if it is free at once. The descriptor is the lock's
    // holder: it has to stay alive until the end of this block.
    base::UniqueFd held = base::lockFile(path, 0ms, 0600);
    ASSERT_TRUE(held);
    EXPECT_EQ(modeOf(path), 0600u);
    const auto start = std::chrono::steady_clock::now();
    try {
      // The second attempt comes from the same process and must still be refused, so the lock has
      // to conflict between two opens of one file.
      base::lockFile(path, 300ms, 0600);
      ADD_FAILURE() << "locked twice";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "lock " + path + ": resource temporarily unavailable");
    }
    // Only the lower bound is checked, since a busy machine may make the wait longer but never
    // shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  EXPECT_TRUE(base::lockFile(path, 0ms, 0600)) << "free again once the holder let go";

  const std::string target = tmp.write("target", "untouched");
  const std::string link = tmp.path() + "/linked.lock";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The target is an unlocked regular file, so the link is the only reason for a refusal.
  EXPECT_EQ(systemErrorOf([&] { base::lockFile(link, 0ms, 0600); }), "open " + link + ": is a symbolic link");
}

TEST(Files, MakeDirs) {
  testsupport::TempDir tmp;
  const std::string deep = tmp.path() + "/a/b/c";
  base::makeDirs(deep, 0700);
  // The top and the deepest directory are both checked, since missing parents have to get the
  // requested mode as well.
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  base::makeDirs(deep, 0755);
  EXPECT_EQ(modeOf(deep), 0700u) << "an existing directory keeps its mode";
}

}  // namespace
