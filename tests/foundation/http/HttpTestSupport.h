#pragma once
// Shared set-up of the HTTP tests: a temporary root, fresh certificates, and
// helpers that start the stub server and aim the web-service configuration at
// it. Header-only: every test file of this folder includes it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/http/WebServiceConfig.h"
#include "foundation/values/Value.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestPki.h"

namespace tarsel::test {

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : pki_(root_.at("/tmp/pki")) { root_.writeFile("/var/lib/tarsel/logs/.keep", ""); }
  ~HttpTest() override { WebServiceConfig::setCurrent(std::nullopt); }

  // Starts a stub server with `pair` as its certificate and makes every request
  // trust `caFile` (the service's root unless told otherwise).
  StubServer& startStub(const TestPki::Pair& pair, std::string caFile = "", StubServer::Options extra = {}) {
    extra.chainFile = pair.chainFile;
    extra.keyFile = pair.keyFile;
    stub_ = std::make_unique<StubServer>(root_.at("/tmp/stub"), extra);
    WebServiceConfig::setCurrent(
        stub_->config(caFile.empty() ? pki_.rootFile : caFile, pki_.rootFile, root_.at("/var/lib/tarsel/whitelist.plist")));
    return *stub_;
  }
  StubServer& startStub() { return startStub(pki_.server); }

  // Replies as the stub's script wants them: {"status": s, "body": b} or {"action": "drop"}.
  static Value reply(int status, const std::string& body = "") {
    return Value::makeDictionary({{"status", status}, {"body", body}});
  }
  static Value drop() { return Value::makeDictionary({{"action", "drop"}}); }

  // The first header of that name in a recorded request ("" when missing).
  static std::string headerOf(const Value& record, const std::string& name) {
    const Value* headers = record.get("headers");
    if (!headers) return "";
    for (const Value& h : headers->array()) {
      if (h.size() == 2 && equalsIgnoringCaseAscii(h.at(0).asString(), name)) return h.at(1).asString();
    }
    return "";
  }
  static bool hasHeader(const Value& record, const std::string& name) {
    const Value* headers = record.get("headers");
    if (!headers) return false;
    for (const Value& h : headers->array()) {
      if (h.size() == 2 && equalsIgnoringCaseAscii(h.at(0).asString(), name)) return true;
    }
    return false;
  }
  static std::vector<std::string> pathsOf(const Value& records) {
    std::vector<std::string> paths;
    for (const Value& r : records.array()) paths.push_back(r.stringFor("path"));
    return paths;
  }

  // What the application-interface trace holds so far.
  std::string appInterfaceTrace() const { return root_.readFile("/var/lib/tarsel/logs/AppInterfaceTrace.log"); }
  static size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  TempRoot root_;
  TestPki pki_;
  std::unique_ptr<StubServer> stub_;

 private:
  static bool equalsIgnoringCaseAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
};

}  // namespace tarsel::test
