/*
 * A version request fills version_ and setupName_, and the later steps work from these two. The
 * menu check only asks, and a yes hands the download page to the browser. The daily and the remote
 * check share one path: updateinterface decides, a worker thread fetches the package, and
 * downloadFinished, back on the main loop, writes the install request. isupdaterunning_ keeps a
 * second run from starting, while the other two flags choose the install type and must last until
 * that request is written.
 */
#include "monitor/core/SoftwareUpdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/UserAgent.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

namespace fs = std::filesystem;

namespace {

// Cuts at the last dot only: "setup.tar.gz" gives "setup.tar". A name without a dot, or with its
// only dot in front (".setup"), stays whole.
std::string withoutExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A program root may start for us: a regular file of root's (or ours), neither
// it nor its folder writable by group or others.
bool isTrustedProgram(const std::string& path) {
  const auto trusted = [](const struct stat& st) {
    // For a file of root's, mode 0755 passes and 0775 fails on the group's write bit.
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
  };
  // lstat does not follow a link, so a symbolic link fails the regular-file test whatever it
  // points to. The folder is read with stat and judged by what a link leads to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st)) return false;
  struct stat folder {};
  return ::stat(fs::path(path).parent_path().c_str(), &folder) == 0 && trusted(folder);
}

}  // namespace

// services_ is declared before clock_ and loop_, so it is filled when the two references bind to
// its contents; keep that order. The loop is dereferenced without a test, so it must be set.
SoftwareUpdate::SoftwareUpdate(Services services)
    : services_(std::move(services)),
      clock_(services_.clock ? *services_.clock : services_.loop->clock()),
      loop_(*services_.loop) {}

// Clearing the flag first makes callbacks still queued on the loop do nothing. The join must
// follow, because the worker uses loop_ through this object and destroying a joinable std::thread
// ends the program.
SoftwareUpdate::~SoftwareUpdate() {
  *alive_ = false;
  if (download_.joinable()) download_.join();
}

double SoftwareUpdate::nowSeconds() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void SoftwareUpdate::invokeVersionAndSetupScript() {
  if (!(services_.proxy ? services_.proxy->proxyCheck() : monitorProxyCheck())) {
    monitorTrace("Proxy Failure: invoke script not called");
    return;
  }
  const std::string url = accountServiceAddress("/tarsel/app/getAppVersionAndSetup?appname=" +
                                                percentEscapeFormValue(MVLocalizedString("checkForLatestVersion")));
  const auto body = sendAndWait(getRequest(url)).body;
  if (!body) return;
  auto reply = Value::fromJson(*body);
  if (!reply || !reply.value().isDictionary()) {
    monitorTrace("Monitor: the version reply is not a JSON object");
    return;
  }
  // A field that is missing or not a string leaves the value of an earlier reply in place, as do
  // the early returns above.
  if (const Value* v = reply.value().get("version"); v && v->isString()) version_ = v->string();
  if (const Value* s = reply.value().get("setupname"); s && s->isString()) setupName_ = s->string();
}

bool SoftwareUpdate::versioncomparator(const std::string& v) const {
  monitorTrace("versioncomparator bundle version: " + services_.installedVersion + " appversion " + v + "\n");
  return MervoExtension::isOlderThanVersion(services_.installedVersion, v);
}

// Same comparison as versioncomparator with another trace text; updateinterface uses this one,
// updateSoftware the other.
bool SoftwareUpdate::TarselVersioncomparator(const std::string& v) const {
  monitorTrace("TarselVersioncomparator bundle version: " + services_.installedVersion + " appversion " + v + "\n");
  return MervoExtension::isOlderThanVersion(services_.installedVersion, v);
}

void SoftwareUpdate::updateSoftware() {
  invokeVersionAndSetupScript();
  const std::string name = MVLocalizedString("ApplicationFullName");
  if (!version_.empty() && versioncomparator(version_)) {
    if (services_.question)
      services_.question->askToDownload(
          name, fillPlaceholders("Do you want to download the latest version %@ of %@?", {version_, name}));
  } else if (services_.surface) {
    services_.surface->showMessage(
        fillPlaceholders("The latest version of %@ is already installed on your computer.", {name}));
  }
}

void SoftwareUpdate::onSUYesButton() {
  // The window closes before the setup name is checked, so it goes away even when no page can be
  // opened.
  if (services_.question) services_.question->closeQuestion();
  if (setupName_.empty() || !isSinglePathComponent(setupName_)) return;
  if (services_.browser)
    (void)services_.browser->openWithDesktop(webSiteAddress("/downloads/" + percentEscapeFormValue(setupName_)));
}

void SoftwareUpdate::onSUNoButton() {
  if (services_.question) services_.question->closeQuestion();
}

void SoftwareUpdate::AutomaticUpdate() {
  // Without a readable date file getdate lies 600 s in the past, so the check is due at once.
  if (isupdaterunning_ || nowSeconds() < getdate()) return;
  if (services_.question && services_.question->autoUpdateDisabled()) return;
  // The delayed call may outlive this object. It holds only a weak pointer, and the flag is tested
  // before any member is touched; destructor and callback share the main loop, so the test cannot
  // race.
  std::weak_ptr<bool> alive = alive_;
  loop_.performAfterDelay(this, std::chrono::seconds(5), [this, alive] {
    if (auto a = alive.lock(); a && *a) UpdateAutomatic();
  });
}

// The silent flag turns into "SilentInstall" in the request and keeps launchTarsel from being
// called.
void SoftwareUpdate::UpdateAutomatic() {
  isupdaterunning_ = true;
  isForceSilentInstall_ = true;
  checkforupdatewithscript();
}

void SoftwareUpdate::checkforupdatewithscript() {
  monitorTrace("Start of checkforupdatewithscript");
  invokeVersionAndSetupScript();
  std::weak_ptr<bool> alive = alive_;
  // Posted whether or not the request brought a reply, so updateinterface runs in both cases and
  // either clears the running flag or leaves that to downloadFinished.
  loop_.post([this, alive] {
    if (auto a = alive.lock(); a && *a) updateinterface();
  });
}

void SoftwareUpdate::updateinterface() {
  // A remote request downloads without regard to the version comparison.
  if ((!version_.empty() && TarselVersioncomparator(version_)) || isRemoteInstall_) {
    downloadUpdate();
  } else {
    isupdaterunning_ = isRemoteInstall_ = isForceSilentInstall_ = false;
  }
  // 86400 s is one day. The date moves on after every outcome, a failed request included, so the
  // next daily check is a day away.
  setdate(86400);
}

void SoftwareUpdate::remoteInstall() {
  if (isupdaterunning_) return;
  isRemoteInstall_ = true;
  // With this flag off the request says "Default", and launchApp is started once it is written.
  isForceSilentInstall_ = false;
  isupdaterunning_ = true;
  checkforupdatewithscript();
}

void SoftwareUpdate::showUpdateInProgress() {
  const std::string folder = services_.markerFolder.empty() ? services_.folder : services_.markerFolder;
  if (folder.empty()) return;
  std::error_code ec;
  // An error here is not examined; the write below then fails and leaves the trace. The marker is
  // empty, so only its presence carries meaning.
  fs::create_directories(folder, ec);
  if (Status s = writeFileAtomically(folder + "/silentInstall.txt", "", 0644); !s)
    monitorTrace("Monitor: " + s.message());
  if (services_.surface) services_.surface->showPopover(MVLocalizedString("ApplicationFullName") + " is updating");
}

std::string SoftwareUpdate::downloadFolder() const {
  if (services_.folder.empty() || !isSinglePathComponent(setupName_)) return "";
  const std::string name = withoutExtension(setupName_);
  // The shortened name needs its own test: "...x" is cut to "..", which would lead out of the
  // state folder.
  if (!isSinglePathComponent(name) || name == "." || name == "..") return "";
  return services_.folder + "/" + name;
}

void SoftwareUpdate::removeUpdateDMGFolder() {
  std::error_code ec;
  const std::string folder = downloadFolder();
  // An install request means the daemon may still need the package, so the folder stays.
  // symlink_status counts even a dangling link as a request.
  if (folder.empty() || fs::exists(fs::symlink_status(requestFile(), ec))) return;
  // Only a real folder of ours, never through a link.
  if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
}

void SoftwareUpdate::downloadUpdate() {
  const std::string folder = downloadFolder();
  if (folder.empty() || setupName_.empty()) {
    downloadFinished(false, "the setup name is not a single file name");
    return;
  }
  // Assigning to a std::thread that is still joinable would end the program.
  if (download_.joinable()) download_.join();
  const std::string url = webSiteAddress("/downloads/" + percentEscapeFormValue(setupName_));
  const std::string file = folder + "/" + setupName_;
  std::weak_ptr<bool> alive = alive_;
  // The strings are copied into the worker, so it shares no changing member with the main loop;
  // only loop_ is reached through this, which the destructor's join keeps alive.
  download_ = std::thread([this, alive, url, folder, file] {
    // Empty means success: this text alone decides the result passed to downloadFinished.
    std::string problem;
    std::error_code ec;
    // Only the download's own folder is made: the user's folder is the
    // daemon's to make, under a parent only root writes.
    if ((::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || !fs::is_directory(fs::symlink_status(folder, ec))) {
      problem = "the download folder could not be made";
    } else {
      monitorTrace("Download path " + file);
      const Fetched package = sendAndWait(getRequest(url));
      // A body alone is not enough: a 404 page also has one and must not be stored as the package.
      if (!package.body || package.status != 200)
        problem = package.problem.empty() ? "no package" : package.problem;
      else if (Status s = writeFileAtomically(file, *package.body, 0600); !s)
        problem = s.message();
    }
    loop_.post([this, alive, problem] {
      if (auto a = alive.lock(); a && *a) downloadFinished(problem.empty(), problem);
    });
  });
}

void SoftwareUpdate::downloadFinished(bool ok, const std::string& problem) {
  // The worker posts this call as its last step, so the wait is short. Until the join,
  // isDownloading stays true.
  if (download_.joinable()) download_.join();
  if (!ok) {
    monitorTrace("Download for update failed Error : " + problem);
    isupdaterunning_ = isRemoteInstall_ = isForceSilentInstall_ = false;
    return;
  }
  monitorTrace("Download for update completed");
  isupdaterunning_ = false;
  const Value request =
      Value::makeDictionary({{"InstallType", Value(isForceSilentInstall_ ? "SilentInstall" : "Default")}});
  // Written only after the package is complete on disk, so the daemon does not find a request
  // whose package is still arriving.
  Status written = requestFile().empty()
                       ? Status::error("no user state folder", ENOENT)
                       : writePlistFile(requestFile(), request, PlistFormat::Xml, 0600);
  if (!written) monitorTrace("Monitor: the install request could not be written: " + written.message());
  if (written && !isForceSilentInstall_) launchTarsel();
  // Cleared last, since the request's type and the launch decision above both read the silent
  // flag.
  isRemoteInstall_ = isForceSilentInstall_ = false;
}

void SoftwareUpdate::launchTarsel() {
  const std::string program = services_.installFolder + "/launchApp";
  // An empty install folder would turn the path into "/launchApp", so it is refused before the
  // file is looked at.
  if (services_.installFolder.empty() || !isTrustedProgram(program)) {
    monitorTrace("Monitor: " + program + " is missing or may be changed by others; not started");
    return;
  }
  if (!services_.launcher) return;
  if (Status s =
          services_.launcher->launchProgram({program, services_.folder, MVLocalizedString("ApplicationFullName")});
      !s)
    monitorTrace("Monitor: launchApp could not be started: " + s.message());
}

double SoftwareUpdate::getdate() const {
  auto record = readDictionaryAt(datefile());
  if (record) {
    std::tm tm{};
    const auto field = [&](const char* key, int& out) {
      const Value* v = record->get(key);
      if (!v || !v->isInteger()) return false;
      out = static_cast<int>(v->integer());
      return true;
    };
    int year = 0, month = 0;
    // All six fields must be integers; the first that is not ends the chain and the fallback date
    // is used.
    if (field("year", year) && field("month", month) && field("date", tm.tm_mday) && field("hour", tm.tm_hour) &&
        field("min", tm.tm_min) && field("sec", tm.tm_sec)) {
      // struct tm counts years from 1900 and months from 0: March 2025 becomes 125 and 2. setdate
      // does the reverse.
      tm.tm_year = year - 1900;
      tm.tm_mon = month - 1;
      // The file holds local time without a daylight-saving mark, so mktime is told to work it out
      // for that date.
      tm.tm_isdst = -1;
      const std::time_t t = std::mktime(&tm);
      if (t != static_cast<std::time_t>(-1)) return static_cast<double>(t);
    }
  }
  return nowSeconds() - 600;
}

void SoftwareUpdate::setdate(double intervalSeconds) {
  // The fraction of a second is dropped, as the record holds whole seconds.
  const std::time_t t = static_cast<std::time_t>(nowSeconds() + intervalSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const Value record = Value::makeDictionary({{"date", Value(std::int64_t{tm.tm_mday})},
                                              {"month", Value(std::int64_t{tm.tm_mon + 1})},
                                              {"year", Value(std::int64_t{tm.tm_year + 1900})},
                                              {"hour", Value(std::int64_t{tm.tm_hour})},
                                              {"min", Value(std::int64_t{tm.tm_min})},
                                              {"sec", Value(std::int64_t{tm.tm_sec})}});
  if (datefile().empty()) return;
  if (Status s = writePlistFile(datefile(), record, PlistFormat::Xml, 0600); !s) monitorTrace("Monitor: " + s.message());
}

}  // namespace tarsel::monitor
