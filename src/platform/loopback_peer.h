#pragma once

// Who is at the other end of a loopback connection. Every account of the machine can reach a
// loopback port, so a listener that serves only its own user asks this before it reads a byte.
namespace nuvari {

// Whether the client end of the accepted loopback TCP connection `connection` (a socket) is a
// socket of this process's own account. False when that cannot be told: the connection's ends
// cannot be read, or the client's socket is gone or has been let go by its owner.
bool loopback_peer_is_own_account(int connection);

}  // namespace nuvari
