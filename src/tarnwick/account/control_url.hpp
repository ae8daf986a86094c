// Which control plane to talk to: the built-in candidates, the health probe, and the choice between
// the URL a session remembers and the candidates.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace account {

// The health probe gives up after this long.
inline constexpr std::chrono::seconds reachableDeadline{5};

// The built-in control planes in order of preference: the primary, then the backup. Never empty.
const std::vector<std::string>& controlCandidates();

// Whether GET base + "/healthz" answers 200 within the deadline. Never fails.
bool reachable(const std::string& base);

// The first of `candidates` that answers, else the first of them. `candidates` must not be empty.
std::string firstReachable(const std::vector<std::string>& candidates);

// TARNWICK_CONTROL_URL when set; else `stored` when it answers; else the first candidate that answers;
// else the first candidate.
std::string effectiveControlURL(const std::string& stored,
                                const std::vector<std::string>& candidates = controlCandidates());

}  // namespace account
