/*
 * Asks a server for propagation that is already stored, in contrast to the channel that waits for
 * live messages. Two entry points serve the start of one profile, by long poll or by table read,
 * and a third walks over all clients after a wake or network return. Each checks its inputs, makes
 * one blocking request per account, tests the stop before using the reply, and then hands the
 * content to a propagation service. No state is kept between calls apart from the services.
 */
#include "daemon/remote/propagation/PropagationPulls.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "daemon/remote/long_poll/LongPollClient.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// Both long-poll pulls build the name here, so they ask for the same stored document. The suffix
// differs from the live channel's "_prop".
std::string accountChannel(const std::string& user) { return MVUtility::modifyMervoUserName(user) + "_prop_serv"; }

// A '/' in the encoded account name would read as a further segment of the URL's path, so "a/b"
// becomes "aD6FE392AC567b".
std::string slashesReplaced(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += "D6FE392AC567";
    else out += c;
  }
  return out;
}

// A null stop counts as never stopped, which lets callers leave the argument out.
bool stopped(const StopSignal* stop) { return stop && stop->stopped(); }

// The decoded payload of a stored document; none for any other reply.
std::optional<std::string> storedPayload(const LongPollClient::Outcome& out) {
  if (out.error || out.reply.kind != LongPollReply::Kind::File || !out.reply.hasContent) return std::nullopt;
  return out.reply.content;
}

}  // namespace

PropagationPulls::PropagationPulls(Services services) : s_(std::move(services)) {
  if (!s_.clock || !s_.account) throw std::invalid_argument("PropagationPulls needs a clock and the account propagation");
}

void PropagationPulls::pullPropagationDataForUser(const std::string& user, const std::string& server,
                                                  const std::string& port, const std::string& serverTime,
                                                  const std::string& profile, StopSignal* stop) {
  if (serverTime.empty() || server.empty() || stopped(stop)) return;
  // The token is decoded and encoded again instead of being passed on. Zero seconds counts as no
  // usable time: st stays empty and no request is made.
  const std::int64_t seconds = decodeServerTime(serverTime);
  const std::string st = seconds != 0 ? urlEncode::encryptServerTime(seconds) : std::string();
  if (st.empty()) return;
  const LongPollClient client(server, port, {s_.proxy}, /*closeConnection=*/true);
  const auto out = client.call(LongPollForm::StoredDocument, {{"cname", accountChannel(user)}, {"st", st}}, stop);
  // Tested before the error, so a call cut short by the stop is traced as a stop and not as a
  // failure, and a reply that did arrive is not applied.
  if (stopped(stop)) {
    remoteTrace("Propagation pull at start ended: the program stops. User: " + user + " Profile: " + profile);
    return;
  }
  if (out.error) {
    remoteTrace("Propagation pull at start failed for User: " + user + " Profile: " + profile + " error " +
                std::to_string(out.error->code));
    return;
  }
  if (const auto payload = storedPayload(out)) s_.account->parseTotalPropagationData(*payload, user, profile, false);
}

std::string PropagationPulls::fetchWebSocketURLForPropagationDBReadWrite(const std::string& user,
                                                                        const std::optional<std::string>& parent,
                                                                        const std::string& server,
                                                                        const std::string& port) {
  // A null and an empty parent are treated alike. User "b" with parent "a" gets the key of "a", so
  // all sub-accounts of one parent read under the same key; without a parent the key comes from
  // "b".
  const std::string account =
      MVUtility::modifyMervoUserName(parent && !parent->empty() ? *parent : user);
  const std::string key = slashesReplaced(urlEncode::base64EncodeData(std::string_view(account)));
  return "wss://" + server + ":" + port + "/ws/vexlonotifydb/" + key + "/prop/";
}

void PropagationPulls::pullPropagationDataFromDBForUser(const std::string& user, const std::string& parentName,
                                                        const std::string& server, const std::string& port,
                                                        const std::string& serverTime, const std::string& profile,
                                                        bool isSubAcc, StopSignal* stop) {
  if (stopped(stop)) return;
  remoteTrace("Pull propagation data from DB  User:" + user + "  : Profile  " + profile);
  // Asked for on each pull, so a transport that becomes available after construction is found; the
  // shared pointer keeps it alive during the read.
  const auto tables = s_.tables ? s_.tables() : nullptr;
  if (!tables) {
    remoteTrace("Pull propagation data from DB skipped (no table transport)  User:" + user + "  : Profile  " + profile);
    return;
  }
  // For user "sub" with parent "main", cname is "sub" while aname, pname and mid are "main".
  // Without a parent all four hold the user.
  const std::string x = parentName.empty() ? user : parentName;
  const Value content = Value::makeDictionary(
      {{"cname", user}, {"aname", x}, {"pname", x}, {"mid", x}, {"operation", "custom"}});
  const auto reply =
      tables->readFromDB(fetchWebSocketURLForPropagationDBReadWrite(user, parentName, server, port), content, "all",
                         serverTime.empty() ? std::nullopt : std::optional(serverTime), true);
  if (stopped(stop)) {
    remoteTrace("Pull propagation data from DB ended: the program stops. User:" + user + "  : Profile  " + profile);
    return;
  }
  if (!reply) {
    remoteTrace("data read is nil for pull propagation data from DB  User:" + user + "  : Profile  " + profile);
    return;
  }
  const Value* rows = reply->isDictionary() ? reply->get("content") : nullptr;
  // An "output" entry in the first row stands in place of a record, so there is nothing to parse.
  // Only this shape ends the pull here; an empty row list or a reply without content still goes on
  // to the parser.
  if (rows && rows->isArray() && rows->size() > 0 && rows->at(0).get("output")) {
    remoteTrace("db record not found for pull propagation data from DB  User:" + user + "  : Profile  " + profile +
                " output " + rows->at(0).get("output")->asString());
    return;
  }
  if (!s_.websocket) {
    remoteTrace("Propagation table row of " + user + " dropped: no web-socket propagation");
    return;
  }
  s_.websocket->parseWebsockPropagationData(*reply, parentName, user, profile, isSubAcc);
}

void PropagationPulls::pullPropagatedDataForAllUsersAndPropfilesAfterNetworkRechabilityAndMachineWake(
    const std::vector<Client>& clients, bool reachable, bool awake, StopSignal* stop) {
  // With a stop, the pause can end early and a true result abandons the pull. Without one, the
  // comma expression sleeps the full pause and yields false, so the work goes on.
  if (stop ? stop->waitFor(*s_.clock, kSettlePause) : (s_.clock->sleepFor(kSettlePause), false)) return;
  remoteTrace("PULL PERSISTENCE DATA ON NETWORK RECHABILITY:" + std::to_string(reachable ? 1 : 0) +
              " OR Machine Awake:" + std::to_string(awake ? 1 : 0));
  std::string names;
  for (const auto& c : clients) names += (names.empty() ? "" : ", ") + c.profile;
  remoteTrace("Fetching accounts to pull account propagated data after network connectivity for accounts on "
              "profiles (" + names + ")");
  // One entry per account: the first client met gives server and time.
  struct Entry {
    Client first;
    std::vector<std::string> profiles;
  };
  // The map sorts by name, so this list keeps the order in which the accounts were met.
  std::vector<std::string> order;
  std::map<std::string, Entry> accounts;
  for (const auto& c : clients) {
    auto it = accounts.find(c.user);
    // The lookup comes before the check for server and time, so a profile lacking them still joins
    // an account entered by an earlier client: u/p1 complete, then u/p2 without a time, gives one
    // request applied to p1 and p2.
    if (it != accounts.end()) {
      it->second.profiles.push_back(c.profile);
      continue;
    }
    if (c.server.empty() || c.serverTime.empty()) {
      remoteTrace("Fetching accounts to pull account propagated data after network connectivity failed as ST/Ip "
                  "not available for account " + c.user + " on profile " + c.profile + " ST " + c.serverTime);
      continue;
    }
    accounts.emplace(c.user, Entry{c, {c.profile}});
    order.push_back(c.user);
  }
  for (const auto& user : order) {
    const Entry& e = accounts.at(user);
    // The web-socket flow's accounts receive their propagation on the socket.
    if (!e.first.polling) continue;
    remoteTrace("Pulling account propagated data after network connectivity for user " + user);
    const LongPollClient client(e.first.server, e.first.port, {s_.proxy}, /*closeConnection=*/true);
    const auto out = client.call(LongPollForm::StoredDocument,
                                 {{"cname", accountChannel(user)}, {"st", e.first.serverTime}}, stop);
    if (stopped(stop)) {
      remoteTrace("Pulling account propagated data after network connectivity ended: the program stops");
      return;
    }
    if (out.error) {
      remoteTrace("pullAccountPropagatedDataForUserDetails \t\t\tUser: " + user +
                  " Reason:error " + std::to_string(out.error->code));
      // One account's failure does not keep the remaining accounts, the administrators' pulls or
      // the final rewrite from running.
      continue;
    }
    if (const auto payload = storedPayload(out))
      for (const auto& profile : e.profiles) s_.account->parseTotalPropagationData(*payload, user, profile, false);
  }
  if (stopped(stop)) return;
  if (s_.admin) s_.admin->checkForAdminPropagatedDataForAllUsers();
  else remoteTrace("Pulling admin data after network connectivity skipped: no administrator channels");
  if (stopped(stop)) return;
  std::vector<std::string> profiles;
  // Built from the clients and not from the accounts map, so web-socket profiles and those passed
  // over above are included. A profile used by two accounts is listed once.
  for (const auto& c : clients)
    if (std::find(profiles.begin(), profiles.end(), c.profile) == profiles.end()) profiles.push_back(c.profile);
  s_.account->updatePropagationDataToPersistentforProfiles(profiles);
}

}  // namespace tarsel::remote
