// A small command tree exercising every feature of the command-line layer; its actions print what
// they received so tests can compare whole outputs.
#pragma once

#include <memory>

#include "platform/cli/command.hpp"

namespace clitest {

// prog (version 1.2.3, persistent --json)
//   status, stop                 plain leaves
//   service (group, persistent --state): create NAME (exactly 1, --command required, --restart
//                                        completes to three policies), list,
//                                        remove NAME (exactly 1, --yes/-y; its completer fails)
//   cron (group): add NAME (--schedule and --command required), history NAME (--limit int 20;
//                 completes to two job names)
//   routing [tier] (at most 1, persistent --state, completes to the tiers):
//                 rule (group): add (lists, defaults, example)
//   probe (hidden): every flag type with shorthands, prints what it parsed
//   route (hidden group with an action): mode
std::unique_ptr<cli::Command> sampleTree();

}  // namespace clitest
