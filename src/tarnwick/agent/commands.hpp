// The worker-side read-only commands: status, info, context and doctor, and the doctor renderer that
// the device doctor shares.
#pragma once

#include <string>

#include "tarnwick/agent/v1/local.pb.h"

namespace agent {

void status();
void info();
void context();
void doctor();

// Prints the checks through emit, then fails with "one or more checks failed" (code 5) unless the
// result is present and healthy.
void renderDoctor(const std::string& schema, const tarnwick::agent::v1::DoctorResponse* response);

// The "network" and "resources" values of the status text.
std::string networkLine(const tarnwick::agent::v1::GetStatusResponse* response);
std::string resourceLine(const tarnwick::agent::v1::ResourceLimits& resources);

}  // namespace agent
