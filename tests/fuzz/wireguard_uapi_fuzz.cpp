// Feeds UAPI "set" text to the parser and to a real device (TUN replaced by a packet pipe, never
// brought up), then reads it back with "get". Any text must end in an errno, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/wireguard/device.hpp"
#include "platform/wireguard/plain_bind.hpp"
#include "support/pipe_tun.hpp"

namespace {

wireguard::Device& device() {
  static wgtest::PacketPipe pipe;
  static wireguard::Device instance(pipe.tun("fuzz0"), std::make_unique<wireguard::plainBind>(), wireguard::Logger{});
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const wireguard::uapi::ParsedSet parsed = wireguard::uapi::parseSet(text);
  if (parsed.error != 0 && parsed.message.empty()) __builtin_trap();

  wireguard::Device& dev = device();
  try {
    dev.ipcSet(text);
  } catch (const wireguard::UapiError& e) {
    if (e.code() <= 0) __builtin_trap();
  }
  // Whatever was applied reads back as key=value lines, which is all the tools accept.
  const std::string get = dev.ipcGet();
  for (size_t at = 0; at < get.size();) {
    const size_t end = get.find('\n', at);
    if (end == std::string::npos || get.find('=', at) > end) __builtin_trap();
    at = end + 1;
  }
  // Start every input from an empty peer table so state does not pile up across inputs.
  dev.ipcSet("replace_peers=true\n");
  return 0;
}
