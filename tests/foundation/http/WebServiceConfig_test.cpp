/*
 * Checks where the service addresses come from and how they become URLs. With no override set, the
 * configuration comes from the key table; a value given to setCurrent replaces it until
 * std::nullopt brings the table back. The override is shared by the whole process, so each test
 * that depends on it clears it.
 */
#include "foundation/http/WebServiceConfig.h"

#include <gtest/gtest.h>

#include "foundation/keys/MVLocalizedString.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// The shipped key table names the services; its paths resolve under the root.
TEST(WebServiceConfigTest, ComesFromTheKeyTable) {
  test::TempRoot root;
  WebServiceConfig::setCurrent(std::nullopt);
  const WebServiceConfig c = WebServiceConfig::current();
  EXPECT_EQ(c.pingHost, "ping.tarsel.example");
  EXPECT_EQ(c.pingPort, 443);
  EXPECT_EQ(c.webSiteHost, "www.tarsel.example");
  EXPECT_EQ(c.webServiceHost, "services.tarsel.example");
  EXPECT_EQ(c.caFile, root.at("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_EQ(c.pinnedRootFile, root.at("/opt/tarsel/resources/WebServiceRoot.pem"));
  EXPECT_EQ(c.whitelistedProxyFile, root.at("/var/lib/tarsel/WhitelistedProxySettings.plist"));
  // Port 443 is the https default and is left out of the URL, while 40123 in the next test is
  // written out.
  EXPECT_EQ(c.pingURL(), "https://ping.tarsel.example/");
  EXPECT_EQ(c.webServiceURL("/cgi-bin/x.cgi"), "https://services.tarsel.example/cgi-bin/x.cgi");
}

TEST(WebServiceConfigTest, TestsCanAimEverythingElsewhere) {
  WebServiceConfig stub;
  stub.webServiceHost = stub.pingHost = stub.webSiteHost = "127.0.0.1";
  stub.webServicePort = stub.pingPort = stub.webSitePort = 40123;
  WebServiceConfig::setCurrent(stub);
  EXPECT_EQ(WebServiceConfig::current().pingURL(), "https://127.0.0.1:40123/");
  // The path "a" has no leading slash, so one is put in after the port.
  EXPECT_EQ(WebServiceConfig::current().webServiceURL("a"), "https://127.0.0.1:40123/a");
  WebServiceConfig::setCurrent(std::nullopt);
  EXPECT_EQ(WebServiceConfig::current().pingPort, 443);
}

TEST(WebServiceConfigTest, Ipv6HostsAreBracketed) {
  EXPECT_EQ(httpsURL("::1", 8443, "/p"), "https://[::1]:8443/p");
  // A host already in brackets is not bracketed again.
  EXPECT_EQ(httpsURL("[::1]", 443, "/"), "https://[::1]/");
}

}  // namespace
}  // namespace tarsel
