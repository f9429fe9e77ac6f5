#pragma once
// A stub server over the test PKI and a copy of the daemon's key table with
// the maker's services (and any further port keys) aimed at it: what a
// program test hands the daemon as TARSEL_KEY_TABLE.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "foundation/values/Plist.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestPki.h"

namespace tarsel::test {

struct StubKeyTable {
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<StubServer> stub;
  std::string keyTable;  // the key-table copy, inside the root
  // Set before start: the stub also plays the maker's Wi-Fi storage device,
  // storing what is PUT under this folder, and the table's upload address
  // names it.
  std::string webdavRoot;

  // Starts the stub and writes the key table; a failure is a test failure.
  void start(TempRoot& root, std::initializer_list<const char*> morePortKeys = {}) {
    pki = std::make_unique<TestPki>(root.at("etc/tarsel-test-pki"));
    StubServer::Options options;
    options.chainFile = pki->server.chainFile;
    options.keyFile = pki->server.keyFile;
    options.webdavRoot = webdavRoot;
    stub = std::make_unique<StubServer>(root.at("tmp/stub"), options);
    auto table = readPlistFile(sourceDir() + "/resources/Localizable.plist");
    ASSERT_TRUE(table.isOk());
    Value keys = *table;
    for (const char* host : {"WebServiceHost", "WebPingHost", "WebSiteHost"}) keys.set(host, Value("127.0.0.1"));
    for (const char* port : {"WebServicePort", "WebPingPort", "WebSitePort"})
      keys.set(port, Value(std::to_string(stub->port())));
    for (const char* port : morePortKeys) keys.set(port, Value(std::to_string(stub->port())));
    keys.set("WebServiceCAFile", Value(pki->rootFile.substr(root.path().size())));
    keys.set("WebPinnedRootCertificate", Value(pki->rootFile.substr(root.path().size())));
    if (!webdavRoot.empty()) keys.set("TarselWifiWebdavURL", Value(stub->url("/webdav/%@/%@/%@/%@")));
    keyTable = root.at("etc/tarsel-test/Localizable.plist");
    std::filesystem::create_directories(std::filesystem::path(keyTable).parent_path());
    ASSERT_TRUE(writePlistFile(keyTable, keys).isOk());
  }
};

}  // namespace tarsel::test
