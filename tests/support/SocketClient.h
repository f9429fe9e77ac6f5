#pragma once
// The socket client tool (tools/socket-client) run as another user: a peer of
// the daemon's local socket whose process belongs to that user.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::test {

// Runs `tarsel-socket-client --port PORT --send MESSAGE --wait-for ANSWER
// --timeout SECONDS` as `uid` (needs root). True when the answer came; a
// client that could not be started fails the calling test.
bool socketClientGetsAnswer(uid_t uid, std::uint16_t port, const std::string& message, const std::string& answer,
                            const std::string& timeoutSeconds = "1");
// The same, giving every frame received up to and including the answer, one
// JSON text a line (nullopt when the answer did not come).
std::optional<std::string> socketClientFrames(uid_t uid, std::uint16_t port, const std::string& message,
                                              const std::string& answer, const std::string& timeoutSeconds = "1");
// The same with several messages sent in order on one connection; with a
// `state`, the answer is the first message of type `answer` whose "State" is it.
std::optional<std::string> socketClientFrames(uid_t uid, std::uint16_t port, const std::vector<std::string>& messages,
                                              const std::string& answer, const std::optional<std::string>& state,
                                              const std::string& timeoutSeconds);

}  // namespace tarsel::test
