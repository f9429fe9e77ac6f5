/*
 * Registers one profile's computer with the remote-management server, reads the account status in
 * the polling flow and turns an answered status into a monitor message. The constructor builds the
 * request client and, when the given server time decodes to a non-zero value, the server clock;
 * start() does nothing without that clock. Registration and status check each block on one call of
 * the same client. The switch is an atomic flag and the nickname sits behind a mutex, because
 * switching, renaming and starting may come from different threads.
 */
#include "daemon/remote/ConnectedChannels.h"

#include <stdexcept>

#include "daemon/remote/LongPollProtocol.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/engine/MVXMLParserController.h"

namespace tarsel::remote {

namespace {

void remoteTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true); }

// The first element's attributes of an XML content ("" values when absent).
Value firstItem(const std::string& xml) {
  MVXMLParserController parser(xml);
  (void)parser.parseXML();  // the elements before a fault are kept
  // An empty dictionary stands in for "no element", so the caller can look up "disable" the same
  // way whether or not anything was parsed.
  if (parser.iTemArray().empty()) return Value::makeDictionary();
  return parser.iTemArray().front();
}

}  // namespace

Value startStopMessage(const std::string& profile, bool disable, bool block) {
  return Value::makeDictionary(
      {{"type", "RemoteManage"},
       {"data", Value::makeDictionary(
                    {{"profile", profile}, {"ChannelType", "StartStop"}, {"disable", disable}, {"block", block}})}});
}

AccountStatus checkAccountStatus(const LongPollClient& client, const std::string& serverTime,
                                 const std::string& user, const std::string& machineId, const std::string& profile) {
  // The returns before a reply is read hand back this default: on and answered are both false, so
  // a failure reads as off and passes nothing to the monitor.
  AccountStatus status;
  const std::string tail = "\t\t\tUser: " + user + " Profile:" + profile;
  remoteTrace("Checking AccStatus for remote acces serverTime: " + serverTime + " " + tail);
  if (serverTime.empty()) return status;
  const std::int64_t seconds = decodeServerTime(serverTime);
  // A token that decodes to 0 counts as no server time, the same test the constructor makes before
  // it builds the clock.
  if (seconds == 0 || client.host().empty()) return status;
  const std::string st = urlEncode::encryptServerTime(seconds);
  auto out = client.call(LongPollForm::StoredDocument,
                         {{"cname", channelName(user, machineId, profile, "_accstatus")}, {"st", st}});
  if (out.error) {
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while checking account User: " + user +
                " Profile: " + profile + " ");
    return status;
  }
  if (out.reply.kind != LongPollReply::Kind::File) {
    // A reply of another kind than a file carries no switches. A dictionary of type "noop" means
    // on, anything else means off, and answered stays false either way.
    status.on = out.reply.object.isDictionary() && out.reply.object.stringFor("type") == "noop";
    return status;
  }
  const Value item = firstItem(out.reply.content);
  // A document without the switch says nothing: it must not switch web access off.
  if (!item.get("disable")) {
    remoteTrace("Account status of User: " + user + " Profile: " + profile + " has no disable value: ignored");
    return status;
  }
  const std::string disable = item.stringFor("disable");
  const std::string block = item.stringFor("block");
  status.answered = true;
  // Only the exact text "0" clears a switch. With disable "0" and block "1" the result is on =
  // true, disable = false, block = true; a disable of "false" would count as switched off.
  status.disable = disable != "0";
  status.block = block != "0";
  // The test runs the other way round here: only "1" or "true" hides, any other text leaves hidden
  // false.
  status.hidden = item.stringFor("hiddenFlag") == "1" || item.stringFor("hiddenFlag") == "true";
  status.on = disable == "0";
  return status;
}

// Members are initialised in declaration order, so client_ and disable_ read params_ after the
// argument has been moved into it. Moving params_ below them in the class would make them read an
// unset object.
ConnectedChannels::ConnectedChannels(Services services, ClientParams params)
    : services_(std::move(services)),
      params_(std::move(params)),
      client_(params_.server, params_.port, {services_.proxy}),
      disable_(params_.disableState) {
  if (!services_.clock) throw std::invalid_argument("ConnectedChannels needs a clock");
  if (!services_.loop) throw std::invalid_argument("ConnectedChannels needs the remote run loop");
  if (!services_.monitors) throw std::invalid_argument("ConnectedChannels needs the monitor messages");
  {
    MutexLock lock(mu_);
    nickname_ = params_.nickname;
  }
  trace(std::string("Remote client for server ") + params_.server + (params_.pollingFlow ? " (polling flow)" : " (web-socket flow)"));
  // clock_ stays null for a missing token or one that decodes to 0; serverTime() then gives "".
  if (params_.serverTime && decodeServerTime(*params_.serverTime) != 0)
    clock_ = std::make_unique<ServerClock>(*services_.loop, *params_.serverTime);
}

ConnectedChannels::~ConnectedChannels() {
  stop_.stop();
  if (clock_) clock_->stop();
}

void ConnectedChannels::trace(const std::string& line) const {
  remoteTrace(line + " \t\t\tUser: " + params_.userName + " Profile: " + params_.profileName);
}

// Stopping goes one way: false is ignored, and a start() that comes after a stop skips the
// registration.
void ConnectedChannels::setStopOperation(bool stop) {
  if (!stop) return;
  stop_.stop();
  if (clock_) clock_->stop();
}

std::string ConnectedChannels::serverTime() const { return clock_ ? clock_->serverTime() : std::string(); }

void ConnectedChannels::start() {
  if (!clock_) {
    trace("Remote access not started as ST not available.");
    started_ = false;
    return;
  }
  if (!params_.pollingFlow) {
    trace("Web-socket flow not built yet: skipped the registration, the web socket and the device push");
    // started_ is not touched on this path, so isRemoteAccessStarted() stays false in the
    // web-socket flow.
    return;
  }
  // Set ahead of the registration, which may be skipped or refused: started means the flow began
  // with a server time, not that the server took the computer.
  started_ = true;
  trace("Connected Channels for remote web access start.");
  trace("Skipped (not built yet): the browser monitor, the last backup status, the server copies");
  if (!disable_.load() && !stop_.stopped()) registerMac();
  trace("Skipped (not built yet): the adoption hand-over");
}

void ConnectedChannels::registerMac() {
  std::string nickname;
  {
    // The nickname is copied out so that the lock is free again before the blocking request;
    // otherwise settingsChanged() would wait on the network.
    MutexLock lock(mu_);
    nickname = nickname_;
  }
  remoteTrace("Registering MacID: " + params_.machineId + " User: " + params_.userName + " Profile: " +
              params_.profileName + " machinename " + params_.machineName);
  const std::string account = MVUtility::modifyMervoUserName(params_.userName);
  // Every value is escaped on its own: a nickname can never add a field.
  auto out = client_.call(LongPollForm::Register, {{"cname", account},
                                                   {"aname", account},
                                                   {"pname", params_.profileName},
                                                   {"mid", params_.machineId},
                                                   {"hname", params_.machineName},
                                                   {"nname", nickname},
                                                   {"st", serverTime()}});
  if (out.error) {
    remoteTrace("Error (https)code : " + std::to_string(out.error->code) + "  while registering User: " +
                params_.userName + " Profile: " + params_.profileName + " ");
    return;
  }
  // Only a registration the server took clears the removed-computer record.
  if (out.reply.kind != LongPollReply::Kind::Ack && out.reply.kind != LongPollReply::Kind::Data) {
    remoteTrace("Registration of User: " + params_.userName + " Profile: " + params_.profileName +
                " not taken by the server");
    return;
  }
  if (services_.registered) services_.registered(params_.userName, params_.profileName);
}

AccountStatus ConnectedChannels::checkAccStatus() {
  trace("Check accstatus.");
  // The time comes from the running clock, not from the token received at construction. Without a
  // clock it is "", and checkAccountStatus returns before sending a request.
  const AccountStatus status =
      checkAccountStatus(client_, serverTime(), params_.userName, params_.machineId, params_.profileName);
  if (status.answered) {
    const Value message = startStopMessage(params_.profileName, status.disable, status.block);
    services_.monitors->toMonitors(message, 1, params_.profileName);
    if (services_.holdForMonitor) services_.holdForMonitor(params_.profileName, message);
    remoteTrace("Updating Accounting status. sending msg to monitor: " + message.toJson() + " \t\t\t User: " +
                params_.userName + " Profile: " + params_.profileName);
  }
  return status;
}

void ConnectedChannels::enableRemoteManage(bool on) {
  if (on) {
    // disable_ holds the inverse of `on`. The exchange stores the new value and yields the old one
    // in a single step, so when two threads switch on together only one sees true and registers.
    if (!disable_.exchange(false)) return;  // already on
    if (params_.pollingFlow) registerMac();
    else trace("Web-socket flow not built yet: skipped the registration on switching on");
    trace("Skipped (not built yet): the server copies");
  } else {
    if (disable_.exchange(true)) return;  // already off
    trace("Skipped (not built yet): stopping the browser channels on switching off");
  }
}

void ConnectedChannels::settingsChanged(const std::string& nickname) {
  if (disable_.load()) return;
  {
    // Comparing and storing under one lock makes two calls with the same new name register once.
    // The block ends before registerMac(), which locks the same mutex.
    MutexLock lock(mu_);
    if (nickname == nickname_) return;
    nickname_ = nickname;
  }
  if (params_.pollingFlow) registerMac();
  else trace("Web-socket flow not built yet: skipped the registration of the new nickname");
}

void ConnectedChannels::networkReachability(bool reachable) { reachable_ = reachable; }

void ConnectedChannels::receiveSleepNotification() {
  if (params_.pollingFlow) return;
  awake_ = false;
  setStopOperation(true);
}

// Only the awake flag comes back. The stop signal raised on sleep stays raised, since
// setStopOperation(false) does nothing.
void ConnectedChannels::receiveWakeNotification() {
  if (params_.pollingFlow) return;
  awake_ = true;
}

}  // namespace tarsel::remote
