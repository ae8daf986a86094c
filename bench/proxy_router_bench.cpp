// The proxy engine's per-connection rule decision with the rules of the "china-split" profile (the
// workspace subnet and private ranges direct, the "cn" site and address sets direct, every other name
// through the worker), over a mix of destinations: site-list names and near misses, addresses inside
// and outside the address set, IPv4 and IPv6. Run with --benchmark_repetitions=N for medians.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/document/router.hpp"

namespace {

std::string document() {
  const std::string dir = TW_RULESETS_DIR;
  return R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": 7890}],
  "outbounds": [{"type": "direct", "tag": "direct"},
                {"type": "socks", "tag": "worker-egress", "server": "10.77.0.1", "server_port": 1080}],
  "route": {
    "rules": [
      {"ip_cidr": ["10.77.0.0/24"], "outbound": "direct"},
      {"ip_cidr": ["127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                   "224.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"], "outbound": "direct"},
      {"rule_set": ["geosite-cn"], "outbound": "direct"},
      {"rule_set": ["geoip-cn"], "outbound": "direct"},
      {"rule_set": ["geosite-cn"], "invert": true, "outbound": "worker-egress"},
      {"domain_suffix": ["github.com", "githubusercontent.com", "jsdelivr.net"], "outbound": "worker-egress"}
    ],
    "rule_set": [
      {"tag": "geoip-cn", "type": "local", "format": "binary", "path": ")" + dir + R"(/geoip-cn.srs"},
      {"tag": "geosite-cn", "type": "local", "format": "binary", "path": ")" + dir + R"(/geosite-cn.srs"}
    ],
    "final": "direct",
    "auto_detect_interface": true
  }
})";
}

std::vector<proxy::Destination> destinations() {
  std::vector<proxy::Destination> out;
  for (const char* name : {"baidu.com", "www.qq.com", "news.sina.com.cn", "a.b.c.d.aliyun.com", "google.com",
                           "api.openai.com", "en.wikipedia.org", "xbaidu.com", "baidu.com.evil.example",
                           "cdn.jsdelivr.net"}) {
    out.push_back({name, {}, 443});
  }
  for (const char* address : {"1.0.1.5", "114.114.114.114", "8.8.8.8", "10.77.0.9", "192.168.1.1",
                              "2001:250::1", "2606:4700::1111", "93.184.216.34"}) {
    out.push_back({"", *base::tryParseIpAddress(address), 443});
  }
  return out;
}

void ruleDecision(benchmark::State& state) {
  const auto options = proxy::parseEngineOptions(document());
  const proxy::Router router = proxy::Router::build(*options);
  const std::vector<proxy::Destination> targets = destinations();
  size_t i = 0;
  for (auto _ : state) {
    proxy::RouteQuery query;
    query.destination = &targets[i];
    benchmark::DoNotOptimize(router.decide(query));
    i = i + 1 == targets.size() ? 0 : i + 1;
  }
}
BENCHMARK(ruleDecision);

}  // namespace

BENCHMARK_MAIN();
