// Routing policy rules. A rule travels as a fib_rule_hdr (family, action, flags, and the table when it
// fits in a byte) followed by attributes; a dump of family AF_UNSPEC answers for every family, and only
// IPv4 and IPv6 rules are kept. Deleting asks the kernel for a rule with the same fields, which it
// matches attribute by attribute, so every field a rule was added with is sent again.
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "platform/netlink/attributes.hpp"
#include "platform/netlink/request.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/socket.hpp"

namespace netlink {

namespace {

std::optional<Rule> ruleFrom(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWRULE) return std::nullopt;
  const auto& header = familyHeaderOf<fib_rule_hdr>(message);
  if (header.family != AF_INET && header.family != AF_INET6) return std::nullopt;
  Rule rule;
  rule.family = header.family;
  rule.table = header.table;
  rule.action = header.action;
  rule.invert = (header.flags & FIB_RULE_INVERT) != 0;
  for (const nlattr& attribute : Attributes::of(message, sizeof(fib_rule_hdr))) {
    switch (typeOf(attribute)) {
      case FRA_PRIORITY:
        rule.priority = fixedValue<uint32_t>(attribute);
        break;
      case FRA_TABLE:
        rule.table = fixedValue<uint32_t>(attribute);
        break;
      case FRA_FWMARK:
        rule.fwmark = fixedValue<uint32_t>(attribute);
        break;
      case FRA_FWMASK:
        rule.fwmarkMask = fixedValue<uint32_t>(attribute);
        break;
      case FRA_SUPPRESS_PREFIXLEN: {
        // The kernel reports "not set" as all ones.
        const uint32_t length = fixedValue<uint32_t>(attribute);
        if (length != UINT32_MAX) rule.suppressPrefixLength = length;
        break;
      }
      default:
        break;
    }
  }
  // A mark given without a mask is matched whole, and the kernel reports that mask.
  if (rule.fwmark == 0 && rule.fwmarkMask == UINT32_MAX) rule.fwmarkMask = 0;
  return rule;
}

Request ruleRequest(uint16_t type, uint16_t flags, const Rule& rule) {
  Request request(type, flags);
  auto& header = request.familyHeader<fib_rule_hdr>();
  header.family = static_cast<uint8_t>(rule.family);
  header.action = rule.action;
  header.table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  if (rule.invert) header.flags |= FIB_RULE_INVERT;
  request.putU32(FRA_PRIORITY, rule.priority);
  if (rule.action == FR_ACT_TO_TBL) request.putU32(FRA_TABLE, rule.table);
  if (rule.fwmark != 0 || rule.fwmarkMask != 0) {
    request.putU32(FRA_FWMARK, rule.fwmark);
    request.putU32(FRA_FWMASK, rule.fwmarkMask != 0 ? rule.fwmarkMask : UINT32_MAX);
  }
  if (rule.suppressPrefixLength) request.putU32(FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
  return request;
}

}  // namespace

std::vector<Rule> RtNetlink::rules() {
  Request request(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  request.familyHeader<fib_rule_hdr>().family = AF_UNSPEC;
  std::vector<Rule> found;
  socket_->dump(
      request.header(), [&] { found.clear(); },
      [&](const nlmsghdr& message) {
        if (auto rule = ruleFrom(message)) found.push_back(std::move(*rule));
      });
  return found;
}

void RtNetlink::addRule(const Rule& rule) {
  Request request = ruleRequest(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, rule);
  socket_->request(request.header());
}

void RtNetlink::deleteRule(const Rule& rule) {
  Request request = ruleRequest(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, rule);
  socket_->request(request.header());
}

}  // namespace netlink
