#pragma once
// Fakes of the services the cleanups are handed: tables a test fills, and
// records of what was sent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/cleanup/ArchiveCleanupController.h"
#include "daemon/cleanup/CleanupServices.h"
#include "daemon/cleanup/ListingRebuild.h"
#include "daemon/core/services/MonitorMessageService.h"

namespace tarsel::test {

// The account's key: the default key (no private key file) unless set otherwise.
class FakeEngineKeys final : public EngineKeyService {
 public:
  std::string pvtKeySessionFileForUser(const std::string&) override { return keyFile; }
  void removePvtKeySessionFile(const std::string& path) override { removed.push_back(path); }
  bool isDefaultKeySetForUser(const std::string&) const override { return defaultKey; }

  bool defaultKey = true;
  std::string keyFile;
  std::vector<std::string> removed;
};

class FakeCleanupAccounts final : public CleanupAccountService {
 public:
  std::vector<std::string> profiles() const override { return profileNames; }
  std::string vexloServerPort(const std::string&) const override { return port; }

  std::vector<std::string> profileNames;
  std::string port = "443";
};

class FakeDeviceIds final : public DeviceIdService {
 public:
  std::string deviceIdForUser(const std::string& user) const override {
    fetched.push_back(user);
    return deviceId;
  }

  std::string deviceId;
  mutable std::vector<std::string> fetched;
};

class FakeComputerNames final : public ComputerNameService {
 public:
  std::string currentMPCName(const std::string&) const override { return name; }
  std::string name;
};

// The sync-search text a test sets, handed over in pieces of `pieceSize`
// bytes; nullopt: no search. `failsAtEnd`: the search fails after handing
// the whole text (an engine that writes its error at the end). The accounts
// and roots asked are kept.
class FakeSyncSearch final : public SyncSearchService {
 public:
  bool syncSearchLines(const std::string& user, const std::string& root, Lines& into) override {
    asked.emplace_back(user, root);
    if (!text) return false;
    SyncSearchPieces pieces(into);
    for (std::size_t at = 0; at < text->size(); at += pieceSize)
      pieces.piece(std::string_view(*text).substr(at, pieceSize));
    pieces.end();
    return !failsAtEnd;
  }

  std::optional<std::string> text;
  std::size_t pieceSize = 7;
  bool failsAtEnd = false;
  std::vector<std::pair<std::string, std::string>> asked;
};

// A web that answers no request (every request failed).
class SilentWeb final : public CleanupWebService {
 public:
  std::optional<std::string> fetchScript(const std::string&) override { return std::nullopt; }
  std::optional<std::string> send(const HttpRequest&) override { return std::nullopt; }
};

// Every message to a client of a profile, kept.
class RecordingClientMessages final : public MonitorMessageService {
 public:
  struct Sent {
    Value message;
    long tag;
    std::string profile, user;
  };
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value& message, long tag, const std::string& profile,
                         const std::string& account) override {
    sent.push_back({message, tag, profile, account});
  }

  std::vector<Sent> sent;
};

}  // namespace tarsel::test
