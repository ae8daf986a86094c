// Lookups in the shipped "cn" rule sets: one geosite name (hits and misses) and one geoip address, in
// the compiled matcher and address set and through the geo resolver the route test uses; plus what
// decoding both shipped files costs, from the copies built into the program and from a rule-set
// directory on disk the way the route test loads it. Run with --benchmark_repetitions=N to get
// medians (bench/routing does).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/proxy/ruleset/ruleset.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

const proxy::DefaultRule& shipped(std::string_view name) {
  static const auto read = [](std::string_view file) {
    for (const auto& f : routing::bundledRulesets()) {
      if (f.name == file) return std::get<proxy::DefaultRule>(proxy::readRuleSet(f.data).rules.at(0).value);
    }
    throw std::runtime_error("no shipped file " + std::string(file));
  };
  static const proxy::DefaultRule geosite = read("geosite-cn.srs");
  static const proxy::DefaultRule geoip = read("geoip-cn.srs");
  return name == "geosite" ? geosite : geoip;
}

const std::vector<std::string> Hits = {"baidu.com",          "www.qq.com",         "item.taobao.com",  "news.sina.com.cn",
                                        "api.bilibili.com",    "a.b.c.d.aliyun.com", "www.gov.cn",       "static.zhihu.com"};
const std::vector<std::string> Misses = {"google.com",        "www.github.com",     "api.openai.com",   "en.wikipedia.org",
                                          "example.com",       "a.b.c.d.example.net", "cdn.jsdelivr.net", "www.netflix.com"};

std::vector<base::IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<base::IpAddress> out;
  for (const char* t : texts) out.push_back(*base::tryParseIpAddress(t));
  return out;
}

void geositeLookup(benchmark::State& state, const std::vector<std::string>& names, bool expected) {
  const auto& matcher = *shipped("geosite").domainMatcher;
  for (const auto& n : names) {
    if (matcher.match(n) != expected) state.SkipWithError(("unexpected answer for " + n).c_str());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(matcher.match(names[i++ % names.size()]));
  }
}

void BM_GeositeHit(benchmark::State& state) { geositeLookup(state, Hits, true); }
void BM_GeositeMiss(benchmark::State& state) { geositeLookup(state, Misses, false); }

void geoipLookup(benchmark::State& state, const std::vector<base::IpAddress>& list) {
  const auto& set = *shipped("geoip").addressSet;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.contains(list[i++ % list.size()]));
  }
}

void BM_GeoipV4(benchmark::State& state) {
  geoipLookup(state, addresses({"114.114.114.114", "8.8.8.8", "223.5.5.5", "1.1.1.1", "180.76.76.76", "9.9.9.9"}));
}

void BM_GeoipV6(benchmark::State& state) {
  geoipLookup(state, addresses({"240e::1", "2001:4860:4860::8888", "2400:3200::1", "2606:4700:4700::1111"}));
}

// The resolver adds the tag lookup and the rule walk that the route test goes through.
void BM_ResolverGeosite(benchmark::State& state) {
  routing::FileGeoResolver resolver;
  resolver.domains["geosite-cn"].push_back(shipped("geosite"));
  resolver.loaded.insert("geosite-cn");
  const std::string tag = "cn";
  size_t i = 0;
  for (auto _ : state) {
    const auto& name = (i % 2 ? Hits : Misses)[i / 2 % Hits.size()];
    ++i;
    benchmark::DoNotOptimize(resolver.GeositeMatch(tag, name));
  }
}

// Decoding only: the bytes are already in memory.
void BM_DecodeShippedRuleSets(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : routing::bundledRulesets()) benchmark::DoNotOptimize(proxy::readRuleSet(f.data));
  }
}

// A fresh directory under the system's temporary folder, removed with everything in it.
struct ScratchDir {
  std::string path = (std::filesystem::temp_directory_path() / "ruleset_bench.XXXXXX").string();
  ScratchDir() {
    if (::mkdtemp(path.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Listing, opening, reading and decoding the installed files, as every route test does. The files
// sit in the page cache after the first round, as they do for a user who runs the command twice.
void BM_LoadRuleSetDirectory(benchmark::State& state) {
  const ScratchDir stateDir;
  const std::string dir = routing::rulesetDir(stateDir.path);
  routing::InstallBundledRulesets(dir);
  if (routing::loadGeoResolver(dir).loaded.size() != routing::bundledRulesets().size()) {
    state.SkipWithError("the installed files did not all load");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(routing::loadGeoResolver(dir));
  }
}

BENCHMARK(BM_GeositeHit);
BENCHMARK(BM_GeositeMiss);
BENCHMARK(BM_GeoipV4);
BENCHMARK(BM_GeoipV6);
BENCHMARK(BM_ResolverGeosite);
BENCHMARK(BM_DecodeShippedRuleSets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRuleSetDirectory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
