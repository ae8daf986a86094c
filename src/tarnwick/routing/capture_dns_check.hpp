// The device doctor's "capture dns" check: a DNS query sent into TUN capture is answered by the
// engine's DNS service, which looked the name up over DNS over HTTPS.
#pragma once

#include <string>

#include "tarnwick/agent/v1/local.pb.h"

namespace routing {

// Asks for the A record of a fresh name under "localhost" at port 53 of the TUN interface's peer
// address (an address only the interface leads to, so the query never leaves the machine by another
// way), and waits at most DnsCheckTimeout. Names under "localhost" never get fake addresses, whatever
// the profile: the engine asks its DNS-over-HTTPS server, and a fresh name is never answered from its
// cache, so an answer shows the capture, the DNS service and that server all at work, while the name
// tells the server nothing about this machine. NOERROR or NXDOMAIN passes; SERVFAIL, the service's
// word for a server that failed, fails, as does no answer. `stateDir` names the daemon's log in hints.
tarnwick::agent::v1::Check captureDnsCheck(const std::string& stateDir);

}  // namespace routing
