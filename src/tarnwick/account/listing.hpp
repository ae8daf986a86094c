// The line formats of the worker and device listings.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace account {

// `name` without `prefix` (when it begins with it), in lower case.
std::string lowerTrim(std::string_view name, std::string_view prefix);

// "provisioning", "ready", ...; "unknown" for a value the enumeration does not name.
std::string workerStateWord(int state);

// "2 vCPU, 4096 MB, 40 GB", or "spec unknown" when the worker has no spec.
std::string specLine(const tarnwick::v1::Worker& worker);

// One line of `tarnwick worker`, newline included.
std::string workerLine(const tarnwick::v1::Worker& worker);

// One line of `tarnwick devices`, newline included; `selfID` is this device's ID (empty: unregistered).
std::string deviceLine(const tarnwick::v1::Device& device, const std::string& selfID);

}  // namespace account
