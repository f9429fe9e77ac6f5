/*
 * Asks how much of an account's storage is used and hands the answer to the report service. One
 * route posts a form to the account's own web server, the other runs the engine and reads its text
 * output. Both share one running flag, set at the start and cleared before the outcome is
 * reported, so a callback may start the next query. Results arrive on other threads and are posted
 * to the main loop, where a shared alive flag keeps late work from touching a destroyed object.
 * The engine route also decides whether the storage-full notice is shown, which depends on a flag
 * set by the login code.
 */
#include "monitor/core/status/QuotaQueries.h"

#include <cmath>
#include <cstdio>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel::monitor {

namespace {

const char* kStorageFull = "You have utilized the allocated storage space. For further backups, upgrade your account.";

// Collects the quota values that the line parser hands over as value first, key second. The used
// size and the file count are accepted under two spellings each; other keys are ignored.
struct QuotaRecordHandler : DataHandler {
  QuotaQueries::Record record;
  void Data(std::string_view value, std::string_view key) override {
    if (key == "quota_used" || key == "usedquota") record.usedQuota = value;
    else if (key == "files_count" || key == "filecount") record.totalFilesCount = value;
    else if (key == "totalquota") record.totalQuota = value;
  }
  void ClearData() override { record = {}; }
};

// Stored figures may be integers, reals or text. A missing value, or one of another kind, counts
// as 0, as does text that does not begin with a number.
double numberOf(const Value* v) {
  if (!v) return 0;
  if (v->isInteger()) return static_cast<double>(v->integer());
  if (v->isReal()) return v->real();
  if (v->isString()) return std::strtod(v->string().c_str(), nullptr);
  return 0;
}

// used x 100 / total, rounded in single precision; a total of 0 with anything
// used counts as full, 0 of 0 as empty.
bool atOrOverQuota(double used, double total) {
  if (total <= 0) return used > 0;
  // The rounding makes the limit take effect slightly early: 995 of 1000 gives 99.5, which becomes
  // 100 and counts as full, while 994 gives 99 and does not.
  return std::lround(static_cast<float>(used * 100.0 / total)) >= 100;
}

// Writes six decimals, so 1048576 becomes "1048576.000000".
std::string fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

// The loop reference is taken from services_, not from the moved-from parameter, which relies on
// services_ being declared before loop_. The loop must be set by then; the clock and the spawner
// are dereferenced later without another check.
QuotaQueries::QuotaQueries(Services services) : services_(std::move(services)), loop_(*services_.loop) {
  requireClock(services_.clock, "QuotaQueries");
  requireService(services_.spawner, "QuotaQueries", "a spawner");
}

QuotaQueries::~QuotaQueries() {
  *alive_ = false;
  // The alive flag is already false here, so work still waiting in the main loop does nothing when
  // its turn comes. Both objects hold this one as their delegate and are therefore dropped while
  // its other members still exist.
  quotaCalculationExecutor_.reset();
  quotaCalculationConnection_.reset();
}

// The flag is cleared before the callback, so the receiver can start a new query from inside it.
void QuotaQueries::fail(const std::optional<std::string>& reason) {
  isQuotaCalculationRunning_ = false;
  if (services_.report) services_.report->quotaFailed(reason);
}

std::string QuotaQueries::getWebSvrIP(const std::string& server, const std::string& account) const {
  auto details = readDictionaryAt(loginDetailsPathFor(services_.home, account));
  if (details) {
    // The login details are searched for a key equal to the server name itself. A missing, empty
    // or non-text value falls back to that name.
    if (const Value* v = details->get(server); v && v->isString() && !v->string().empty()) return v->string();
  }
  return server;
}

void QuotaQueries::calculateQuotaForPrivateCloudForUserName(const std::string& account) {
  // A refused call returns without a callback, since the query already running will deliver its
  // own.
  if (isQuotaCalculationRunning_) return;
  isQuotaCalculationRunning_ = true;
  auto details = readDictionaryAt(loginDetailsPathFor(services_.home, account));
  if (!details) {
    // Every start ends in one callback, else every later query is refused.
    fail(std::nullopt);
    return;
  }
  quotaCalculationConnection_.reset();
  // The address lookup reads the login details again, this time under the stored TarselUsername
  // rather than the account argument.
  std::string host = getWebSvrIP(details->stringFor("webServerName"), details->stringFor("TarselUsername"));
  const std::string port = details->get("vexlowebsrvrport") ? details->get("vexlowebsrvrport")->asString() : "";
  // The host is a server name from the login details: nothing that could end it early.
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    monitorTrace("Monitor: the private cloud's server name is not a host name");
    fail("EmailValidationFailure");
    return;
  }
  // Host "cloud" with port "8443" becomes "cloud:8443"; without a stored port the URL uses the
  // HTTPS default.
  if (!port.empty()) host += ":" + port;
  const std::string url = "https://" + host + "/vexlo/getAccountQuota";
  // Escaping keeps a "&" or "=" inside the password from splitting the form into other fields. The
  // password is stored scrambled and is turned back only for this body.
  const std::string body = "uid=" + percentEscapeFormValue(lowerCased(details->stringFor("TarselUsername"))) +
                           "&pwd=" + percentEscapeFormValue(unscrambled(details->stringFor("Password")));
  auto connection = std::make_unique<ScriptURLConnection>(formRequest(url, body), formRequest(url, body));
  connection->setProxySettings(monitorProxySettings());
  connection->setDelegate(this);
  std::weak_ptr<bool> alive = alive_;
  connection->setCallbackPoster([this, alive](std::function<void()> work) {
    // The posted closure carries the weak flag and the work, and runs the work only if this object
    // still exists. The flag's value is tested too, because the destructor clears it before the
    // shared pointer is released.
    loop_.post([alive, work = std::move(work)] {
      if (auto a = alive.lock(); a && *a) work();
    });
  });
  // The connection is stored before it starts, because the delegate methods compare the caller
  // with this member and would drop a reply that came earlier.
  quotaCalculationConnection_ = std::move(connection);
  quotaCalculationConnection_->startLoading();
}

void QuotaQueries::ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) {
  // A reply from a connection that has since been replaced is ignored, so it cannot end the newer
  // query.
  if (&connection != quotaCalculationConnection_.get()) return;
  isQuotaCalculationRunning_ = false;
  parseValidationOutput(data);
}

void QuotaQueries::connectionFailedWithError(const HttpError& error, ScriptURLConnection& connection) {
  if (&connection != quotaCalculationConnection_.get()) return;
  monitorTrace("Monitor: quota request failed: " + error.description);
  fail("EmailValidationFailure");
}

// Success is judged by whether the parser collected an item, not by its return value. Only the
// first item is read, and its figures are passed on as text. This route makes no storage-full
// check.
void QuotaQueries::parseValidationOutput(const std::string& reply) {
  MVXMLParserController parser(reply);
  (void)parser.parseXML();
  if (parser.iTemArray().empty()) {
    fail("EmailValidationFailure");
    return;
  }
  const Value& first = parser.iTemArray().front();
  isQuotaCalculationRunning_ = false;
  if (services_.report)
    services_.report->quotaSucceeded(Value::makeDictionary({{"totalquota", Value(first.stringFor("totalquota"))},
                                                            {"usedquota", Value(first.stringFor("usedquota"))}}));
}

// Runs the engine once and waits for it, so the calling thread is blocked until the engine exits.
std::string QuotaQueries::executeEncodeCmd(const std::string& password) {
  // The password and the output file lie in a private folder of their own.
  using E = EngineOption;
  // The folder is known only after the argument file has been created, so the file is first
  // written with an output option that has no path and then rewritten with the real one.
  auto file = PrivateArgumentFile::create({engineOption(E::StringEncode, password), engineOption(E::OutFile)});
  if (!file) return "";
  const std::string out = file->folder() + "/encoded";
  if (!EngineArguments::writeArgumentFile(file->path(),
                                          {engineOption(E::StringEncode, password), engineOption(E::OutFile, out)}))
    return "";
  Clock& clock = *services_.clock;
  ProcessRun run(*services_.spawner, clock);
  ProcessRunSpec spec;
  // The command line names only the argument file, which keeps the password out of the process
  // list.
  spec.arguments = {services_.enginePath, file->option()};
  spec.environment = services_.engineEnvironment;
  if (Status s = run.start(spec); !s) {
    monitorTrace("Monitor: the engine could not encode: " + s.message());
    return "";
  }
  run.waitForExit();
  // Read only after the exit, when the output is complete. The argument file object must live
  // until here, because the output lies in its folder.
  auto encoded = readWholeFile(out, 1u << 20);
  return encoded ? *encoded : "";
}

bool QuotaQueries::calculateQuotaForNormalUserWithUserName(const std::string& account) {
  if (isQuotaCalculationRunning_) return false;
  isQuotaCalculationRunning_ = true;
  // The runner of the previous query is kept after it finishes and is released only here.
  quotaCalculationExecutor_.reset();
  auto details = readDictionaryAt(loginDetailsPathFor(services_.home, account));
  if (!details) {
    // The caller expects one callback per query it started.
    fail(std::nullopt);
    return false;
  }
  // An account without a true "isVexlo" is not asked. The result is still true, because the query
  // counted as started and has had its callback.
  if (!(details->get("isVexlo") && details->get("isVexlo")->asBool())) {
    fail(std::nullopt);
    return true;
  }
  daemon::ProxyController proxy([](const std::string& s) { return unscrambled(s); });
  proxy.initWithProxyDetailsFilePath(standardizePath(MVLocalizedString("ProxySetting")));

  // A stored key is used if there is one, otherwise a key is derived from the user name.
  std::string key = details->get("encpvtkey") ? unscrambled(details->stringFor("encpvtkey"))
                                               : MVUtility::privateKeyEncodedStringForUser(details->stringFor("Username"));
  // Without a stored encoded password, a separate engine run makes one first, and this call waits
  // for it.
  std::string password = details->get("EPassword") ? unscrambled(details->stringFor("EPassword"))
                                                    : executeEncodeCmd(unscrambled(details->stringFor("Password")));
  const std::string port = MVUtility::getVexloSrvPortAtPath(services_.lastLoginDetails);
  const std::string serverName = details->stringFor("serverName");
  using E = EngineOption;
  // The last argument is the remote place to ask about: user "Ann" on server "s1" gives
  // "ann@s1::home/".
  std::vector<std::string> arguments = EngineCommand()
                                           .add(E::GetQuota)
                                           .add(E::Timeout, "30")
                                           .add(E::PasswordFile, password)
                                           .add(E::PrivateKey, key)
                                           .add({E::XmlOutput, E::Encode})
                                           .add(proxy.proxyArgument())
                                           .add(E::Port, port)
                                           .add(lowerCased(details->stringFor("TarselUsername")) + "@" + serverName +
                                                "::home/")
                                           .arguments();
  Clock& clock = *services_.clock;
  quotaCalculationExecutor_ = std::make_unique<TSCommandExcecuter>(clock, *services_.spawner);
  quotaCalculationExecutor_->setCommandString(services_.enginePath);
  quotaCalculationExecutor_->setCommandArguments(arguments);
  quotaCalculationExecutor_->setVexloServerIP(serverName);
  quotaCalculationExecutor_->setServerIP(details->stringFor("serverIP"));
  quotaCalculationExecutor_->setAccountPort(engineOption(E::Port, port));
  if (services_.engineEnvironment) quotaCalculationExecutor_->setEnvironment(*services_.engineEnvironment);
  // The delegate must be set before the run starts, since the end of the run is reported only
  // through it.
  quotaCalculationExecutor_->setDelegate(this);
  // The arguments hold the password and the key, so only their masked form may be traced.
  monitorTrace("Monitor: quota run " + EngineArguments::maskedCommandLine(arguments));
  // Returns without waiting for the quota; the answer comes later through vexloTaskFinished.
  quotaCalculationExecutor_->performAsynchronousExecutionFor(0, std::nullopt);
  return true;
}

void QuotaQueries::vexloTaskFinished(TSCommandExcecuter& executer) {
  // The runner's thread: the texts are taken here, the rest runs on the main loop.
  const std::string out = executer.outStr();
  const std::string err = executer.errorStr();
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, out, err] {
    if (auto a = alive.lock(); a && *a) finishEngineRun(out, err);
  });
}

QuotaQueries::Record QuotaQueries::parseQuotaOutput(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A start equal to the size is still valid for substr, so text ending in a newline gives one
  // last empty line, and empty output gives a single empty line.
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  QuotaRecordHandler handler;
  Record kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // A record cut in two: joined with the next line by one blank (once).
    if (!line.empty() && line.front() == '<' && line.back() != '>' && i + 1 < lines.size()) line += " " + lines[++i];
    if (MVSYNCParser::ParseLineStr(line, handler, MVSYNCParser::sQuotaInfo) == MVSYNCParser::kParsed) {
      // Values are merged over all parsed lines: a later non-empty value wins, and an empty one
      // never erases an earlier one. A total in one record and a used size in another thus end up
      // together.
      if (!handler.record.totalQuota.empty()) kept.totalQuota = handler.record.totalQuota;
      if (!handler.record.usedQuota.empty()) kept.usedQuota = handler.record.usedQuota;
      if (!handler.record.totalFilesCount.empty()) kept.totalFilesCount = handler.record.totalFilesCount;
    }
  }
  return kept;
}

void QuotaQueries::showStorageFullIfNeeded(double used, double total, bool iconToo) {
  // Without an account service the user counts as ordinary and can get the notice.
  const bool ordinary = !(services_.account && services_.account->isBusinessUser()) &&
                        !(services_.account && services_.account->isPersonalUser());
  if (!ordinary || !atOrOverQuota(used, total)) return;
  if (iconToo && services_.surface) services_.surface->setIconState(3);
  // The popover appears at most once per login: the flag is used up here, while the icon change
  // above does not depend on it.
  if (isQuotaCaculationInitiatedFromLogin_) {
    isQuotaCaculationInitiatedFromLogin_ = false;
    if (services_.surface) services_.surface->showPopover(kStorageFull);
  }
}

void QuotaQueries::finishEngineRun(const std::string& out, const std::string& err) {
  isQuotaCalculationRunning_ = false;
  // The words are searched anywhere in both streams, in all capitals or all lower case only. This
  // test comes before the one for empty output, so a run that wrote just an error message still
  // falls back to the stored usage.
  if (out.find("ERROR") != std::string::npos || out.find("error") != std::string::npos ||
      err.find("ERROR") != std::string::npos || err.find("error") != std::string::npos) {
    // The engine could not tell: the stored usage of the last signed-in account.
    const Value login = readDictionaryAt(services_.lastLoginDetails).value_or(Value::makeDictionary());
    const Value stored = services_.report ? services_.report->storedQuota(login.stringFor("TarselUsername")) : Value();
    // The stored figures are megabytes and the reported ones bytes: 500 becomes 524288000.
    const double used = numberOf(stored.get("USEDQUOTASIZE")) * 1048576.0;
    const double total = numberOf(stored.get("TOTALQUOTASIZE")) * 1048576.0;
    showStorageFullIfNeeded(used, total, true);
    if (services_.report)
      services_.report->quotaSucceeded(
          Value::makeDictionary({{"totalquota", Value(fixed(total))}, {"usedquota", Value(fixed(used))}}));
    return;
  }
  // No output and no error word means there is nothing to report, not even stored figures, so the
  // query fails without a reason.
  if (out.empty()) {
    isQuotaCaculationInitiatedFromLogin_ = false;
    if (services_.report) services_.report->quotaFailed(std::nullopt);
    return;
  }
  const Record r = parseQuotaOutput(out);
  // After a normal run the notice is considered only for a query begun by a login, and the icon is
  // left alone. Missing figures read as 0 of 0, which is not full.
  if (isQuotaCaculationInitiatedFromLogin_)
    showStorageFullIfNeeded(std::strtod(r.usedQuota.c_str(), nullptr), std::strtod(r.totalQuota.c_str(), nullptr),
                            false);
  // Cleared whether or not the notice was shown, so that a later query is not taken for the
  // login's.
  isQuotaCaculationInitiatedFromLogin_ = false;
  if (services_.report)
    services_.report->quotaSucceeded(Value::makeDictionary({{"totalquota", Value(r.totalQuota)},
                                                            {"usedquota", Value(r.usedQuota)},
                                                            {"filecount", Value(r.totalFilesCount)}}));
}

}  // namespace tarsel::monitor
