// The shipped rule-set files, assembled into the program's read-only data as they are on disk.
#include "tarnwick/routing/rulesets.hpp"

// TW_RULESETS_DIR is the absolute path of data/rulesets, set by the build.
#define TW_EMBED(symbol, file)                      \
  ".globl " #symbol "_begin\n"                      \
  ".hidden " #symbol "_begin\n"                     \
  ".balign 16\n" #symbol "_begin:\n"                \
  ".incbin \"" TW_RULESETS_DIR "/" file "\"\n"      \
  ".globl " #symbol "_end\n"                        \
  ".hidden " #symbol "_end\n" #symbol "_end:\n"

asm(".pushsection .rodata.tw_rulesets, \"a\", @progbits\n"
    TW_EMBED(tw_geoip_cn, "geoip-cn.srs")
    TW_EMBED(tw_geosite_cn, "geosite-cn.srs")
    ".popsection\n");

extern "C" const char tw_geoip_cn_begin[], tw_geoip_cn_end[];
extern "C" const char tw_geosite_cn_begin[], tw_geosite_cn_end[];

namespace routing {

const std::vector<BundledRuleset>& bundledRulesets() {
  static const std::vector<BundledRuleset> files = {
      {"geoip-cn.srs", {tw_geoip_cn_begin, static_cast<size_t>(tw_geoip_cn_end - tw_geoip_cn_begin)}},
      {"geosite-cn.srs", {tw_geosite_cn_begin, static_cast<size_t>(tw_geosite_cn_end - tw_geosite_cn_begin)}},
  };
  return files;
}

}  // namespace routing
