// Which control plane to talk to: the built-in candidates, the health probe, the choice between the
// URL a session remembers and the candidates, and the refusal of URLs that would expose the tokens.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace account {

// The health probe gives up after this long.
inline constexpr std::chrono::seconds ReachableDeadline{5};

// The built-in control planes in order of preference: the primary, then the backup. Never empty.
const std::vector<std::string>& controlCandidates();

// Whether GET base + "/healthz" answers 200 within the deadline. Never fails.
bool reachable(const std::string& base);

// The first of `candidates` that answers, else the first of them. `candidates` must not be empty.
std::string firstReachable(const std::vector<std::string>& candidates);

// Where a control-plane URL came from: said in the refusal of an unsafe one.
enum class ControlSource { Flag, Environment, Session, Build };

// True when requests to `url` would cross the network unencrypted: its scheme is not https (a URL
// without one counts as http, which is what the HTTP client assumes) and its host is neither
// "localhost" nor a loopback address (127.0.0.0/8, ::1).
bool leavesMachineInClearText(std::string_view url);

// Throws domain::Error when leavesMachineInClearText(url), saying where the URL came from (never
// quoting it: it may hold a password): code 2 for a URL the user gave (Flag, Environment), 5 for one
// kept in the session or built in.
void requireSafeControlURL(std::string_view url, ControlSource source);

// Login's control plane: `pinned` (the --control flag, whose default is TARNWICK_CONTROL_URL) when
// non-empty, unprobed; else the first candidate that answers; else the first candidate. Throws
// requireSafeControlURL's error for an unsafe choice.
std::string loginControlURL(const std::string& pinned,
                            const std::vector<std::string>& candidates = controlCandidates());

// TARNWICK_CONTROL_URL when set; else `stored` when it answers; else the first candidate that answers;
// else the first candidate. Throws requireSafeControlURL's error for an unsafe choice.
std::string effectiveControlURL(const std::string& stored,
                                const std::vector<std::string>& candidates = controlCandidates());

}  // namespace account
