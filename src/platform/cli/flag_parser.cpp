// Flag syntax: --name value, --name=value, -n value, -n=value, -nvalue, clustered boolean
// shorthands, "--" ending the flags, and positionals anywhere in between.
#include "platform/base/go_quote.hpp"
#include "platform/cli/command_impl.hpp"

namespace cli {
namespace {

// Handles one "--name[=value]" token; may consume the next argument as the value.
void parseLong(const Command& c, const std::string& token, const Args& args, size_t& next) {
  const std::string_view body = std::string_view(token).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') throw UsageError("bad flag syntax: " + token);
  const size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  Flag* f = lookupFlag(c, name);
  if (!f) throw UsageError("unknown flag: --" + std::string(name));
  if (eq != std::string_view::npos) {
    f->set(std::string(body.substr(eq + 1)));
  } else if (f->isBool()) {
    f->set("true");
  } else if (next < args.size()) {
    f->set(args[next++]);
  } else {
    throw UsageError("flag needs an argument: " + token);
  }
}

// Handles a "-abc" cluster: booleans take no value; a value-taking shorthand takes the rest of the
// token ("-c5", "-c=5") or else the next argument.
void parseShort(const Command& c, const std::string& token, const Args& args, size_t& next) {
  std::string_view rest = std::string_view(token).substr(1);
  while (!rest.empty()) {
    const char ch = rest[0];
    Flag* f = lookupShorthand(c, ch);
    if (!f) {
      throw UsageError("unknown shorthand flag: " + base::goQuoteByte(static_cast<unsigned char>(ch)) + " in -" +
                       std::string(rest));
    }
    if (rest.size() > 2 && rest[1] == '=') {
      f->set(std::string(rest.substr(2)));
      return;
    }
    if (f->isBool()) {
      f->set("true");
      rest.remove_prefix(1);
    } else if (rest.size() > 1) {
      f->set(std::string(rest.substr(1)));
      return;
    } else if (next < args.size()) {
      f->set(args[next++]);
      return;
    } else {
      throw UsageError("flag needs an argument: " + base::goQuoteByte(static_cast<unsigned char>(ch)) + " in -" +
                       std::string(rest));
    }
  }
}

}  // namespace

Args parseFlags(const Command& c, const Args& args) {
  Args positionals;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& token = args[next++];
    if (token.size() < 2 || token[0] != '-') {
      positionals.push_back(token);
    } else if (token == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
      break;
    } else if (token[1] == '-') {
      parseLong(c, token, args, next);
    } else {
      parseShort(c, token, args, next);
    }
  }
  return positionals;
}

}  // namespace cli
