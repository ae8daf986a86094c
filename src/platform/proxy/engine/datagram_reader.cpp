// Waiting without a buffer, then reading with one.
#include "platform/proxy/engine/datagram_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/proxy/engine/endpoints.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

asio::awaitable<std::span<const uint8_t>> DatagramReader::receive(udp::socket& socket, udp::endpoint& from, error_code& ec) {
  // The buffer stays while datagrams follow one another and goes when none is waiting.
  if (buffer_ && socket.available(ec) == 0) buffer_.reset();
  if (!buffer_) {
    co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::span<const uint8_t>();
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(MaxDatagram);
  }
  const size_t n = co_await socket.async_receive_from(asio::buffer(buffer_.get(), MaxDatagram), from,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::span<const uint8_t>();
  co_return std::span<const uint8_t>(buffer_.get(), n);
}

}  // namespace proxy
