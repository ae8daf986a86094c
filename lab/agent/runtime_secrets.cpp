// Write-only secrets: stored in an owner-only file of the data folder, never returned, never logged,
// and handed to bound services and jobs as environment variables when they start.
#include <algorithm>

#include "agent/rules.hpp"
#include "agent/runtime.hpp"
#include "kit/connect_errors.hpp"

namespace lab {
namespace {

namespace v1 = tarnwick::agent::v1;

ConnectError noSuchSecret(const std::string& name) {
  return ConnectError("not_found", "no such secret \"" + name + "\"");
}

// The pointer leads into the vector itself, so it holds only while the lock is kept and no secret
// is added or removed.
SecretRecord* findSecret(std::vector<SecretRecord>& secrets, const std::string& name) {
  const auto it =
      std::find_if(secrets.begin(), secrets.end(), [&name](const SecretRecord& s) { return s.name == name; });
  return it == secrets.end() ? nullptr : &*it;
}

}  // namespace

bool Runtime::setSecret(const std::string& name, const std::string& value) {
  checkSecretName(name);
  checkSecretValue(value);
  Lock lock(mu_);
  checkOpenLocked();
  const std::string now = rfc3339(unixNow());
  // Replacing changes the value and the update time only; the creation time and the bindings stay.
  // Children already running keep the old value, as their environment was set when they started.
  if (SecretRecord* secret = findSecret(secrets_, name)) {
    secret->value = value;
    secret->updated = now;
    saveSecretsLocked();
    return true;
  }
  secrets_.push_back({name, value, now, now, {}});
  saveSecretsLocked();
  return false;
}

v1::ListSecretsResponse Runtime::listSecrets() {
  Lock lock(mu_);
  v1::ListSecretsResponse response;
  for (const auto& secret : secrets_) {
    // Only the name, times and bindings are copied into the answer; the value must stay out of it.
    auto& s = *response.add_secrets();
    s.set_name(secret.name);
    s.set_created_rfc3339(secret.created);
    s.set_updated_rfc3339(secret.updated);
    for (const auto& b : secret.bindings) {
      auto& binding = *s.add_bindings();
      binding.set_target_kind(b.kind);
      binding.set_target_name(b.target);
    }
  }
  return response;
}

std::string Runtime::bindSecret(const std::string& name, const std::string& kind, const std::string& target) {
  checkSecretName(name);
  checkBindingKind(kind);
  Lock lock(mu_);
  checkOpenLocked();
  SecretRecord* secret = findSecret(secrets_, name);
  if (!secret) throw noSuchSecret(name);
  // The target has to exist when it is bound, and the check shares the lock with the change, so it
  // cannot be removed in between.
  if (kind == "service" && !findServiceLocked(target))
    throw ConnectError("not_found", "no such service \"" + target + "\"");
  if (kind == "cron" && !findJobLocked(target)) throw ConnectError("not_found", "no such cron job \"" + target + "\"");
  const SecretBindingDef binding{kind, target};
  // Binding the same pair twice succeeds without a second entry, a save or a restart hint. This
  // also keeps a later unbind down to removing one entry.
  if (std::find(secret->bindings.begin(), secret->bindings.end(), binding) != secret->bindings.end()) return "";
  secret->bindings.push_back(binding);
  saveSecretsLocked();
  // A job's every run starts afresh; a service has to be started again.
  if (kind == "cron") return "";
  return "service " + target + " gets " + name + " when it next starts: run `tarnwick service restart " + target + "`";
}

// The target itself is not looked up: what counts is whether the secret holds this exact pair of
// kind and name. Binding "web" as a service and unbinding "web" as a cron job therefore ends in
// not_found.
std::string Runtime::unbindSecret(const std::string& name, const std::string& kind, const std::string& target) {
  checkSecretName(name);
  checkBindingKind(kind);
  Lock lock(mu_);
  checkOpenLocked();
  SecretRecord* secret = findSecret(secrets_, name);
  if (!secret) throw noSuchSecret(name);
  if (std::erase(secret->bindings, SecretBindingDef{kind, target}) == 0) {
    throw ConnectError("not_found", "secret \"" + name + "\" is not bound to " + kind + " \"" + target + "\"");
  }
  saveSecretsLocked();
  if (kind == "cron") return "";
  return "service " + target + " keeps " + name + " until it next starts: run `tarnwick service restart " + target +
         "`";
}

std::vector<SecretBindingDef> Runtime::removeSecret(const std::string& name) {
  checkSecretName(name);
  Lock lock(mu_);
  checkOpenLocked();
  // Searches here instead of through findSecret because the erase below needs an iterator.
  const auto it =
      std::find_if(secrets_.begin(), secrets_.end(), [&name](const SecretRecord& s) { return s.name == name; });
  if (it == secrets_.end()) throw noSuchSecret(name);
  // Moved out before the erase destroys the record, so the caller can still learn which services
  // and jobs had been given the secret.
  std::vector<SecretBindingDef> bindings = std::move(it->bindings);
  secrets_.erase(it);
  saveSecretsLocked();
  return bindings;
}

}  // namespace lab
