// tarsel-socket-client: connects to the daemon's local socket as a monitor
// would, sends messages and prints the messages the daemon sends back.
//
//   tarsel-socket-client (--port-file PATH | --port N) [--send JSON]...
//                        [--wait-for TYPE] [--wait-for-state STATE] [--timeout SECONDS]
//
// Each --send is one message object, e.g.
//   '{"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"a@example.com"}}'
// Every frame received is printed as one line of JSON. With --wait-for the
// client ends as soon as a message of that type has arrived (status 0), or
// after the time-out (status 1); without it, it reads until the time-out and
// ends with status 0. With --wait-for-state it waits for a message of that
// type ("Progress" unless --wait-for names another) whose "State" is STATE:
// the end of an interactive backup is "Progress" with State "Success".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/users/MessageFrame.h"
#include "foundation/values/Plist.h"
#include "foundation/values/Value.h"

namespace {

int usage() {
  std::cerr << "usage: tarsel-socket-client (--port-file PATH | --port N) [--send JSON]... "
               "[--wait-for TYPE] [--wait-for-state STATE] [--timeout SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile, waitFor, waitState;
  int port = 0;
  double timeout = 5;
  std::vector<std::string> messages;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port-file") portFile = value;
    else if (arg == "--port") port = std::atoi(value.c_str());
    else if (arg == "--send") messages.push_back(value);
    else if (arg == "--wait-for") waitFor = value;
    else if (arg == "--wait-for-state") waitState = value;
    else if (arg == "--timeout") timeout = std::atof(value.c_str());
    else return usage();
  }
  if (!portFile.empty()) {
    auto plist = tarsel::readPlistFile(portFile);
    if (!plist || !plist->get("port")) {
      std::cerr << "no port in " << portFile << "\n";
      return 1;
    }
    port = static_cast<int>(plist->get("port")->asInteger());
  }
  if (port <= 0 || port > 65535) return usage();
  if (!waitState.empty() && waitFor.empty()) waitFor = "Progress";

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect 127.0.0.1");
    return 1;
  }
  for (const auto& text : messages) {
    auto message = tarsel::Value::fromJson(text);
    if (!message || !message->isDictionary()) {
      std::cerr << "not a JSON object: " << text << "\n";
      return 2;
    }
    const std::string frame = tarsel::encodeMessageFrame(*message);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      std::perror("send");
      return 1;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  std::string pending;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    while (pending.size() >= 8) {
      std::uint64_t length = 0;
      for (int b = 7; b >= 0; --b) length = (length << 8) | static_cast<unsigned char>(pending[static_cast<std::size_t>(b)]);
      if (pending.size() - 8 < length) break;
      const std::string body = pending.substr(8, static_cast<std::size_t>(length));
      pending.erase(0, 8 + static_cast<std::size_t>(length));
      std::cout << body << std::endl;
      auto message = tarsel::Value::fromJson(body);
      if (!waitFor.empty() && message && message->stringFor("type") == waitFor &&
          (waitState.empty() || message->stringFor("State") == waitState)) {
        ::close(fd);
        return 0;
      }
    }
  }
  ::close(fd);
  return waitFor.empty() ? 0 : 1;
}
