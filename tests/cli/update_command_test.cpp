// `tarnwick update` run as a user would, on a copy of the built program in a temporary folder, against
// the lab's download server publishing a newer build of the same sources (tarnwick-next).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/process.hpp"
#include "support/update_lab.hpp"

namespace {

using testsupport::ProcessResult;
using updatetest::fileBytes;
using updatetest::LabRelease;
using updatetest::LabReleaseOptions;

// What the copied program calls itself. Expected messages are compared letter for letter, so this
// has to match the version built into the program under test, the part after the plus sign
// included.
const std::string ownVersion = "0.2.5+ff211a8";
const std::string nextVersion = "0.3.0+next";
// The parenthesised hint shared by the refusals in which what the server sent contradicts the
// signature or the signed manifest. Unlike networkHint it tells the user not to retry, so the two
// must not be swapped.
const std::string compromised = "the download server may be compromised; do not retry, report it";
const std::string networkHint = "check your network and try again; set TARNWICK_DL_URL to pin a specific server";

// A folder holding a copy of the built program, as if installed there.
struct Installed {
  // Has to stay declared before path: members are initialised in declaration order, and path is
  // built from this folder's name.
  testsupport::TempDir dir;
  std::string path = dir.path() + "/tarnwick";
  // Every test updates its own copy, so the built program itself is never replaced. The mode is
  // set explicitly because the install test later expects exactly 0755. EXPECT is used since
  // gtest's ASSERT macros return from the function, which a constructor does not allow.
  Installed() {
    std::filesystem::copy_file(TW_TARNWICK_BINARY, path);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // Names and contents of everything in the folder.
  std::set<std::pair<std::string, std::string>> contents() const {
    // A set makes two snapshots comparable whatever order the directory is listed in. Tests keep
    // the state folder inside this one, so creating it would count as a change too. File modes are
    // not part of the snapshot.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      // A link is recorded by its target, not followed, so a file swapped for a link to identical
      // bytes still shows as a difference.
      out.emplace(entry.path().filename(), entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry).string()
                                                              : fileBytes(entry.path()));
    }
    return out;
  }
};

// Runs `program update args...` with a controlled environment. Callers pass an empty caFile when
// the command is expected to fail before any certificate matters.
ProcessResult runUpdate(const std::string& program, const std::vector<std::string>& args, const std::string& caFile,
                        const std::string& state, std::vector<std::pair<std::string, std::string>> env = {}) {
  testsupport::ProcessOptions options;
  // Settings in the developer's shell, or traces of running the tests under sudo, would otherwise
  // change which server, key or user the program works with.
  options.unsetEnv = {"TARNWICK_DL_URL", "TARNWICK_RELEASE_PUBKEY", "SUDO_USER", "SUDO_UID", "SUDO_GID"};
  // The runtime folder is derived from the state folder: /x/state gives /x/state-run. The
  // stale-record test builds the same name by hand, so both have to change together.
  options.env = {{"SSL_CERT_FILE", caFile}, {"TARNWICK_STATE_DIR", state}, {"TARNWICK_RUNTIME_DIR", state + "-run"}};
  // The caller's variables come last. One of them may be on the list above, as the release key is
  // in VersionRelations, which works only because the removal does not undo what is set here.
  options.env.insert(options.env.end(), env.begin(), env.end());
  std::vector<std::string> all{"update"};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::runProcess(program, all, options);
}

// Formats a size as the program prints it, in units of 1048576 bytes with one decimal: 1572864
// bytes become "1.5". The longest std::size_t value needs far fewer than 32 characters.
std::string megabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// The program prints resolved paths, so the expected text has to be resolved as well; otherwise a
// temporary folder reached through a link would make the comparison fail.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  EXPECT_NE(::realpath(path.c_str(), resolved), nullptr) << path;
  return resolved;
}

TEST(UpdateCommand, InstallsTheNewerSignedBuildWhichThenRuns) {
  // The two lines of notes are expected as the last two lines of the program's output.
  const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .notes = "faster tunnels\nfewer surprises"});
  const std::string next = fileBytes(TW_TARNWICK_NEXT_BINARY);
  // Four starting situations that must all end in the same result: started directly, started
  // through a link, with an unfinished download lying at tarnwick.new, and with a link planted at
  // that name.
  enum class Way { direct, throughLink, leftoverNew, linkAtNew };
  for (Way way : {Way::direct, Way::throughLink, Way::leftoverNew, Way::linkAtNew}) {
    // Failure messages carry this number, counted in enum order: 0 is direct and 3 is linkAtNew.
    const int row = static_cast<int>(way);
    // A fresh copy for each way, because a successful run replaces the program and the next one
    // would no longer start from ownVersion.
    Installed installed;
    // The target of the link planted in the linkAtNew case. It exists in every case, so its
    // contents can be checked unconditionally at the end.
    const std::string victim = installed.dir.write("victim", "not a program");
    std::string run = installed.path;
    if (way == Way::throughLink) {
      run = installed.dir.path() + "/link";
      ASSERT_EQ(::symlink(installed.path.c_str(), run.c_str()), 0);
    }
    // The leftover differs from a proper download in both contents and mode. Reusing the file
    // without resetting its mode would leave a program that cannot be executed, which the 0755
    // check below would catch.
    if (way == Way::leftoverNew) {
      installed.dir.write("tarnwick.new", "the start of an earlier download");
      ASSERT_EQ(::chmod((installed.path + ".new").c_str(), 0644), 0);
    }
    // Opening tarnwick.new for writing without care would follow this link and overwrite victim
    // instead of creating a new file.
    if (way == Way::linkAtNew) {
      ASSERT_EQ(::symlink(victim.c_str(), (installed.path + ".new").c_str()), 0);
    }

    const ProcessResult r = runUpdate(run, {"--url", lab.url(), "--pubkey", lab.publicKey()}, lab.caFile(),
                                      installed.dir.path() + "/state");
    ASSERT_EQ(r.status, 0) << row << ": " << r.err;
    EXPECT_EQ(r.err, "") << row;
    // The whole output is compared, so an extra or missing line fails. The path shown is that of
    // the real program even when it was started through the link.
    EXPECT_EQ(r.out, "checking for a newer version \u2026\n"
                     "downloading tarnwick-linux-amd64 " + nextVersion + " \u2026\n"
                     "downloaded " + megabytes(next.size()) + " MB, signature verified\n"
                     "updated " + realPath(installed.path) + ": " + ownVersion + " -> " + nextVersion + "\n"
                     "faster tunnels\nfewer surprises\n")
        << row;

    // Compared inside EXPECT_TRUE so that a failure does not print two whole programs, as
    // EXPECT_EQ would.
    EXPECT_TRUE(fileBytes(installed.path) == next) << row << ": the installed file is not the published build";
    struct stat info {};
    // lstat does not follow links, so a link left in place of the program would be noticed by the
    // regular file check.
    ASSERT_EQ(::lstat(installed.path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << row;
    // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so none of
    // those may appear either.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << row;
    // The temporary name has to be gone. access follows links, but victim exists, so a planted
    // link still in place would be found as well.
    EXPECT_EQ(::access((installed.path + ".new").c_str(), F_OK), -1) << row;
    EXPECT_EQ(fileBytes(victim), "not a program") << row;
    if (way == Way::throughLink) {
      // The update replaces what the link points to and leaves the link itself alone, so the
      // user's way of starting the program keeps working.
      EXPECT_EQ(std::filesystem::read_symlink(run), installed.path) << row;
    }

    // Started by the same path as before, which shows that the installed file runs and not only
    // that its bytes match.
    const ProcessResult version = testsupport::runProcess(run, {"--version"});
    EXPECT_EQ(version.out, "tarnwick version " + nextVersion + "\n") << row;
  }
}

TEST(UpdateCommand, EveryRefusalLeavesTheInstalledProgramAsItWas) {
  // One copy serves all the cases, since none of them may change it. A case that did would also
  // make the later comparisons fail.
  Installed installed;
  const auto before = installed.contents();
  const std::string state = installed.dir.path() + "/state";
  // Only the start of this message is fixed here; the column depends on where the parser stops, so
  // it is not compared.
  const std::string malformed = "tarnwick: release manifest is malformed: parse error at line 1, column ";
  const struct {
    std::string fault;
    // Empty publishes nextVersion, as the expected message of the no-artefact row shows. The last
    // row sets an older version instead of a fault.
    std::string version;
    // The refusals are told apart by status: 5 when what was received cannot be accepted, 6 when
    // the release has no build for this platform, 2 when the published version is older and no
    // flag allows it.
    int status;
    std::string err;  // the whole line, or its start when it ends in "column "
  } cases[] = {
      {"wrong-key", "", 5, "tarnwick: release manifest signature does not verify (" + compromised + ")\n"},
      {"tamper-manifest", "", 5, "tarnwick: release manifest signature does not verify (" + compromised + ")\n"},
      {"tamper-artefact", "", 5,
       "tarnwick: downloaded tarnwick-linux-amd64 does not match the signed manifest (" + compromised + ")\n"},
      {"upper-digest", "", 5,
       "tarnwick: downloaded tarnwick-linux-amd64 does not match the signed manifest (" + compromised + ")\n"},
      {"no-artefact", "", 6, "tarnwick: release " + nextVersion + " publishes no build for tarnwick-linux-amd64\n"},
      {"malformed-envelope", "", 5, malformed},
      {"", "0.2.4", 2,
       "tarnwick: the published version (0.2.4) is older than this one (" + ownVersion +
           ") (this is normal right after a release is rolled back; pass --allow-downgrade to install it anyway)\n"},
  };
  for (const auto& c : cases) {
    const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .version = c.version, .fault = c.fault});
    const ProcessResult r = runUpdate(installed.path, {"--url", lab.url(), "--pubkey", lab.publicKey()}, lab.caFile(), state);
    // Exactly one of fault and version is filled in each row, so printing both together names the
    // row.
    EXPECT_EQ(r.status, c.status) << c.fault << c.version << ": " << r.err;
    if (c.err.ends_with("column ")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.fault << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.fault << c.version;
    }
    EXPECT_TRUE(installed.contents() == before) << c.fault << c.version << ": the folder changed";
  }

  // A key of the wrong length ends the command before any traffic.
  const std::string shortKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  // Neither a server nor a certificate file is needed, because the key is checked first. The empty
  // output confirms it: not even the "checking" line appears.
  const ProcessResult badKey = runUpdate(installed.path, {"--url", "https://127.0.0.1:9", "--pubkey", shortKey}, "", state);
  EXPECT_EQ(badKey.status, 5);
  EXPECT_EQ(badKey.out, "");
  EXPECT_EQ(badKey.err,
            "tarnwick: this build has no usable release signing key, so it cannot verify an update (released builds "
            "carry one; for a local build pass --pubkey, or set TARNWICK_RELEASE_PUBKEY)\n");
  EXPECT_TRUE(installed.contents() == before);
}

TEST(UpdateCommand, VersionRelations) {
  Installed installed;
  const auto before = installed.contents();
  const std::string state = installed.dir.path() + "/state";
  const std::string latest = "already on the latest version (" + ownVersion + ")\n";
  // All of these exit with 0 and install nothing. Versions are equal when they differ only in a
  // leading v or in what follows the plus sign, so "v0.2.5+other" counts as 0.2.5. With --check an
  // older release is reported as nothing new rather than refused, and --allow-downgrade does not
  // reinstall an equal version.
  const struct {
    std::string published;
    std::vector<std::string> flags;
    std::string out;  // after the "checking" line
  } cases[] = {
      {nextVersion, {"--check"}, nextVersion + " is available (you are on " + ownVersion + ") \u2014 install with `sudo tarnwick update`\n"},
      {"0.2.5", {"--check"}, latest},
      {"0.2.4", {"--check"}, latest},
      {"0.2.4", {"--check", "--allow-downgrade"}, latest},
      {"v0.2.5+other", {}, latest},
      {"0.2.5", {"--allow-downgrade"}, latest},
  };
  for (const auto& c : cases) {
    const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .version = c.published});
    std::vector<std::string> args{"--url", lab.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The key through the environment this time.
    const ProcessResult r = runUpdate(installed.path, args, lab.caFile(), state, {{"TARNWICK_RELEASE_PUBKEY", lab.publicKey()}});
    EXPECT_EQ(r.status, 0) << c.published << ": " << r.err;
    EXPECT_EQ(r.out, "checking for a newer version \u2026\n" + c.out) << c.published;
    EXPECT_TRUE(installed.contents() == before) << c.published << ": the folder changed";
  }

  // An older release goes in when asked for.
  const LabRelease older({.program = TW_TARNWICK_NEXT_BINARY, .version = "0.2.4"});
  const ProcessResult r = runUpdate(installed.path, {"--url", older.url(), "--pubkey", older.publicKey(), "--allow-downgrade"},
                                    older.caFile(), state);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("updated " + realPath(installed.path) + ": " + ownVersion + " -> 0.2.4\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fileBytes(installed.path) == fileBytes(TW_TARNWICK_NEXT_BINARY));
}

TEST(UpdateCommand, WithoutTheRightToWriteThereItAsksForSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // Everything the other user needs to read: the program's folder and the lab's CA.
  testsupport::TempDir shared;
  // The other user must be able to enter this folder, or it could not read the CA file and would
  // fail on the connection rather than on the permission being tested.
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  Installed installed;
  // 0755 on a folder owned by root lets the other user run the program but not create or rename
  // files beside it, which is the situation the test is about.
  ASSERT_EQ(::chmod(installed.dir.path().c_str(), 0755), 0);
  const auto before = installed.contents();
  const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .dataDir = shared.path()});
  // setpriv drops to user and group 65534 and then runs the update, so the program's name is one
  // of the arguments and runUpdate cannot be used. --clear-groups matters because root's
  // supplementary groups could otherwise still grant access.
  const auto asNobody = [&](std::vector<std::string> flags) {
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", installed.path, "update",
                                  "--url", lab.url(), "--pubkey", lab.publicKey()};
    args.insert(args.end(), flags.begin(), flags.end());
    testsupport::ProcessOptions options;
    options.unsetEnv = {"TARNWICK_DL_URL", "TARNWICK_RELEASE_PUBKEY", "SUDO_USER", "SUDO_UID", "SUDO_GID"};
    // A state folder that does not exist and that this user could not create: neither call below
    // may depend on it.
    options.env = {{"SSL_CERT_FILE", lab.caFile()}, {"TARNWICK_STATE_DIR", "/nonexistent/state"}};
    return testsupport::runProcess("setpriv", args, options);
  };

  // Looking for a new version needs no write access, so it succeeds where the installation is
  // refused.
  const ProcessResult check = asNobody({"--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find(nextVersion + " is available"), std::string::npos) << check.out;

  // The same call without --check has to stop with status 3 and leave nothing behind, not even a
  // partial download.
  const ProcessResult update = asNobody({});
  EXPECT_EQ(update.status, 3);
  EXPECT_EQ(update.err, "tarnwick: no permission to replace " + realPath(installed.path) +
                            " (re-run as `sudo tarnwick update` \u2014 the password sudo asks for is this computer's "
                            "own login password)\n");
  EXPECT_TRUE(installed.contents() == before);
}

// Only a daemon that runs is restarted, and only as root recorded it: neither a record whose process
// has gone nor what the user's folder says starts anything. (The restart of a running daemon is
// shown by the update test beside a real tunnel.)
TEST(UpdateCommand, StartsNothingTheUserFolderOrAStaleRecordNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: daemon records are root's";
  Installed installed;
  const std::string state = installed.dir.path() + "/state";
  // The name runUpdate derives for the runtime folder. With any other name the program would not
  // see the record written below.
  const std::string run = state + "-run";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((run + "/tw0").c_str(), 0700), 0);
  // The shell prints its own process id and has ended by the time its output is returned, so the
  // id is a real one whose process is gone.
  const ProcessResult gone = testsupport::runProcess("sh", {"-c", "echo $$"});
  const std::string pid = gone.out.substr(0, gone.out.find('\n'));
  // What the user's folder claims: a process id, and arguments to start a daemon with. Neither may
  // be acted on.
  installed.dir.write("state/wg.pid", pid);
  installed.dir.write("state/daemon-args.json", R"(["--version"])");
  // The record in the runtime folder, naming the same ended process. The id is inserted without
  // quotes, so it reads as a JSON number.
  installed.dir.write("state-run/tw0/daemon.json",
                      R"({"pid":)" + pid + R"(,"start_time":1,"launch":{"device":"tw0","name":"","workspace":"",)" +
                          R"("state_dir":")" + state + R"("}})");
  const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY});

  const ProcessResult r = runUpdate(installed.path, {"--url", lab.url(), "--pubkey", lab.publicKey()}, lab.caFile(), state);
  EXPECT_EQ(r.status, 0) << r.err;
  // The version change must be the very end of the output, so no line about a restart may follow
  // it.
  EXPECT_TRUE(r.out.ends_with(" -> " + nextVersion + "\n")) << r.out;
  EXPECT_TRUE(fileBytes(installed.path) == fileBytes(TW_TARNWICK_NEXT_BINARY));
  struct stat st;
  // A nonzero result from lstat means the file is absent, which is what both of these checks want:
  // no log from a started daemon, and the stale record removed.
  EXPECT_NE(::lstat((state + "/connect.log").c_str(), &st), 0) << "something was started";
  EXPECT_NE(::lstat((run + "/tw0/daemon.json").c_str(), &st), 0) << "the stale record stays";
}

// A listening socket on loopback that never accepts: connections complete, nothing is ever said.
struct SilentServer {
  // SOCK_CLOEXEC keeps the program under test from inheriting the listening socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  // Port 0 lets the kernel pick a free port, which is known only after bind and so is read back
  // with getsockname. Once listen has been called the kernel completes connections by itself, so a
  // client connects and then waits for a TLS answer that never comes.
  SilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(UpdateCommand, DownloadLimits) {
  Installed installed;
  const auto before = installed.contents();
  const std::string state = installed.dir.path() + "/state";

  // A server that says nothing is given up when the (shortened, test builds only) limit runs out.
  const SilentServer silent;
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.port);
  // The key decodes to 32 bytes, so the command gets past the length check that stops the 31-byte
  // key and reaches the network. No CA file is needed because the handshake never gets as far as a
  // certificate.
  const ProcessResult stalled = runUpdate(installed.path, {"--url", silentUrl, "--pubkey", std::string(43, 'A') + "="}, "",
                                          state, {{"TARNWICK_TEST_DOWNLOAD_TIMEOUT_MS", "1500"}});
  EXPECT_EQ(stalled.status, 5);
  EXPECT_EQ(stalled.err, "tarnwick: could not reach the download server: Get \"" + silentUrl +
                             "/manifest.json\": timed out after 1500 ms (" + networkHint + ")\n");

  // A server that sends more than it may is cut off as soon as it has, as a server not to be trusted:
  // past the artefact's size in the signed manifest, past the cap when the manifest lists no size, or
  // past anything an envelope could need. Neither the program nor its folder has changed.
  const std::string listedSize = std::to_string(fileBytes(TW_TARNWICK_NEXT_BINARY).size());
  // The rows follow the three limits in the order given above. The fixed ones are 200 and 4 times
  // 1048576 bytes.
  const struct {
    std::string fault;
    std::string err;
  } cases[] = {
      {"oversized-artefact", "tarnwick: the download server sent more of tarnwick-linux-amd64 than the signed manifest "
                             "allows (" + listedSize + " bytes) (" + compromised + ")\n"},
      {"endless-artefact", "tarnwick: the download server sent more of tarnwick-linux-amd64 than the signed manifest "
                           "allows (209715200 bytes) (" + compromised + ")\n"},
      {"endless-manifest", "tarnwick: release manifest is larger than 4194304 bytes\n"},
  };
  for (const auto& c : cases) {
    const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .fault = c.fault});
    const ProcessResult r = runUpdate(installed.path, {"--url", lab.url(), "--pubkey", lab.publicKey()}, lab.caFile(), state);
    EXPECT_EQ(r.status, 5) << c.fault;
    EXPECT_EQ(r.err, c.err) << c.fault;
    EXPECT_TRUE(installed.contents() == before) << c.fault << ": the folder changed";
  }
}

// A status line comes from the server: it is shown quoted when it holds anything a terminal would act on.
TEST(UpdateCommand, AStatusLineIsShownAsOutsideText) {
  Installed installed;
  const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .fault = "escape-status"});
  const ProcessResult r = runUpdate(installed.path, {"--url", lab.url(), "--pubkey", lab.publicKey()}, lab.caFile(),
                                    installed.dir.path() + "/state");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "tarnwick: could not reach the download server: GET " + lab.url() +
                       "/manifest.json: \"404 Not Found\\x1b]0;owned\\a\\x1b[2J\" (" + networkHint + ")\n");
}

}  // namespace
