// Copies bytes both ways between a client and its destination until both directions have ended. An end
// of stream in one direction is passed on as a half close; when neither direction moves for the idle
// time, both are closed, which also ends connections left half open.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace proxy {

// Bytes in one direction's buffer.
inline constexpr std::size_t RelayBuffer = 128 * 1024;

boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& remote,
                                   std::chrono::milliseconds idle);

}  // namespace proxy
