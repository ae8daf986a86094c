// Socket owner lookup through NETLINK_SOCK_DIAG and /proc.
#include "platform/proxy/protocol/process_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/files.hpp"

namespace proxy {

namespace {

// The lookup joins two sources through this pair. The socket diagnostics answer with the uid and
// inode of the client's socket, and processHolding then searches /proc for a descriptor linked to
// that inode. The uid just orders that search, while the inode identifies the socket and is also
// the cache key in ProcessOwners.
struct SocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// An IPv4 address fills the first word and leaves the other three untouched, so the caller must
// pass words that are already zero; message{} in diagLookup sees to that. An IPv6 address fills
// all four.
void putAddress(__be32 (&words)[4], const base::IpAddress& a) {
  std::memcpy(words, a.bytes().data(), a.byteLength());
}

// One exact lookup of the client's socket. The kernel takes a TCP socket's own address as "src" and its
// peer as "dst", but a UDP socket's the other way round (the lookup is the one that routes an arriving
// datagram).
std::optional<SocketOwner> diagLookup(int family, int protocol, const SocketEndpoint& client, const SocketEndpoint& proxyEnd) {
  const SocketEndpoint& src = protocol == IPPROTO_TCP ? client : proxyEnd;
  const SocketEndpoint& dst = protocol == IPPROTO_TCP ? proxyEnd : client;
  base::UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::nullopt;
  // Without a receive timeout a missing answer would block the calling thread in recv; after one
  // second recv fails and the lookup gives nothing.
  const timeval timeout{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket matching the ids below, not for a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(src.port);
  message.request.id.idiag_dport = htons(dst.port);
  putAddress(message.request.id.idiag_src, src.address);
  putAddress(message.request.id.idiag_dst, dst.address);
  // The no-cookie value tells the kernel to match by addresses and ports alone, since no cookie is
  // known from an earlier answer.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // nl_pid stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  std::size_t left = static_cast<std::size_t>(n);
  // Messages of another type, such as the NLMSG_ERROR sent when no socket matches, are skipped, so
  // a failed lookup runs out of bytes and ends in nullopt.
  for (const char* at = buffer; left >= sizeof(nlmsghdr);) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(at);
    // A length smaller than the header would stop the walk from advancing properly, and one larger
    // than what is left would reach past the received bytes.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
    // Messages start at 4-byte boundaries, but the last may come without padding: with 90 bytes
    // left and a length of 90 the aligned step of 92 is cut to 90, so `left` reaches 0 and does
    // not wrap around.
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
    at += step;
    left -= step;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (answer->idiag_inode == 0) return std::nullopt;  // a socket no process holds (TIME_WAIT)
    // The lookup falls back to a listening or unconnected socket on the first side's port; only the
    // client's own socket will do, connected to the proxy or (UDP) to nothing.
    const uint16_t own = ntohs(answer->id.idiag_sport);
    const uint16_t peer = ntohs(answer->id.idiag_dport);
    // For a client on port 40000 and the proxy on 1080, the pair 40000/1080 is accepted for both
    // protocols. The pair 40000/0 is accepted for UDP, where a socket may send without being
    // connected, and refused for TCP, where it would be a listener.
    if (own != client.port || (peer != proxyEnd.port && !(protocol == IPPROTO_UDP && peer == 0))) return std::nullopt;
    return SocketOwner{answer->idiag_uid, answer->idiag_inode};
  }
  return std::nullopt;
}

// Compares the families after unmapping, so a mapped and a plain IPv4 address count as the same
// family, while IPv4 against real IPv6 gives nothing. Real IPv6 needs one lookup; IPv4 may need a
// second one in the IPv6 family with the addresses as they were passed.
std::optional<SocketOwner> findSocket(Network network, const SocketEndpoint& client, const SocketEndpoint& proxyEnd) {
  const int protocol = network == Network::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  auto lookup = [&](int family, const SocketEndpoint& c, const SocketEndpoint& p) { return diagLookup(family, protocol, c, p); };
  const SocketEndpoint c4{client.address.unmapped(), client.port};
  const SocketEndpoint p4{proxyEnd.address.unmapped(), proxyEnd.port};
  if (c4.address.family() != p4.address.family() || !c4.address.valid()) return std::nullopt;
  if (c4.address.is6()) return lookup(AF_INET6, client, proxyEnd);
  if (auto found = lookup(AF_INET, c4, p4)) return found;
  // A client on an IPv6 socket that reached an IPv4 address through a mapped one.
  if (client.address.is6()) return lookup(AF_INET6, client, proxyEnd);
  return std::nullopt;
}

// Compares the link text of the process's descriptors with `link`, which must have the form
// "socket:[inode]". A directory that cannot be opened, because the process has ended or access is
// denied, counts as not holding the socket, so the search goes on.
bool holdsSocket(int procFd, const std::string& pid, const std::string& link) {
  const int dirFd = ::openat(procFd, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return false;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return false;
  }
  // From here the stream owns dirFd: closedir closes it too, so a separate close would be a second
  // one.
  bool found = false;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    // readlinkat adds no NUL, hence the view built from `n`. Longer targets are cut at 64 bytes,
    // which cannot cause a false match because the wanted text is at most 29 bytes, with a
    // 20-digit inode. The entries "." and ".." are not links and fail here.
    const ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> nameOf(int procFd, const std::string& pid) {
  char exe[4096];
  const ssize_t n = ::readlinkat(procFd, (pid + "/exe").c_str(), exe, sizeof exe);
  // A result that fills the buffer may have been cut, and its last part would then be a wrong
  // name, so it is passed over in favour of comm.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof exe) {
    std::string_view path(exe, static_cast<std::size_t>(n));
    // The kernel adds this 10-character suffix once the executable's file has been removed, as
    // after an upgrade: "/usr/bin/app (deleted)" still gives "app".
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const auto slash = path.rfind('/');
    const auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!base.empty()) return std::string(base);
  }
  // Kernel threads and processes of other users have no readable exe; comm is readable by everyone.
  base::UniqueFd comm(::openat(procFd, (pid + "/comm").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (comm.get() < 0) return std::nullopt;
  char text[64];
  const ssize_t m = ::read(comm.get(), text, sizeof text);
  if (m <= 0) return std::nullopt;
  std::string name(text, static_cast<std::size_t>(m));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

// The process holding socket `owner.inode`, looking first at the processes of the socket's owner.
std::optional<std::string> processHolding(const SocketOwner& owner) {
  base::UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procFd.get() < 0) return std::nullopt;
  std::vector<std::string> sameUser;
  std::vector<std::string> others;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
    // on a duplicate; procFd is still needed for the lookups after it.
    const int listFd = ::dup(procFd.get());
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
      if (listFd >= 0) ::close(listFd);
      return std::nullopt;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // Process directories have purely numeric names; this drops the other entries of /proc.
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      struct stat st {};
      // A process may end between the listing and this call; it is then left out.
      if (::fstatat(procFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      (st.st_uid == owner.uid ? sameUser : others).emplace_back(name);
    }
    ::closedir(dir);
  }
  const std::string link = "socket:[" + std::to_string(owner.inode) + "]";
  // The uid is a hint for speed, not a condition: a socket can be held by a process of another
  // user, for example after being inherited or passed on, so the rest are searched as well.
  for (const auto* list : {&sameUser, &others}) {
    for (const auto& pid : *list) {
      // The first holder found decides. If a socket is shared by several processes the others are
      // not looked at, even when this one yields no name.
      if (holdsSocket(procFd.get(), pid, link)) return nameOf(procFd.get(), pid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessOwners::processNameOf(Network network, const SocketEndpoint& client,
                                                        const SocketEndpoint& proxyEnd) {
  // The diagnostics are asked on every call, cached or not, because the inode that keys the cache
  // comes from them. A hit saves the walk through /proc.
  const auto owner = findSocket(network, client, proxyEnd);
  if (!owner) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (auto it = names_.find(owner->inode); it != names_.end()) return it->second;
  }
  // The mutex is not held during the slow walk, so other callers are not kept waiting; two threads
  // may therefore resolve the same inode at once.
  auto name = processHolding(*owner);
  // Failures are not cached, so a later call tries again. A cache size of 0 turns storing off.
  if (!name || cacheSize_ == 0) return name;
  std::lock_guard lock(mutex_);
  // emplace does nothing if another thread stored this inode meanwhile. Queuing it just on a real
  // insertion keeps every key of names_ in order_ exactly once, which eviction relies on.
  if (names_.emplace(owner->inode, *name).second) {
    order_.push_back(owner->inode);
    // At most one entry was added, so removing one restores the limit: with a size of 2, storing a
    // third inode drops the first one stored. Hits do not change the order.
    if (order_.size() > cacheSize_) {
      names_.erase(order_.front());
      order_.pop_front();
    }
  }
  return name;
}

}  // namespace proxy
