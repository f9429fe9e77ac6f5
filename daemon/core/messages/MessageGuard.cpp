/*
 * Decides whether a received message may reach its handler: an empty string means yes, any other
 * text is the reason for refusing. A table holds one rule per message number saying how its data
 * is read. checkShape applies that rule; check calls it first and then compares the names found in
 * the data with what the sender service knows about the peer's user id. That order matters,
 * because the rights part looks only at string members and relies on checkShape having refused the
 * others. The table is built once and only read afterwards.
 */
#include "daemon/core/messages/MessageGuard.h"

#include <array>
#include <string_view>
#include <vector>

#include "daemon/core/messages/MessageTable.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/protocol/BackupRestoreRequest.h"

namespace tarsel {

namespace {

// checkShape and check both walk this list and the next one, so a spelling added here is checked
// for its form and against the sender at once.
constexpr std::array<std::string_view, 4> kProfileKeys{"profileName", "Profile", "ProfileName", "profile"};
constexpr std::array<std::string_view, 5> kAccountKeys{"tarselUserName", "UserName", "userName", "Username",
                                                       "TarselUsername"};

enum class DataKind {
  Object,  // must be a JSON object
  Any,     // passed on unchanged, any value
  Unread,  // not read at all
};

// A message read into a typed request at its door: the guard asks the same
// reader, so that a frame the door would refuse is refused here, with the
// reader's reason, before anything else looks at it.
using TypedReader = Status (*)(const Value& data);

Status readsAsBackupRestoreRequest(const Value& data) { return BackupRestoreRequest::fromValue(data).status(); }

// What one message number asks of its data. textKeys are checked for type only, so an empty text
// passes; requiredNames are exact keys, and another spelling of the same name does not satisfy
// them.
struct Rule {
  std::int32_t number;
  DataKind data;
  std::vector<std::string_view> textKeys;  // besides the profile and account keys
  // Names the handler acts on: they must be given, and not empty.
  std::vector<std::string_view> requiredNames = {};
  TypedReader typed = nullptr;
};

// Built on the first call, once even when several threads arrive together, and never changed after
// that, so the pointers ruleFor hands out stay valid.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table{
      {3, DataKind::Object, {}, {"profileName", "tarselUserName"}},
      {9, DataKind::Unread, {}},
      {11, DataKind::Object, {}, {}, &readsAsBackupRestoreRequest},
      {12, DataKind::Object, {}},
      {13, DataKind::Any, {}},
      {14, DataKind::Object, {}, {"profileName", "tarselUserName"}},
      {15, DataKind::Object, {}, {"profileName", "tarselUserName"}},
      {19, DataKind::Object, {"ChannelType"}},
      {20, DataKind::Object, {"Time"}, {"profileName", "tarselUserName"}},
      {21, DataKind::Object, {}, {"profileName", "tarselUserName"}},
      {22, DataKind::Any, {}},
      {23, DataKind::Object, {}},
      {24, DataKind::Object, {}},
      {25, DataKind::Object, {"type"}},
      {27, DataKind::Object, {}},
      {28, DataKind::Object, {"Location"}},
      {29, DataKind::Object, {}},
      {31, DataKind::Object, {}},
      {32, DataKind::Object, {}},
      {33, DataKind::Object, {}},
      {34, DataKind::Object, {"ChangeType"}},
      {35, DataKind::Object, {}},
      {37, DataKind::Object, {}},
      {38, DataKind::Object, {}},
      {39, DataKind::Object, {}},
      {40, DataKind::Unread, {}},
      {41, DataKind::Object, {}},
      {42, DataKind::Object, {}},
      {43, DataKind::Object, {"DBPath"}},
      {44, DataKind::Object, {}},
      {47, DataKind::Object, {}},
      {48, DataKind::Any, {}},
      {49, DataKind::Object, {}, {"tarselUserName"}},
      {50, DataKind::Object, {}, {"tarselUserName"}},
  };
  return table;
}

const Rule* ruleFor(std::int32_t number) {
  for (const auto& r : rules())
    if (r.number == number) return &r;
  return nullptr;
}

// The string values of the keys present in an object (empty ones included:
// an empty name must not read as "no name").
std::vector<std::string> namesIn(const Value& data, const auto& keys) {
  std::vector<std::string> names;
  if (!data.isDictionary()) return names;
  // A member that is not a string is left out without a word, which is why check calls this only
  // after checkShape.
  for (auto key : keys)
    if (const Value* v = data.get(key); v && v->isString()) names.push_back(v->string());
  return names;
}

constexpr std::int32_t kSetPermission = 9;

}  // namespace

bool MessageGuard::readsObject(std::int32_t number) {
  const Rule* rule = ruleFor(number);
  return rule && rule->data == DataKind::Object;
}

std::string MessageGuard::checkShape(std::int32_t number, const Value& data) {
  const Rule* rule = ruleFor(number);
  if (!rule || rule->data == DataKind::Unread) return {};
  if (rule->data == DataKind::Object && !data.isDictionary()) return "\"data\" is not an object";
  // Only an Any message gets here without an object, and it has no members to check. Message 13
  // passes here with a plain number as data, while with an object its names are checked like those
  // of the others.
  if (!data.isDictionary()) return {};
  auto checkText = [&](std::string_view key, bool isName) -> std::string {
    const Value* v = data.get(key);
    if (!v) return {};
    if (!v->isString()) return "member \"" + std::string(key) + "\" is not a string";
    // An empty name passes this test; requiredNames refuses it below where the handler needs it,
    // and check refuses it for senders other than root.
    if (isName && !v->string().empty() && !UserFiles::isNameComponent(v->string()))
      return "member \"" + std::string(key) + "\" is not a plain name";
    return {};
  };
  for (auto key : kProfileKeys)
    if (auto why = checkText(key, true); !why.empty()) return why;
  for (auto key : kAccountKeys)
    if (auto why = checkText(key, true); !why.empty()) return why;
  for (auto key : rule->textKeys)
    if (auto why = checkText(key, false); !why.empty()) return why;
  // Message 49 with only "UserName" gets through the loops above but is refused here, because its
  // rule asks for "tarselUserName".
  for (auto key : rule->requiredNames)
    if (const Value* v = data.get(key); !v || !v->isString() || v->string().empty())
      return "member \"" + std::string(key) + "\" is missing or empty";
  if (rule->typed)
    if (Status read = rule->typed(data); !read.isOk()) return read.message();
  return {};
}

std::string MessageGuard::check(std::int32_t number, const Value& data, std::optional<uid_t> peerUid,
                                const Services& services) {
  const MessageSenderService* senders = services.senders.get();
  if (auto why = checkShape(number, data); !why.empty()) return why;
  // Root needs only the right shape. A peer without a user id does not count as root and goes on
  // to the checks below.
  if (peerUid && *peerUid == 0) return {};
  // This must stay ahead of the Unread return below: the rule for this number is Unread, so that
  // return would accept it from any user.
  if (number == kSetPermission) {
    // It changes the modes of the daemon's folder: only for the users of the
    // machine's profiles.
    if (!peerUid) return "the sender's user could not be found";
    if (!senders || !senders->hasProfile(*peerUid))
      return "the sender's user id " + std::to_string(*peerUid) + " has no profile on this machine";
    return {};
  }
  const Rule* rule = ruleFor(number);
  if (!rule || rule->data == DataKind::Unread) return {};

  const auto profiles = namesIn(data, kProfileKeys);
  const auto accounts = namesIn(data, kAccountKeys);
  if (profiles.empty() && accounts.empty()) return {};
  for (const auto& name : profiles)
    if (name.empty()) return "an empty profile name";
  for (const auto& name : accounts)
    if (name.empty()) return "an empty account name";
  if (!peerUid) return "the sender's user could not be found";
  // Without a sender service there is no name, so a message that names a profile or account is
  // refused here.
  std::optional<std::string> peerName = senders ? senders->userNameOfUid(*peerUid) : std::nullopt;
  if (!peerName) return "the sender's user id " + std::to_string(*peerUid) + " has no account on this machine";
  // Every spelling present has to match, not just the first: from user "u1", "profileName" of "u1"
  // together with "Profile" of "u2" is refused.
  for (const auto& profile : profiles)
    if (profile != *peerName) return "profile \"" + profile + "\" does not belong to the sender (" + *peerName + ")";
  if (accounts.empty()) return {};
  // Looked up by the machine's name for the peer, not by a name from the message. With no account
  // recorded, any account named is refused.
  const std::optional<std::string> own =
      senders ? senders->accountOfProfile(*peerName) : std::nullopt;
  for (const auto& account : accounts)
    if (!own || account != *own)
      return "account \"" + account + "\" is not signed in at the sender's profile (" + *peerName + ")";
  return {};
}

}  // namespace tarsel
