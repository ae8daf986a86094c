// The answers of the agent stand-in's four read-only procedures, as a built-in default worker or as
// read from a JSON fixture {"status", "info", "context", "doctor"} holding the response messages in
// protobuf JSON.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/agent/v1/local.pb.h"

namespace lab {

struct AgentSnapshot {
  tarnwick::agent::v1::GetStatusResponse status;
  tarnwick::agent::v1::GetInfoResponse info;
  tarnwick::agent::v1::GetContextResponse context;
  tarnwick::agent::v1::DoctorResponse doctor;
};

// A ready worker "wk-lab" in workspace "ws-lab" with one peer and a healthy doctor.
AgentSnapshot defaultAgentSnapshot();

// Replaces each part that the JSON document names; the other parts stay. Nothing changes when the
// document is invalid: throws std::invalid_argument naming the member and the problem.
void applySnapshotJson(AgentSnapshot& snapshot, std::string_view json);

// The default snapshot with the parts of the fixture file applied. Throws std::runtime_error.
AgentSnapshot loadAgentFixture(const std::string& path);

}  // namespace lab
