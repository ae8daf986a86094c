// Feeds the identity file reader whatever "identity.json" might hold. The reader takes a state
// directory, so every input is written into a scratch one first. Besides the sanitizers' watch: a
// refused file throws base::Error and nothing else, its text starting "nodeclient: "; an accepted
// identity, saved and read again, comes back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.hpp"
#include "tarnwick/account/identity.hpp"

namespace {

auto fields(const account::Identity& id) { return std::tie(id.WorkerID, id.OverlayIP, id.APIPrivate, id.WGPrivate); }

// Two fresh state directories under TMPDIR: one holds each input, the other what a save writes.
struct Scratch {
  std::string root = (std::filesystem::temp_directory_path() / "identity_file_fuzz.XXXXXX").string();
  std::string input, saved;

  Scratch() {
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    input = root + "/input";
    saved = root + "/saved";
    std::filesystem::create_directory(input);
    std::filesystem::create_directory(saved);
    std::filesystem::permissions(input, std::filesystem::perms::owner_all);
    std::filesystem::permissions(saved, std::filesystem::perms::owner_all);
  }
  ~Scratch() { std::filesystem::remove_all(root); }
};

// Static, so that its destructor runs when libFuzzer ends the run through exit().
Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under sudo the files would be handed to the invoking user, who does not own the scratch folders.
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& dirs = scratch();
  std::ofstream(dirs.input + "/" + std::string(account::IdentityFileName), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  account::Identity identity;
  try {
    identity = account::LoadOrCreate(dirs.input);
  } catch (const base::Error& e) {
    if (!std::string_view(e.what()).starts_with("nodeclient: ")) std::abort();
    return 0;
  }
  identity.Save(dirs.saved);
  if (fields(account::LoadOrCreate(dirs.saved)) != fields(identity)) std::abort();
  return 0;
}
