/*
 * Feeds engine messages to the error model and checks the code, the description and the failure
 * class it ends up with. The critical, known and network lookups are first tested by themselves: a
 * phrase must be found in either spelling and wherever placements() puts it, and the class stays 0
 * except for one full phrase of the known errors. The sync-check and search lookups are then shown
 * to accept part of those phrases and to set a class of their own. A new model is made for each
 * message, because a lookup may leave earlier values standing.
 */
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"

#include <gtest/gtest.h>

#include "tests/daemon/operations/FakeParserDelegate.h"

namespace tarsel {
namespace {

using test::mixedCase;
using test::placements;

struct CriticalCase {
  std::string phrase;
  std::int64_t code;
  std::string description;
};

// Every phrase of the critical-error table with the code and text it must give.
const std::vector<CriticalCase>& criticalCases() {
  // Code and description have to be checked together, since neither phrase nor code is unique to a
  // row's meaning: cancelled and expired accounts share 1001 but differ in text, while two quota
  // phrases give the same 1009 and text. The line break in the restore phrase is part of what must
  // match.
  static const std::vector<CriticalCase> cases = {
      {"account has been cancelled", 1001, "Reason: Account has been cancelled."},
      {"Invalid device id", 1007, "Reason: Failed to get the device information."},
      {"failed to get the device information", 1007, "Reason: Failed to get the device information."},
      {"account has been expired", 1001, "Reason: Account has been expired."},
      {"password mismatch", 1005, "Reason: Password mismatch."},
      {"encryption verification failed", 1008, "Reason: Encryption verification failed."},
      {"Unable to proceed as device is deleted/removed", 1014, "Reason: Device deleted from account."},
      {"Unable to perform the restore operation.\nReason: Device is deleted/removed.", 1014,
       "Reason: Device deleted from account."},
      {"some files could not be transferred due to quota over limit", 1009,
       "Reason: Quota exceeded. For further backups, upgrade your account."},
      {"skipped-over limit", 1009, "Reason: Quota exceeded. For further backups, upgrade your account."},
      {"account is under maintenance", 1004, "Reason: Account is under maintenance."},
      {"account has been blocked", 1006, "Reason: Account has been blocked."},
      {"No space left on device", 1010, "Reason: Not enough free space on device."},
      {"not enough free space on device", 1010, "Reason: Not enough free space on device."},
      {"user information not found", 1013, "Reason: User information not found."},
      {"unauthorized user", 1011, "Reason: Unexpected error."},
      {"protocol version mismatch", 1003, "Reason: Protocol version mismatch."},
  };
  return cases;
}

TEST(ErrorDataModelCriticalTable, EveryRowInAnyCaseAndPlace) {
  for (const auto& c : criticalCases()) {
    for (const std::string& phrase : {c.phrase, mixedCase(c.phrase)}) {
      for (const std::string& text : placements(phrase)) {
        // A model kept from the previous text would still hold the right values and hide a phrase
        // that was not found.
        TarselOperationErrorDataModel m;
        m.erroCodeAndDescriptionForCriticalError(text);
        EXPECT_EQ(m.errorCode(), c.code) << text;
        EXPECT_EQ(m.errorDescription(), c.description) << text;
        EXPECT_EQ(m.FailureType(), 0) << "the caller sets the class: " << text;
      }
    }
  }
}

// The message names the expired account first, yet the cancelled one is reported, so the order of
// the table decides and not the position in the text. Both rows have code 1001, which is why the
// description is compared.
TEST(ErrorDataModelCriticalTable, EarlierRowWinsAndNearMissesMatchNothing) {
  TarselOperationErrorDataModel both;
  both.erroCodeAndDescriptionForCriticalError("account has been expired; account has been cancelled");
  EXPECT_EQ(both.errorDescription(), "Reason: Account has been cancelled.");

  // Pieces of longer phrases must not match: the first line of the restore phrase, or its ending
  // without the words before it, says too little. Empty text leaves the model at code 0 with an
  // empty description.
  for (std::string text : {"", "device is deleted/removed", "Unable to perform the restore operation.",
                           "quota over limit", "password match"}) {
    TarselOperationErrorDataModel m;
    m.erroCodeAndDescriptionForCriticalError(text);
    EXPECT_EQ(m.errorCode(), 0) << text;
    EXPECT_EQ(m.errorDescription(), "") << text;
  }
}

struct KnownCase {
  std::string phrase;
  std::int64_t code;  // 0: code unchanged
  std::string description;
};

TEST(ErrorDataModelKnownTable, EveryRowInAnyCaseAndPlace) {
  const std::vector<KnownCase> cases = {
      {"Path not Found", 3002, "Reason: Path not Found"},
      {"No such file or directory", 3001, "Reason : File / Folder does not exist"},
      {"file name too long", 0, "Reason: File path too long"},
      {"device or resource busy", 0, "Reason: Read error, file possibly open for access"},
      {"mount device busy", 0, "Reason: Read error, file possibly open for access"},
      {"error in file write", 0, "Reason: error in file write"},
      {"some files could not be transferred", 0, "Reason: some files could not be transferred"},
      {"device is not connected", 0, "Reason: Device is not connected"},
      {"failed verification -- update", 0, "Reason: update retained"},
      {"syntax or usage error", 0, "Reason : Command compatibility issue with syntax error."},
      {"Permission denied", 0, "Reason: permission denied"},
      {"operation not permitted", 0, "Reason: Missing permission"},
  };
  for (const auto& c : cases) {
    for (const std::string& phrase : {c.phrase, mixedCase(c.phrase)}) {
      for (const std::string& text : placements(phrase)) {
        TarselOperationErrorDataModel m;
        // The 77 tells an untouched code from one reset to 0. Path not Found must replace it with
        // 3002, while file name too long must leave 77 in place and set just the description.
        m.setErrorCode(77);
        m.errorDescriptionForKnownErrors(text);
        EXPECT_EQ(m.errorCode(), c.code ? c.code : 77) << text;
        EXPECT_EQ(m.errorDescription(), c.description) << text;
        EXPECT_EQ(m.FailureType(), 0) << text;
      }
    }
  }
}

// Two matches of different strictness meet here. The short phrase is found in either case and
// gives the description; code 1012 and class 4 need the whole phrase through "(will try again)" in
// lower case. The upper-case message therefore gets the same text but keeps code 0 and class 0.
TEST(ErrorDataModelKnownTable, UpdateRetainedNeedsTheFullPhraseInExactCase) {
  TarselOperationErrorDataModel full;
  full.errorDescriptionForKnownErrors(
      "WARNING: Users/a/x.doc failed verification -- update retained (will try again).");
  EXPECT_EQ(full.errorCode(), 1012);
  EXPECT_EQ(full.FailureType(), 4);
  EXPECT_EQ(full.errorDescription(), "Reason: update retained");

  TarselOperationErrorDataModel upper;
  upper.errorDescriptionForKnownErrors("FAILED VERIFICATION -- UPDATE RETAINED (WILL TRY AGAIN)");
  EXPECT_EQ(upper.errorCode(), 0);
  EXPECT_EQ(upper.FailureType(), 0);
  EXPECT_EQ(upper.errorDescription(), "Reason: update retained");

  // The retained update wins over Permission denied, although that comes first in the message.
  TarselOperationErrorDataModel both;
  both.errorDescriptionForKnownErrors(
      "Permission denied; failed verification -- update retained (will try again)");
  EXPECT_EQ(both.errorDescription(), "Reason: update retained");
}

// The result is empty without the full phrase; otherwise it is what remains of the message after
// trimming. In the example the end loses the phrase, the blank and "doc" and stops at the dot,
// which the phrase does not contain. The blank before x survives although the phrase contains
// blanks, so the front is not trimmed by the phrase's characters once "WARNING:" is gone.
TEST(ErrorDataModelKnownTable, UpdateVerificationFailedTrimsCharactersNotThePhrase) {
  EXPECT_FALSE(TarselOperationErrorDataModel::updateVerificationFailed("failed verification -- update"));
  auto v = TarselOperationErrorDataModel::updateVerificationFailed(
      "WARNING: x.doc failed verification -- update retained (will try again)");
  ASSERT_TRUE(v);
  // Characters, not strings, are trimmed: "doc" goes with the phrase (its
  // letters are in the phrase), "WARNING:" goes but not the blank after it.
  EXPECT_EQ(*v, " x.");
  // The phrase alone gives a present but empty string, which callers must tell apart from no
  // match.
  auto empty = TarselOperationErrorDataModel::updateVerificationFailed(
      "failed verification -- update retained (will try again)");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ErrorDataModelNetworkTable, EveryRowInAnyCaseAndPlace) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"kovra: getaddrinfo", "Reason: nodename nor servname provided, or not known"},
      {"Network is unreachable", "Reason: Network is unreachable"},
      {"Network is down", "Reason: Network is down"},
      {"Operation timed out", "Reason: Operation timed out"},
      {"connection refused", "Reason: Connection refused"},
  };
  for (const auto& [phrase, description] : rows) {
    for (const std::string& p : {phrase, mixedCase(phrase)}) {
      for (const std::string& text : placements(p)) {
        TarselOperationErrorDataModel m;
        m.errorDescriptionForNetworkErros(text);
        EXPECT_EQ(m.errorDescription(), description) << text;
        EXPECT_EQ(m.errorCode(), 0);
        EXPECT_EQ(m.FailureType(), 0);
      }
    }
  }
  // A timeout in other words is not recognised: the row needs "Operation timed out", and the
  // description stays empty.
  TarselOperationErrorDataModel none;
  none.errorDescriptionForNetworkErros("io timeout after 30 seconds");
  EXPECT_EQ(none.errorDescription(), "");
}

// Class 1 marks an account error, with the code the critical table has for it, and class 2 a
// failed name lookup, with the text of the network table. A phrase outside this selection changes
// nothing, even if the critical table knows it: skipped-over limit has 1009 there but stays at 0
// here.
TEST(ErrorDataModelSyncCheck, AccountErrorsAreCriticalNameLookupRetriesRestIgnored) {
  TarselOperationErrorDataModel blocked;
  blocked.errorDescriptionForSyncCheckErrors("kovra: ACCOUNT HAS BEEN BLOCKED");
  EXPECT_EQ(blocked.FailureType(), 1);
  EXPECT_EQ(blocked.errorCode(), 1006);

  TarselOperationErrorDataModel lookup;
  lookup.errorDescriptionForSyncCheckErrors("kovra: getaddrinfo: Name or service not known");
  EXPECT_EQ(lookup.FailureType(), 2);
  EXPECT_EQ(lookup.errorDescription(), "Reason: nodename nor servname provided, or not known");

  // Quota and disk space are not account errors for the sync check.
  TarselOperationErrorDataModel quota;
  quota.errorDescriptionForSyncCheckErrors("skipped-over limit");
  EXPECT_EQ(quota.FailureType(), 0);
  EXPECT_EQ(quota.errorCode(), 0);
}

// A connection timeout is reported as an unreachable network, a phrase the network rows above do
// not list. Network errors get a description but keep class 0, so a caller cannot detect them by
// class. Failed encryption verification does count as an account error here, with class 1 and code
// 1008.
TEST(ErrorDataModelSearchFailure, ConnectionTimedOutInAnyCaseIsUnreachableWithoutClass) {
  TarselOperationErrorDataModel t;
  t.errorDescriptionForSearchFailureErrors("kovra: Connection Timed Out");
  EXPECT_EQ(t.errorDescription(), "Reason: Network is unreachable");
  EXPECT_EQ(t.FailureType(), 0);

  TarselOperationErrorDataModel down;
  down.errorDescriptionForSearchFailureErrors("Network is down");
  EXPECT_EQ(down.errorDescription(), "Reason: Network is down");
  EXPECT_EQ(down.FailureType(), 0);

  TarselOperationErrorDataModel key;
  key.errorDescriptionForSearchFailureErrors("encryption verification failed");
  EXPECT_EQ(key.FailureType(), 1);
  EXPECT_EQ(key.errorCode(), 1008);

  // An expired account is not among the search's account errors.
  TarselOperationErrorDataModel expired;
  expired.errorDescriptionForSearchFailureErrors("account has been expired");
  EXPECT_EQ(expired.FailureType(), 0);
  EXPECT_EQ(expired.errorCode(), 0);
}

}  // namespace
}  // namespace tarsel
