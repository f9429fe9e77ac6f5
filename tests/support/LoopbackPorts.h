#pragma once
// Loopback ports for tests that start a service of their own: one nobody
// listens on now (the system's pick), and whether one accepts connections.

namespace tarsel::test {

// A TCP port on 127.0.0.1 free at the moment of the call (0 when none could be had).
int freeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool isListeningOnLoopback(int port);

}  // namespace tarsel::test
