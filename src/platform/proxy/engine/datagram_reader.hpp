// Receives datagrams into a buffer that exists only while datagrams are waiting: a quiet socket waits
// for the next one without it, so idle UDP associations do not each hold the largest datagram's size.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>

namespace proxy {

class DatagramReader {
 public:
  // The next datagram on `socket`, valid until the next call; its sender goes to `from`. On an error `ec`
  // is set and the datagram is empty.
  boost::asio::awaitable<std::span<const uint8_t>> receive(boost::asio::ip::udp::socket& socket,
                                                           boost::asio::ip::udp::endpoint& from,
                                                           boost::system::error_code& ec);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace proxy
