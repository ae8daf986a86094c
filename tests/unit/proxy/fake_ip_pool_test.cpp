// The fake-IP pool: one address a name while it is kept, the least recently used mapping recycled
// when the pool is full, and the file that keeps the mappings across restarts, refused when damaged,
// foreign or reached through a symbolic link.
#include "platform/proxy/dns/fake_ip_pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "support/process.hpp"

namespace proxy {
namespace {

const base::IpPrefix Range = base::parseIpPrefix("198.18.0.0/15");

TEST(FakeIpPool, SameNameSameAddressAndBack) {
  FakeIpPool pool(Range);
  const auto a = pool.addressFor("a.test");
  const auto b = pool.addressFor("b.test");
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.addressFor("a.test"), a);
  for (const auto& address : {a, b}) {
    EXPECT_TRUE(Range.contains(address)) << address.toString();
    EXPECT_NE(address, Range.first()) << "the range's own address is handed out";
  }
  EXPECT_EQ(pool.nameOf(a), "a.test");
  EXPECT_EQ(pool.nameOf(b), "b.test");
  // An IPv4-mapped address names the same; an unnamed or foreign address names nothing.
  EXPECT_EQ(pool.nameOf(base::parseIpAddress("::ffff:" + a.toString())), "a.test");
  EXPECT_EQ(pool.nameOf(base::parseIpAddress("198.19.255.200")), std::nullopt);
  EXPECT_EQ(pool.nameOf(base::parseIpAddress("192.0.2.1")), std::nullopt);
  EXPECT_EQ(pool.size(), 2u);
}

TEST(FakeIpPool, RecyclesTheLeastRecentlyUsedMappingWhenFull) {
  struct Case {
    const char* what;
    std::string range;
    std::size_t cap;
  };
  // Full by the cap, and full by the range: a /30 holds two addresses besides its first and last.
  for (const Case& c : {Case{"cap", "198.18.0.0/15", 3}, Case{"range", "198.18.0.0/30", 65536}}) {
    FakeIpPool pool(base::parseIpPrefix(c.range), c.cap);
    const std::size_t full = pool.capacity();
    std::vector<base::IpAddress> given;
    for (std::size_t i = 0; i < full; ++i) given.push_back(pool.addressFor("n" + std::to_string(i) + ".test"));
    EXPECT_EQ(std::set(given.begin(), given.end()).size(), full) << c.what;
    // n0 is used again, by address: n1 is now the least recently used and gives its address up.
    EXPECT_EQ(pool.nameOf(given[0]), "n0.test") << c.what;
    EXPECT_EQ(pool.addressFor("new.test"), given[1]) << c.what;
    EXPECT_EQ(pool.nameOf(given[1]), "new.test") << c.what;
    EXPECT_EQ(pool.nameOf(given[0]), "n0.test") << c.what;
    EXPECT_EQ(pool.size(), full) << c.what;
    // The recycled name gets an address anew, the next least recently used one's: n2 with the cap, the
    // new name in the /30, which holds only n0 and it.
    EXPECT_EQ(pool.addressFor("n1.test"), c.cap == 3 ? given[2] : given[1]) << c.what;
    EXPECT_EQ(pool.nameOf(given[0]), "n0.test") << c.what;
  }
  EXPECT_THROW(FakeIpPool(base::parseIpPrefix("198.18.0.0/31")), base::Error);
}

TEST(FakeIpPool, FileKeepsTheMappingsAndTheirOrder) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/fakeip.pool";
  FakeIpPool pool(Range, 3);
  EXPECT_EQ(pool.load(path), std::nullopt) << "a missing file is no problem";
  const auto a = pool.addressFor("a.test");
  const auto b = pool.addressFor("b.test");
  const auto c = pool.addressFor("c.test");
  pool.nameOf(a);  // b is now the least recently used
  EXPECT_TRUE(pool.dirty());
  pool.save(path);
  EXPECT_FALSE(pool.dirty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  FakeIpPool again(Range, 3);
  EXPECT_EQ(again.load(path), std::nullopt);
  EXPECT_FALSE(again.dirty());
  EXPECT_EQ(again.nameOf(c), "c.test");
  EXPECT_EQ(again.addressFor("a.test"), a);
  // The order came back too: b goes first, and the new name's address is a fresh one.
  const auto d = again.addressFor("d.test");
  EXPECT_EQ(d, b);
  EXPECT_EQ(again.nameOf(b), "d.test");
  EXPECT_TRUE(again.dirty());

  // A smaller cap keeps the newest mappings of a larger pool's file.
  FakeIpPool small(Range, 2);
  EXPECT_EQ(small.load(path), std::nullopt);
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.nameOf(b), std::nullopt);
  EXPECT_EQ(small.nameOf(a), "a.test");
}

TEST(FakeIpPool, DamagedOrForeignFilesLeaveThePoolEmpty) {
  testsupport::TempDir dir;
  const std::string head = "tarnwick fake-ip pool 1\nrange 198.18.0.0/15\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another format", "tarnwick fake-ip pool 2\nrange 198.18.0.0/15\n1 a.test\n"},
      {"another range", "tarnwick fake-ip pool 1\nrange 10.0.0.0/8\n1 a.test\n"},
      {"offset 0", head + "0 a.test\n"},
      {"offset past the range", head + "131071 a.test\n"},
      {"not a number", head + "1x a.test\n"},
      {"no name", head + "1\n"},
      {"a name twice", head + "1 a.test\n2 a.test\n"},
      {"an offset twice", head + "1 a.test\n1 b.test\n"},
      {"not a host name", head + "1 a test\n"},
      {"an address for a name", head + "1 192.0.2.1\n"},
      {"a cut last line", head + "1 a.test\n2 b.te"},
      {"binary", std::string("\x00\xff\x13", 3)},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("pool", c.text);
    FakeIpPool pool(Range);
    const auto problem = pool.load(path);
    ASSERT_TRUE(problem) << c.what;
    EXPECT_NE(problem->find(path), std::string::npos) << *problem;
    EXPECT_EQ(pool.size(), 0u) << c.what;
    // The pool works from empty.
    EXPECT_EQ(pool.nameOf(pool.addressFor("a.test")), "a.test") << c.what;
  }
  // The largest offset of the range is still one of the pool's.
  FakeIpPool pool(Range);
  EXPECT_EQ(pool.load(dir.write("pool", head + "131070 a.test\n")), std::nullopt);
  EXPECT_EQ(pool.nameOf(base::parseIpAddress("198.19.255.254")), "a.test");
}

TEST(FakeIpPool, NeverReadsOrWritesThroughASymbolicLink) {
  testsupport::TempDir dir;
  FakeIpPool source(Range);
  source.addressFor("a.test");
  const std::string target = dir.path() + "/elsewhere";
  source.save(target);
  const std::string before = base::readFile(target);
  const std::string link = dir.path() + "/fakeip.pool";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  FakeIpPool pool(Range);
  const auto problem = pool.load(link);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("symbolic link"), std::string::npos) << *problem;
  EXPECT_EQ(pool.size(), 0u);
  pool.addressFor("b.test");
  EXPECT_THROW(pool.save(link), std::system_error);
  EXPECT_EQ(base::readFile(target), before);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace proxy
