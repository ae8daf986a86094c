// TUNSETIFF with IFF_VNET_HDR, then TUNSETOFFLOAD: checksums and TCP segmentation for IPv4 and IPv6,
// and UDP segmentation where the kernel knows it (asked for first, dropped when refused).
#include "platform/wireguard/offload_tun.hpp"

#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/tun_device.hpp"

namespace wireguard {

namespace {

// Moves IP packets between the caller's buffers and a TUN descriptor that puts a virtio header
// before each one. read() takes one large packet and has offload::split cut it into the caller's
// buffers, while write() has coalescer_ group the packets and issues one writev per group. Reading
// uses readBuffer_ and writing uses packets_ and coalescer_, so one reader and one writer can run
// side by side, but two calls in the same direction cannot.
enum Lane { ReadLane = 0, WriteLane = 1 };
constexpr size_t ReadBufferSize = offload::VirtioHeaderSize + 65535;
// UDP segmentation flags, newer than the kernel headers this builds against.
constexpr unsigned TunUso4 = 0x20;
constexpr unsigned TunUso6 = 0x40;
// One entry for the virtio header, one for a group's first packet and the rest for followers: 2 +
// 128 = 130.
constexpr size_t MaxVectors = 2 + offloadTUN::BatchSize;

}  // namespace

offloadTUN::offloadTUN(int fd, std::string name, int mtu)
    : TunFile(fd, std::move(name), mtu),
      readBuffer_(std::make_unique_for_overwrite<uint8_t[]>(ReadBufferSize)) {
  packets_.reserve(BatchSize);
}

IoResult offloadTUN::read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) {
  if (buffers.empty() || sizes.empty()) return {};
  uint8_t* buffer = readBuffer_.get();
  while (true) {
    const ssize_t n = file_.run(ReadLane, POLLIN, [&](int fd) { return ::read(fd, buffer, ReadBufferSize); });
    if (n < 0) return {0, errno};
    // A read no longer than the header carries no packet; skipping it keeps the subtraction below
    // above zero.
    if (static_cast<size_t>(n) <= offload::VirtioHeaderSize) continue;
    offload::VirtioHeader header;
    std::memcpy(&header, buffer, sizeof header);
    const std::span<uint8_t> packet(buffer + offload::VirtioHeaderSize, static_cast<size_t>(n) - offload::VirtioHeaderSize);
    const int count = offload::split(header, packet, buffers, sizes, offset);
    // A packet the kernel described in a way we cannot cut is dropped, as a router would.
    if (count > 0) return {static_cast<size_t>(count), 0};
  }
}

IoResult offloadTUN::write(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  packets_.clear();
  for (const std::span<uint8_t>& buffer : buffers) {
    // Offsets are checked for the whole batch before the first writev, so EINVAL here means no
    // packet went out.
    if (offset > buffer.size()) return {0, EINVAL};
    packets_.push_back(buffer.subspan(offset));
  }
  coalescer_.plan(packets_);
  const std::vector<size_t>& followers = coalescer_.followers();
  IoResult result;
  for (const offload::Merged& group : coalescer_.groups()) {
    iovec vectors[MaxVectors];
    size_t used = 0;
    vectors[used++] = {const_cast<offload::VirtioHeader*>(&group.header), sizeof group.header};
    vectors[used++] = {packets_[group.first].data(), packets_[group.first].size()};
    for (size_t i = group.restBegin; i < group.restEnd && used < MaxVectors; ++i) {
      const std::span<uint8_t> packet = packets_[followers[i]];
      // The group's first packet supplies the headers, so followers add only what comes after
      // theirs: with headerLength 40, three 1500-byte packets become 1500 + 1460 + 1460 = 4420
      // bytes.
      vectors[used++] = {packet.data() + group.headerLength, packet.size() - group.headerLength};
    }
    const ssize_t n = file_.run(WriteLane, POLLOUT, [&](int fd) { return ::writev(fd, vectors, static_cast<int>(used)); });
    if (n < 0) {
      result.error = errno;
      return result;
    }
    // Counts input packets, not writev calls: restBegin 3 and restEnd 5 add 1 + 5 - 3 = 3.
    result.count += 1 + group.restEnd - group.restBegin;
  }
  return result;
}

std::unique_ptr<offloadTUN> createOffloadTUN(const std::string& name, int mtu) {
  base::UniqueFd fd = base::openTunDevice(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, true);
  if (!fd) return nullptr;
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd.get(), TUNSETOFFLOAD, tcp | TunUso4 | TunUso6) < 0 && ::ioctl(fd.get(), TUNSETOFFLOAD, tcp) < 0) {
    return nullptr;
  }
  return std::make_unique<offloadTUN>(fd.release(), name, mtu);
}

}  // namespace wireguard
