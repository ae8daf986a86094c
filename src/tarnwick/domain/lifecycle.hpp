// Lifecycle vocabularies of workers and devices: the states and the transitions allowed between them.
#pragma once

#include <string>

namespace domain {

class WorkerState {
 public:
  explicit WorkerState(std::string value) : value_(std::move(value)) {}
  const std::string& str() const { return value_; }
  bool Valid() const;
  bool CanTransitionTo(const WorkerState& next) const;
  bool Terminal() const;

 private:
  std::string value_;
};

class DeviceState {
 public:
  explicit DeviceState(std::string value) : value_(std::move(value)) {}
  const std::string& str() const { return value_; }
  bool Valid() const;
  bool CanTransitionTo(const DeviceState& next) const;
  bool Terminal() const;

 private:
  std::string value_;
};

}  // namespace domain
