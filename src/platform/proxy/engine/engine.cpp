// The engine instance: build prepares the router and the outbounds, start binds the listeners and runs
// the loop on a thread of its own, close stops the loop, joins the thread and releases what is left.
#include "platform/proxy/engine/engine.hpp"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "platform/base/error.hpp"
#include "platform/proxy/dns/dns_service.hpp"
#include "platform/proxy/engine/dns_resolver.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/inbound_mixed.hpp"
#include "platform/proxy/engine/inbound_tun.hpp"
#include "platform/proxy/tun/capture_routes.hpp"
#include "platform/proxy/engine/outbound.hpp"
#include "platform/proxy/protocol/process_owner.hpp"
#include "platform/proxy/system/system_proxy.hpp"

namespace proxy {

namespace asio = boost::asio;

namespace {

class EngineInstance : public Engine {
 public:
  explicit EngineInstance(std::unique_ptr<EngineContext> context) : context_(std::move(context)) {}
  ~EngineInstance() override {
    try {
      close();
    } catch (const std::exception&) {
      // Nothing more can be released; close() already logged what it could not.
    }
  }

  void start() override {
    if (started_) throw base::Error("already started");
    started_ = true;
    for (const auto& in : context_->options->inbounds) {
      if (in.type == "tun") {
        inbounds_.push_back(std::make_unique<TunInbound>(*context_, in));
      } else {
        inbounds_.push_back(std::make_unique<MixedInbound>(*context_, in));
      }
    }
    for (auto& in : inbounds_) in->start();
    work_.emplace(asio::make_work_guard(*context_->io));
    thread_ = std::thread([this] { runLoop(); });
    for (const auto& in : context_->options->inbounds) {
      if (in.setSystemProxy) setSystemProxy(in.listenPort);
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The desktop stops pointing here before the listeners go.
    std::exception_ptr failure;
    for (auto& p : systemProxies_) {
      try {
        p->restore();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    systemProxies_.clear();
    if (thread_.joinable()) {
      asio::post(*context_->io, [this] {
        for (auto& in : inbounds_) in->stop();
        context_->io->stop();
      });
      thread_.join();
    }
    work_.reset();
    // Order matters: the DNS service (its connections and its timer; going, it writes the fake-IP pool),
    // the resolver (its watchers and its timer) and the listeners belong to the loop and go first; then
    // the loop, whose destruction ends the coroutines of connections still open and closes their sockets.
    context_->dns.reset();
    context_->resolver.reset();
    inbounds_.clear();
    context_->io.reset();
    if (failure) throw base::wrapError("system proxy", failure);
  }

 private:
  // Points the invoking user's desktop at the listener; without a desktop session there is nothing to
  // set, which the log says once.
  void setSystemProxy(uint16_t port) {
    const auto user = invokingUser();
    if (!user) {
      context_->log.warn("system proxy: no invoking user; nothing to set");
      return;
    }
    auto proxy = std::make_unique<SystemProxy>(*user);
    try {
      context_->log.warn("system proxy: " + proxy->set(port));
    } catch (...) {
      throw base::wrapError("system proxy", std::current_exception());
    }
    systemProxies_.push_back(std::move(proxy));
  }

  void runLoop() {
    for (;;) {
      try {
        context_->io->run();
        return;
      } catch (const std::exception& e) {
        context_->log.warn(std::string("engine: ") + e.what());
      }
    }
  }

  std::unique_ptr<EngineContext> context_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  std::vector<std::unique_ptr<SystemProxy>> systemProxies_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Engine> Engine::build(std::shared_ptr<const EngineOptions> options, EngineSettings settings) {
  if (!options) throw base::Error("no options");
  auto context = std::make_unique<EngineContext>(options, std::move(settings));
  for (const auto& in : options->inbounds) {
    if (in.type == "tun" && in.autoRoute) context->socketMark = CaptureMark;
  }
  context->router = Router::build(*options);
  if (context->router.needsProcessName()) {
    auto owners = std::make_shared<ProcessOwners>();
    context->processName = [owners](const Destination& client, const Destination& listener) {
      return owners->processNameOf(Network::Tcp, {client.ip, client.port}, {listener.ip, listener.port});
    };
  }
  context->resolver = std::make_unique<DnsResolver>(*context->io, context->socketMark);
  if (options->hasDns) {
    const EngineLog& log = context->log;
    context->dns = std::make_unique<DnsService>(
        *context->io, *options, context->router,
        DnsServiceSettings{.poolFile = context->settings.fakeIpPoolFile,
                           .mark = context->socketMark,
                           .warn = [&log](std::string_view line) { log.warn(line); }});
  }
  for (const auto& out : options->outbounds) {
    context->outbounds.push_back(out.type == "socks" ? makeSocksOutbound(out, context->socketMark) : makeDirectOutbound(*context));
  }
  return std::make_unique<EngineInstance>(std::move(context));
}

}  // namespace proxy
