// c-ares driven from the Asio loop: the socket-state callback tells which sockets to watch for reading
// and writing, each readiness is handed to ares_process_fd, and one timer follows ares_timeout.
#include "platform/proxy/engine/dns_resolver.hpp"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <mutex>

#include "platform/base/error.hpp"

namespace proxy {

namespace asio = boost::asio;
using boost::system::error_code;

// One socket that c-ares has open. The map and each pending wait share ownership, so a watcher
// erased from the map lives until its last handler has run; that handler sees gone and leaves the
// descriptor alone.
struct DnsResolver::Watcher {
  explicit Watcher(asio::io_context& io, ares_socket_t socket) : fd(socket), descriptor(io, socket) {}
  ares_socket_t fd;
  asio::posix::stream_descriptor descriptor;  // watches c-ares's socket; never closes it
  // The want flags hold what c-ares last asked for; reading and writing tell whether a wait is
  // already pending, which keeps it to one per direction.
  bool wantRead = false;
  bool wantWrite = false;
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

namespace {

// The status is static, so after a failed initialisation every later resolver throws the same
// error instead of trying again.
void initLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) throw base::Error(std::string("dns: ") + ares_strerror(status));
}

// What one lookup needs when its answer arrives. It shares the alive flag rather than pointing at
// the resolver, so the flag stays readable whatever has become of the resolver.
struct Query {
  DnsResolver::Callback done;
  asio::io_context* io;
  std::shared_ptr<bool> alive;
  int family;
};

// "localhost" and the names below it, in any letter case, with or without the final dot.
bool isLocalhostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view local = "localhost";
  if (name.size() < local.size()) return false;
  const std::string_view tail = name.substr(name.size() - local.size());
  const bool matches = std::equal(tail.begin(), tail.end(), local.begin(),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  // The tail must be the whole name or follow a dot: in "a.localhost" index 11 - 9 - 1 = 1 is the
  // dot, so it matches, while "mylocalhost" has 'y' there and does not.
  return matches && (name.size() == local.size() || name[name.size() - local.size() - 1] == '.');
}

// c-ares calls this once per lookup, possibly before ares_getaddrinfo has returned. Taking the
// query into a unique_ptr first frees it on every path.
void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  std::unique_ptr<Query> q(static_cast<Query*>(arg));
  std::vector<base::IpAddress> addresses;
  std::string error;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET && q->family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        addresses.push_back(base::IpAddress::v4(ntohl(sin->sin_addr.s_addr)));
      } else if (n->ai_family == AF_INET6 && q->family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
        addresses.push_back(base::IpAddress::v6(bytes));
      }
    }
  } else if (status != ARES_ENOTFOUND && status != ARES_ENODATA) {
    // A missing name or address family leaves the error empty, which is how the caller tells "no
    // such address" from a failed lookup.
    error = ares_strerror(status);
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  if (status == ARES_EDESTRUCTION || !*q->alive) return;
  // Posting lets c-ares unwind first; a callback run from here could destroy the channel while
  // c-ares is still using it.
  asio::post(*q->io, [done = std::move(q->done), addresses = std::move(addresses), error = std::move(error)]() mutable {
    done(std::move(addresses), std::move(error));
  });
}

}  // namespace

DnsResolver::DnsResolver(asio::io_context& io, uint32_t mark)
    : io_(io), timer_(io), alive_(std::make_shared<bool>(true)), mark_(mark) {
  initLibrary();
  ares_options options{};
  options.sock_state_cb = &DnsResolver::socketState;
  options.sock_state_cb_data = this;
  options.timeout = 2000;
  options.tries = 2;
  // c-ares reads only the option fields named in this mask, so a new field needs its flag here
  // too. ARES_OPT_TIMEOUTMS makes the timeout milliseconds: 2000 is two seconds.
  const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) throw base::Error(std::string("dns: ") + ares_strerror(status));
  if (mark_ != 0) ares_set_socket_configure_callback(channel_, &DnsResolver::configureSocket, this);
}

int DnsResolver::configureSocket(ares_socket_t fd, int, void* self) {
  const uint32_t mark = static_cast<DnsResolver*>(self)->mark_;
  // A query that cannot be marked would come back into the capture: it fails instead.
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : -1;
}

DnsResolver::~DnsResolver() { shutdown(); }

void DnsResolver::shutdown() {
  if (channel_ == nullptr) return;
  *alive_ = false;
  for (auto& [fd, w] : watchers_) {
    w->gone = true;
    error_code ignored;
    w->descriptor.cancel(ignored);
    // The descriptor would close the socket when destroyed, but c-ares owns it and closes it in
    // ares_destroy below.
    w->descriptor.release();
  }
  watchers_.clear();
  error_code ignored;
  timer_.cancel(ignored);
  ares_channel channel = channel_;
  // Cleared before ares_destroy, which calls back into socketState and answered while it closes
  // sockets and ends queries; watch then returns at once.
  channel_ = nullptr;
  ares_destroy(channel);
}

void DnsResolver::lookup(const std::string& name, int family, Callback done) {
  if (channel_ == nullptr) return;
  // Names under "localhost" are the loopback addresses, answered here without asking anyone; c-ares
  // 1.18's own answer for them also leaks a copy of the name on every lookup.
  if (isLocalhostName(name)) {
    std::vector<base::IpAddress> loopback;
    loopback.push_back(family == AF_INET6 ? base::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                                          : base::IpAddress::v4(INADDR_LOOPBACK));
    asio::post(io_, [done = std::move(done), loopback = std::move(loopback)]() mutable {
      done(std::move(loopback), std::string());
    });
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // With CARES_HOSTS set, c-ares reads that file in place of /etc/hosts (the tests name their hosts so).
  hints.ai_flags = ARES_AI_NOSORT | ARES_AI_ENVHOSTS;
  // The raw Query belongs to c-ares until answered takes it back.
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &answered, new Query{std::move(done), &io_, alive_, family});
  resetTimer();
}

void DnsResolver::socketState(void* self, ares_socket_t fd, int readable, int writable) {
  static_cast<DnsResolver*>(self)->watch(fd, readable != 0, writable != 0);
}

void DnsResolver::watch(ares_socket_t fd, bool readable, bool writable) {
  if (channel_ == nullptr) return;
  auto it = watchers_.find(fd);
  if (!readable && !writable) {
    // c-ares closes the socket right after this call: stop watching without closing it.
    if (it == watchers_.end()) return;
    it->second->gone = true;
    error_code ignored;
    it->second->descriptor.cancel(ignored);
    it->second->descriptor.release();
    watchers_.erase(it);
    return;
  }
  if (it == watchers_.end()) it = watchers_.emplace(fd, std::make_shared<Watcher>(io_, fd)).first;
  it->second->wantRead = readable;
  it->second->wantWrite = writable;
  arm(it->second);
}

// Each wait fires once, so the handler arms the next. The waits only report readiness; c-ares does
// the reading and writing itself.
void DnsResolver::arm(const std::shared_ptr<Watcher>& w) {
  if (w->wantRead && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [this, w](const error_code& ec) {
      // Cleared before ares_process_fd, because c-ares may call watch, and through it arm, from
      // inside that call.
      w->reading = false;
      // Checked before any use of this: a cancelled wait can complete after the resolver is gone,
      // and only w is sure to exist then.
      if (ec || w->gone) return;
      ares_process_fd(channel_, w->fd, ARES_SOCKET_BAD);
      // c-ares may have closed this very socket during the call above.
      if (!w->gone) arm(w);
      resetTimer();
    });
  }
  if (w->wantWrite && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [this, w](const error_code& ec) {
      w->writing = false;
      if (ec || w->gone) return;
      ares_process_fd(channel_, ARES_SOCKET_BAD, w->fd);
      if (!w->gone) arm(w);
      resetTimer();
    });
  }
}

void DnsResolver::resetTimer() {
  if (channel_ == nullptr) return;
  timeval tv{};
  // Null means that no query is waiting, so there is nothing to time out.
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the previous wait, whose handler then returns on its error; 1 s
  // and 500000 us give 1.5 s.
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait([this, alive = alive_](const error_code& ec) {
    if (ec || !*alive) return;
    // With no socket given, c-ares handles only the timeouts: it retries or fails the queries that
    // are due.
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    resetTimer();
  });
}

}  // namespace proxy
