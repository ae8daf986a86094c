// The resolver's own answers: names under "localhost" are the loopback addresses without a query, and
// other names still go to c-ares (answered here from a hosts file, so nothing leaves the machine).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proxy/engine/dns_resolver.hpp"
#include "support/process.hpp"

namespace {

TEST(DnsResolver, NamesUnderLocalhostAreLoopbackOthersAreLookedUp) {
  testsupport::TempDir dir;
  const std::string hosts = dir.path() + "/hosts";
  base::writeFileInPlace(hosts, "10.1.2.3 notlocalhost localhost.example\nfd00::7 notlocalhost localhost.example\n", 0644);
  ::setenv("CARES_HOSTS", hosts.c_str(), 1);
  struct Row {
    const char* name;
    int family;
    const char* want;
  };
  const Row rows[] = {
      {"localhost", AF_INET, "127.0.0.1"},
      {"localhost", AF_INET6, "::1"},
      {"LocalHost.", AF_INET, "127.0.0.1"},
      {"app.localhost", AF_INET6, "::1"},
      {"notlocalhost", AF_INET, "10.1.2.3"},
      {"localhost.example", AF_INET6, "fd00::7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.family == AF_INET ? " v4" : " v6"));
    boost::asio::io_context io;
    proxy::DnsResolver resolver(io, 0);
    std::vector<std::string> got;
    std::string error = "no answer";
    resolver.lookup(row.name, row.family, [&](std::vector<base::IpAddress> addresses, std::string e) {
      for (const auto& a : addresses) got.push_back(a.toString());
      error = std::move(e);
    });
    io.run();
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, std::vector<std::string>{row.want});
  }
  ::unsetenv("CARES_HOSTS");
}

}  // namespace
