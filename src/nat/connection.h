// Bringing host and joiner to a UDP path through the signaling server: direct
// when hole punching works, otherwise through the server's relay.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/channel.h"
#include "common/result.h"
#include "common/shared.h"
#include "common/socket.h"
#include "nat/timings.h"
#include "quorbel_protocol.h"

namespace quorbel {

namespace nat {
struct ConnectingToServer {
  bool operator==(const ConnectingToServer&) const = default;
};
// Host only: the room exists; its code is to be passed on to the joiner.
struct WaitingForPeer {
  std::string room_code;
  bool operator==(const WaitingForPeer&) const = default;
};
struct EstablishingDirect {
  bool operator==(const EstablishingDirect&) const = default;
};
struct Connected {
  bool direct = false;
  bool operator==(const Connected&) const = default;
};
}  // namespace nat

// Progress of establish_connection, in the order it happens.
using NatStatus =
    std::variant<nat::ConnectingToServer, nat::WaitingForPeer, nat::EstablishingDirect, nat::Connected>;

struct ConnectionResult {
  std::string room_code;
  // Connected to the peer (direct) or to the relay; read timeout 100 ms.
  UdpSocket socket;
  // Relay only: the signaling connection, to be closed once the session has started.
  std::optional<TcpStream> signaling;
  bool direct = false;
};

// One message from the signaling connection. Gives up with "Cancelled" or
// "Timed out waiting for server response" (kind TimedOut); both are checked
// between reads, so each may come up to one read timeout of the stream late.
// Other failures read "TCP read error: " and the reader's text.
Result<ServerMsg> read_msg_with_cancel(ByteStream& signaling, const AtomicCell<bool>& keep_going,
                                       std::chrono::milliseconds timeout);

// Runs a whole attempt on the calling thread. `room_code` is the joiner's code
// as typed (absent for the host); storing false in `keep_going` cancels.
// Progress goes to `status`; a vanished receiver is not an error.
Result<ConnectionResult> establish_connection(std::string server_addr, bool is_host,
                                              std::optional<std::string> room_code,
                                              Cell<bool> keep_going, Sender<NatStatus> status,
                                              const SignalingTimings& timings = {});

}  // namespace quorbel
