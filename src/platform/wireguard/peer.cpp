// Peer construction: the handshake's index entry points back at its peer.
#include "platform/wireguard/peer.hpp"

namespace wireguard {

Peer::Peer(const PublicKey& key) : publicKey(key) {
  handshakeEntry.peer = this;
  cookies.setPeerKey(key);
}

}  // namespace wireguard
