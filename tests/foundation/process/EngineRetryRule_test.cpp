/*
 * Exercises the rule that reads an engine's failure text and decides whether, and with which
 * options, the engine is launched again. classify turns the text into two flags; plan takes such
 * flags with the old options, the server's name and address and the account's port, and returns
 * the new options. networkFailureReason works apart from them and maps a text to a line for
 * reporting. The tests are mostly tables of plain values, so they need neither a process nor a
 * network.
 */
#include "foundation/process/EngineRetryRule.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

using Args = std::vector<std::string>;

TEST(EngineRetryRule, ClassifiesFailureTextsIgnoringCase) {
  struct Case {
    const char* text;
    bool name, network;
  } cases[] = {
      {"kovra: getaddrinfo: backup.example 873: Name or service not known", true, false},
      {"KOVRA: GETADDRINFO failed", true, false},
      {"kovra: connect: Network is unreachable (101)", false, true},
      {"[sender] io timeout after 900 seconds -- exiting", false, true},
      {"Operation timed out", false, true},
      {"network is down", false, true},
      {"kovra: getaddrinfo and Network is down", true, false},  // the name failure wins
      {"IOERROR [/a], : Permission denied", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EngineFailure f = EngineRetryRule::classify(c.text);
    EXPECT_EQ(f.nameResolution, c.name) << c.text;
    EXPECT_EQ(f.network, c.network) << c.text;
  }
}

TEST(EngineRetryRule, NameFailureGetsServerAddressAndPlainPort) {
  Args options{"--files-from=/l", "--relative", "--port=443", "alice@backup.example::home/"};
  // The port is passed here as the whole option "--port=443", and the option equal to it becomes
  // "--port=4437". In the destination just the host between "@" and "::" is exchanged, so the
  // account "alice" and the path "home/" survive.
  auto plan = EngineRetryRule::plan(options, {true, false}, "backup.example", "10.0.0.7", "--port=443");
  EXPECT_TRUE(plan.relaunch);
  EXPECT_EQ(plan.options, (Args{"--files-from=/l", "--relative", "--port=4437", "alice@10.0.0.7::home/"}));
}

TEST(EngineRetryRule, DestinationFoundElsewhereWhenNotLastAndPortFoundByAccountPort) {
  // A restore: port, source, location; the source is not the last option.
  Args options{"--port=8443", "--relative", "alice@backup.example::home/Docs/", "/restore/here"};
  // The port is passed as the bare number this time and still finds "--port=8443", so both
  // spellings have to keep working.
  auto plan = EngineRetryRule::plan(options, {true, false}, "backup.example", "10.0.0.7", "8443");
  EXPECT_TRUE(plan.relaunch);
  EXPECT_EQ(plan.options, (Args{"--port=4437", "--relative", "alice@10.0.0.7::home/Docs/", "/restore/here"}));
}

// A network failure needs a port option to change. A name failure needs a server name, an address
// and an option that holds the name. With both flags set and no such option, the network rule
// still applies and the port option is enough.
TEST(EngineRetryRule, WhenToRelaunch) {
  const Args withPort{"--port=443", "alice@backup.example::home/"};
  const Args withoutPort{"--relative", "alice@backup.example::home/"};
  struct Case {
    const char* what;
    Args options;
    EngineFailure failure;
    const char* name;
    const char* ip;
    bool relaunch;
  } cases[] = {
      {"network failure with a port option", withPort, {false, true}, "backup.example", "10.0.0.7", true},
      {"network failure without a port option", withoutPort, {false, true}, "backup.example", "10.0.0.7", false},
      {"name failure, no option holds the name", withPort, {true, false}, "other.example", "10.0.0.7", false},
      {"name failure without a server name", withPort, {true, false}, "", "10.0.0.7", false},
      {"name failure without an address", withPort, {true, false}, "backup.example", "", false},
      {"name failure without destination but a network text too", withPort, {true, true}, "other.example", "1.2.3.4",
       true},
      {"no failure", withPort, {false, false}, "backup.example", "10.0.0.7", false},
  };
  // No layout is passed, so the default one applies.
  for (const auto& c : cases)
    EXPECT_EQ(EngineRetryRule::plan(c.options, c.failure, c.name, c.ip, "--port=443").relaunch, c.relaunch) << c.what;
}

// The runners and the core engine operation share the rule; only the layout
// differs. The same options under both layouts show each difference.
TEST(EngineRetryRule, LayoutDecidesWhereThePortAndDestinationAreLookedFor) {
  EngineRetryLayout core;  // the core pipeline's whole command line
  // A list with fewer entries comes back unchanged, as the two options of the last row do.
  core.minimumSize = 3;
  // Without this check the entry before the last one is replaced unseen: "--relative" gives way to
  // "--port=4437", while "--port=443" further ahead stays.
  core.checkPortPlace = false;
  // Without the search the last entry counts as the destination. "/restore" does not hold the
  // server name and stays, and the entry before it, here the one with the server, is replaced by
  // the port option.
  core.searchDestination = false;
  const EngineRetryLayout runner;  // the default
  struct Case {
    const char* what;
    Args options;
    // A reference, so the layouts must outlive the table; both are locals of this test.
    const EngineRetryLayout& layout;
    Args expected;
  } cases[] = {
      {"runner: no port option before the destination, the account's port found elsewhere",
       {"/engine", "--port=443", "--relative", "alice@backup.example::home/"}, runner,
       {"/engine", "--port=4437", "--relative", "alice@10.0.0.7::home/"}},
      {"core: the place before the destination is rewritten whatever it holds",
       {"/engine", "--port=443", "--relative", "alice@backup.example::home/"}, core,
       {"/engine", "--port=443", "--port=4437", "alice@10.0.0.7::home/"}},
      {"runner: the destination is looked for when the last option does not name the server",
       {"--port=443", "alice@backup.example::home/", "/restore"}, runner,
       {"--port=4437", "alice@10.0.0.7::home/", "/restore"}},
      {"core: only the last option is the destination",
       {"--port=443", "alice@backup.example::home/", "/restore"}, core,
       {"--port=443", "--port=4437", "/restore"}},
      {"core: too short to hold executable, port and destination",
       {"--port=443", "alice@backup.example::home/"}, core, {"--port=443", "alice@backup.example::home/"}},
  };
  for (const auto& c : cases) {
    // The port "443" is what lets the runner layout find "--port=443" at a distance, when
    // "--relative" stands right before the destination.
    auto plan = EngineRetryRule::plan(c.options, {true, false}, "backup.example", "10.0.0.7", "443", c.layout);
    EXPECT_EQ(plan.options, c.expected) << c.what;
  }
}

// The reason is the list's own wording, not a quote from the engine: "Name or service not known"
// comes back as "nodename nor servname provided, or not known".
TEST(EngineRetryRule, NetworkFailureReasonsComeFromTheOneList) {
  struct Case {
    const char* text;
    const char* reason;  // nullptr: none
  } cases[] = {
      {"kovra: getaddrinfo: backup.example 873: Name or service not known",
       "Reason: nodename nor servname provided, or not known"},
      {"connect: NETWORK IS UNREACHABLE", "Reason: Network is unreachable"},
      {"Network is down and Operation timed out", "Reason: Network is down"},  // the list's order
      {"[sender] io timeout after 900 seconds", nullptr},                    // retried, no reason of its own
      {"kovra: connection refused (111)", "Reason: Connection refused"},     // reported, not retried
      {"Permission denied", nullptr},
  };
  for (const auto& c : cases) {
    auto reason = EngineRetryRule::networkFailureReason(c.text);
    if (c.reason) {
      // Stops the test here when there is no reason, because reading an empty optional below would
      // be undefined.
      ASSERT_TRUE(reason.has_value()) << c.text;
      EXPECT_EQ(*reason, c.reason) << c.text;
    } else {
      EXPECT_FALSE(reason.has_value()) << c.text;
    }
  }
  // Covers both flags at once: a refused connection has a reason to report but does not count as a
  // failure to retry.
  EXPECT_FALSE(EngineRetryRule::classify("kovra: connection refused (111)").any());
}

}  // namespace
}  // namespace tarsel
