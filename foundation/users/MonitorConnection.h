#pragma once
// MonitorConnection: one accepted connection of the daemon's local socket, as
// the user registry sees it. The socket server of the daemon implements it; the
// registry stores connections per profile and writes framed messages to them.
//
// Thread safety: writeData may be called from any thread; an implementation
// queues the bytes and writes them whole and in call order, so that two frames
// written by two threads never interleave.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarsel {

class MonitorConnection {
 public:
  virtual ~MonitorConnection() = default;
  // Queues bytes for writing, with no time-out. `tag` is the socket's own
  // bookkeeping of the write and never reaches the wire. A connection that has
  // closed drops the bytes.
  virtual void writeData(std::string bytes, long tag) = 0;
  // The local port of the connection (the server's listening port).
  virtual std::uint16_t localPort() const = 0;
  // The user id of the process at the other end, when it could be found.
  virtual std::optional<uid_t> peerUid() const = 0;
};

}  // namespace tarsel
