/*
 * Opens PKCS#12 archives and checks that the certificate, key and chain that come out are the ones
 * that went in. TestIdentity makes a fresh key and certificate, its archive goes to fromPkcs12
 * with a passphrase, and the result is compared through OpenSSL or set on an SSL_CTX. Damaged or
 * incomplete archives have to come back as a failed status. One test has the openssl command make
 * the archive, so that program must be on the PATH.
 */
#include "foundation/users/ClientIdentity.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/foundation/users/TestIdentity.h"
#include "tests/support/TempRoot.h"

// Declared by hand, as POSIX leaves it to the program, and outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace tarsel {
namespace {

constexpr const char* kPassphrase = "silver-fox-runs-at-dawn-x";

TEST(ClientIdentityTest, OpensArchiveWithItsPassphrase) {
  auto id = test::TestIdentity::make("tarsel-client");
  auto identity = ClientIdentity::fromPkcs12(id.pkcs12(kPassphrase), kPassphrase);
  ASSERT_TRUE(identity.isOk()) << identity.status().message();
  // The two calls report equality differently: X509_cmp gives 0, EVP_PKEY_eq gives 1. Both compare
  // contents, as the opened archive holds objects of its own.
  EXPECT_EQ(X509_cmp(identity->certificate(), id.cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(identity->privateKey(), id.key.get()), 1);
  EXPECT_TRUE(identity->chain().empty());

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(identity->applyTo(ctx).isOk());
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), id.cert.get()), 0);
  SSL_CTX_free(ctx);
}

TEST(ClientIdentityTest, KeepsChainCertificates) {
  auto ca = test::TestIdentity::make("tarsel-test-ca");
  auto leaf = test::TestIdentity::make("tarsel-client", ca.key.get(), ca.cert.get());
  // The leaf is signed by the CA, whose certificate travels along as the extra one. The chain must
  // hold that one alone; the leaf is returned separately.
  auto identity = ClientIdentity::fromPkcs12(leaf.pkcs12(kPassphrase, true, ca.cert.get()), kPassphrase);
  ASSERT_TRUE(identity.isOk()) << identity.status().message();
  ASSERT_EQ(identity->chain().size(), 1u);
  EXPECT_EQ(X509_cmp(identity->chain()[0], ca.cert.get()), 0);
  EXPECT_EQ(X509_cmp(identity->certificate(), leaf.cert.get()), 0);
}

TEST(ClientIdentityTest, FailsCleanlyOnBadInput) {
  auto id = test::TestIdentity::make("tarsel-client");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> archive;
    std::string passphrase;
  };
  std::vector<std::uint8_t> truncated = id.pkcs12(kPassphrase);
  // Half an archive still starts like a real one, but its outer length promises more bytes than
  // follow.
  truncated.resize(truncated.size() / 2);
  // The last case is a well-formed archive with the right passphrase; it fails because an identity
  // is of no use without its private key.
  const std::vector<Case> cases = {
      {"wrong passphrase", id.pkcs12(kPassphrase), "not-the-passphrase"},
      {"empty", {}, kPassphrase},
      {"not an archive", {'h', 'e', 'l', 'l', 'o'}, kPassphrase},
      {"truncated", truncated, kPassphrase},
      {"certificate without key", id.pkcs12(kPassphrase, false), kPassphrase},
  };
  for (const auto& c : cases) EXPECT_FALSE(ClientIdentity::fromPkcs12(c.archive, c.passphrase).isOk()) << c.what;
}

// Archives exported by older tools use RC2 and 3DES.
TEST(ClientIdentityTest, OpensArchiveWithOlderCiphers) {
  test::TempRoot root;
  auto id = test::TestIdentity::make("tarsel-client");
  root.writeFile("cert.pem", id.certPem());
  root.writeFile("key.pem", id.keyPem());
  const std::string out = root.at("legacy.p12");
  std::vector<std::string> args = {"openssl", "pkcs12", "-export", "-legacy", "-in", root.at("cert.pem"),
                                   "-inkey", root.at("key.pem"), "-passout", std::string("pass:") + kPassphrase,
                                   "-out", out};
  // The pointers lead into the strings of `args`, so `args` must stay unchanged until the program
  // has been started. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, with 0 for success, and does not report through
  // errno.
  ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, hence the order. An openssl that
  // cannot do -legacy stops the test here, before fromPkcs12 is judged.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string bytes = root.readFile("legacy.p12");
  auto identity = ClientIdentity::fromPkcs12(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kPassphrase);
  ASSERT_TRUE(identity.isOk()) << identity.status().message();
  EXPECT_EQ(X509_cmp(identity->certificate(), id.cert.get()), 0);
}

}  // namespace
}  // namespace tarsel
