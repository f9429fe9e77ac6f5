// The tunnel's configuration text: the server is verified, the tunnel
// listens on the loopback address only, the proxy lines, and values that
// would add lines are refused.

#include <gtest/gtest.h>

#include "daemon/managers/SecureTunnel.h"

namespace tarsel {
namespace {

// Runs each row through SecureTunnel::configurationText and compares the whole returned text, so
// the order and spacing of the options count as well as their values. Only the server and the
// proxy vary between rows. A row whose text is null expects a failed result instead of a text.
TEST(SecureTunnelConfiguration, TextForServerAndProxyAndRefusalOfLineBreaks) {
  using Proxy = SecureTunnel::Proxy;
  struct Case {
    const char* name;
    std::string server;
    std::optional<Proxy> proxy;
    const char* text;  // nullptr: refused
  };
  // These lines lead every accepted text. They repeat the pid and CA paths that the loop puts into
  // the configuration, so a change to one place needs the same change in the other.
  const std::string head =
      "pid=/run/t.pid\nforeground=yes\nclient=yes\nsocket = r:TCP_NODELAY=1\nverifyChain = yes\nCAfile = /ca.pem\n";
  const Case cases[] = {
      {"direct, host name", "backup.example", std::nullopt,
       "checkHost = backup.example\n[Tarsel]\naccept  = 127.0.0.1:43721\nconnect = backup.example:10900\n"},
      {"direct, address", "10.0.0.5", std::nullopt,
       "checkIP = 10.0.0.5\n[Tarsel]\naccept  = 127.0.0.1:43721\nconnect = 10.0.0.5:10900\n"},
      {"proxy without credentials", "backup.example", Proxy{"proxy.lan", "3128", std::nullopt, std::nullopt},
       "checkHost = backup.example\n[Tarsel]\naccept  = 127.0.0.1:43721\nconnect = proxy.lan:3128\n"
       "protocol=connect\nprotocolHost = backup.example:10900\n"},
      {"proxy with credentials", "backup.example", Proxy{"proxy.lan", "3128", "bob", "s3cret"},
       "checkHost = backup.example\n[Tarsel]\naccept  = 127.0.0.1:43721\nconnect = proxy.lan:3128\n"
       "protocol=connect\nprotocolPassword = s3cret\nprotocolUsername = bob\nprotocolHost = backup.example:10900\n"},
      {"server with a line break", "evil\nexec = /bin/sh", std::nullopt, nullptr},
      {"proxy password with a line break", "backup.example", Proxy{"p", "1", "bob", "x\r\nexec=/bin/sh"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureTunnel::Configuration conf;
    conf.pidFile = "/run/t.pid";
    conf.caFile = "/ca.pem";
    conf.serverAddress = c.server;
    conf.proxy = c.proxy;
    auto text = SecureTunnel::configurationText(conf);
    // A refused row ends here: its result holds no text to read, and its null c.text must not
    // reach the string addition below.
    if (!c.text) {
      EXPECT_FALSE(text.isOk());
      continue;
    }
    ASSERT_TRUE(text.isOk());
    EXPECT_EQ(text.value(), head + c.text);
  }
}

}  // namespace
}  // namespace tarsel
