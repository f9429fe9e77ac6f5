/*
 * Collects image paths into batches and carries each through generation and upload in the
 * background. Callers add paths under State::mu; a full or final batch is queued, the worker
 * thread turns it into a folder with runBatch, and a thread of its own runs upload for that
 * folder. The manager is a handle: the threads hold State by shared pointer, so it can outlive the
 * manager. Generation and upload run with mu released, while busy and controllers, changed under
 * mu, let waitForIdle see what is still in progress.
 */
#include "daemon/managers/thumbnails_wifi/ThumbnailOperationManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/core/services/AccountKindService.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/Clock.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// 14400 seconds are 4 hours: a batch folder last changed 3 hours ago stays, one changed 5 hours
// ago may go.
constexpr auto kStaleBatchAge = std::chrono::seconds(14400);


// Only A to Z are folded, by hand, so the locale has no say. The name may stand anywhere in the
// path, parent folders included.
bool containsProductName(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return path.find("tarsel") != std::string::npos;
}

}  // namespace

// mu guards the fields declared after it. Those before it are set in the manager's constructor,
// before a thread exists, and are read without the lock from then on.
struct ThumbnailOperationManager::State {
  struct Batch {
    std::vector<std::string> images;
    bool last = false;
  };

  std::string userName;
  bool hasUser = false;
  ThumbnailBackupManager::Account account;  // fixed at creation
  std::string plainPrivateKey;
  Services services;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> images;
  std::string destination;
  bool lastUpload = false;
  std::deque<Batch> batches;
  bool busy = false;
  bool stopping = false;
  // Counts an upload from just before its thread starts until it ends; runBatch also uses the
  // count as the last part of a folder name.
  std::size_t controllers = 0;
  std::thread worker;
  // Threads that have ended stay here, still joinable, until the manager's destructor takes them
  // out.
  std::vector<std::thread> uploads;

  Clock& clock() const { return *services.clock; }

  std::string thumbFolder() const {
    if (!services.thumbFolder.empty()) return services.thumbFolder;
    return standardizePath(fillPlaceholders(MVLocalizedString("ThumbFolderPath"), {userName}));
  }

  // Takes batches in queue order. Once stopping is set it still works through what is queued and
  // returns when the queue is empty; runBatch then generates thumbnails but starts no upload.
  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lk(self->mu);
    for (;;) {
      self->cv.wait(lk, [&] { return self->stopping || !self->batches.empty(); });
      if (self->batches.empty()) return;
      Batch batch = std::move(self->batches.front());
      self->batches.pop_front();
      self->busy = true;
      lk.unlock();
      runBatch(self, batch);
      lk.lock();
      const bool finishedJob = self->lastUpload;
      self->busy = false;
      self->cv.notify_all();
      // mu is released for the call because the registry may drop the manager inside it, and the
      // destructor locks mu. self keeps State alive for the lock taken afterwards.
      if (finishedJob && self->hasUser) {
        lk.unlock();
        // The registry forgets this manager; the next backup gets a new one.
        self->services.jobs->thumbnailJobFinishedForUser(self->userName);
        lk.lock();
      }
    }
  }

  void writeKeyFile() const {
    // The user name becomes a folder name below, so one that is not a single path component gets
    // no key file.
    if (account.isDefaultKey || !isSinglePathComponent(userName)) return;
    const std::string folder = standardizePath(MVLocalizedString("ApplicationRootFolderPath")) + "/" + userName;
    const std::string marker = standardizePath(fillPlaceholders(MVLocalizedString("EncKeyPath"), {userName}));
    // A file at the marker path with "ENCL" appended selects the key from EncodedPrivKey();
    // without it the one from PrivateKey() is written.
    const std::string key = MVUtility::isFileExists(marker + "ENCL") ? account.privateKeyPath : plainPrivateKey;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (auto st = writeFileAtomically(folder + "/MVKey.txt", MervoExtension::encryptedString(key), 0600); !st.isOk())
      daemonTrace("Thumbnails: the key file of " + userName + " was not written: " + st.message(), false);
  }

  static void runBatch(const std::shared_ptr<State>& self, const Batch& batch) {
    if (!self->hasUser || batch.images.empty()) return;
    self->writeKeyFile();
    const std::string parent = self->thumbFolder();
    std::error_code ec;
    fs::create_directories(parent, ec);
    ::chmod(parent.c_str(), 0700);
    std::size_t number = 0;
    {
      std::lock_guard<std::mutex> g(self->mu);
      number = self->controllers;
    }
    // The "Thumbs_" prefix has to match the one removeStaleBatches looks for.
    const std::string folder =
        parent + "/Thumbs_" + MVUtility::getLogTimeWithMiliSeconds(self->clock()) + "_" + std::to_string(number);
    // Leftovers of the same name go first, and mkdir fails if anything is still there, so a batch
    // starts in a new, empty folder.
    fs::remove_all(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      daemonTrace("Thumbnails: the batch folder " + folder + " was not made", false);
      return;
    }
    ThumbnailGenerator generator(folder, self->services.tools);
    for (const auto& image : batch.images) generator.saveSourceFilesList(image);
    // A last batch may hold fewer than 25 images, too few for the generator to write the list by
    // itself.
    if (batch.last) generator.writeSourceFilesList();
    if (!generator.generateThumbnailsSync()) {
      fs::remove_all(folder, ec);
      return;
    }
    std::string destination;
    {
      std::lock_guard<std::mutex> g(self->mu);
      destination = "/" + self->destination;
      ++self->controllers;
      // Tested under the same lock that guards uploads: the destructor sets stopping and collects
      // the threads in one locked stretch, so an upload thread is either collected there or not
      // started.
      if (self->stopping) {
        --self->controllers;
        return;  // the batch stays for the start-up clean-up
      }
      self->uploads.emplace_back([self, folder, destination] { upload(self, folder, destination); });
    }
  }

  // Runs on the upload's own thread. A failed upload leaves its folder on disk and skips the sweep
  // for old batches; in both cases the count drops at the end and waitForIdle is woken.
  static void upload(const std::shared_ptr<State>& self, const std::string& folder, const std::string& destination) {
    ThumbnailBackupManager uploader(self->account, {self->services.upload, self->services.clock, self->services.tools.spawner});
    std::error_code ec;
    if (uploader.backupFolder(folder, destination)) {
      fs::remove_all(folder, ec);
      self->removeStaleBatches(fs::path(folder).parent_path().string());
    }
    std::lock_guard<std::mutex> g(self->mu);
    --self->controllers;
    self->cv.notify_all();
  }

  // Deletes a folder only when each test agrees: the prefix, the age, a "thumbnail_success" entry
  // inside and the product name in the path. If the parent cannot be opened, the loop has nothing
  // to visit.
  void removeStaleBatches(const std::string& parent) const {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("Thumbs_", 0) != 0) continue;
      std::error_code e2;
      const auto when = fs::last_write_time(entry.path(), e2);
      // An unreadable time keeps the folder, as its age is then unknown.
      if (e2 || now - when < kStaleBatchAge) continue;
      if (!fs::exists(entry.path() / "thumbnail_success", e2) || !containsProductName(entry.path().string())) continue;
      fs::remove_all(entry.path(), e2);
    }
  }

  // Queues a batch; the worker starts with the first one. Called under mu.
  void queue(const std::shared_ptr<State>& self, Batch batch) {
    batches.push_back(std::move(batch));
    // The new thread first waits for mu, which the caller still holds, so it cannot look at the
    // queue before this call is over.
    if (!worker.joinable()) worker = std::thread([self] { work(self); });
    cv.notify_all();
  }
};

std::shared_ptr<ThumbnailJobService> registryThumbnailJobs(UserDS& registry) {
  struct Jobs final : ThumbnailJobService {
    explicit Jobs(UserDS& r) : registry(r) {}
    void thumbnailJobFinishedForUser(const std::string& user) override { registry.thumbnailJobFinishedForUser(user); }
    UserDS& registry;
  };
  return std::make_shared<Jobs>(registry);
}

ThumbnailOperationManager::ThumbnailOperationManager(const ClientUser& user, Services services)
    : state_(std::make_shared<State>()) {
  // Checked on the parameter, before it is moved into the state.
  if (!services.accountKinds || !services.jobs)
    throw std::invalid_argument("ThumbnailOperationManager: no account kinds or no job service");
  State& s = *state_;
  s.services = std::move(services);
  requireClock(s.services.clock, "ThumbnailOperationManager");
  requireService(s.services.tools.spawner, "ThumbnailOperationManager", "a spawner");
  s.userName = user.UserName();
  // Without a user name runBatch drops its batches and the registry is not told of an end.
  s.hasUser = !s.userName.empty();
  const std::int32_t type = s.services.accountKinds->typeOfUser(s.userName);
  ThumbnailBackupManager::Account& a = s.account;
  a.userName = s.userName;
  a.password = user.EncodedPwd();
  a.serverIP = user.VexloServerIP();
  // The names cross over: the user's serverIP() goes to newServerIP, while serverIP takes
  // VexloServerIP().
  a.newServerIP = user.serverIP();
  a.port = user.Port();
  a.isVexloUser = true;
  a.isDefaultKey = user.isDefaultKey();
  a.privateKeyPath = user.EncodedPrivKey();
  a.accountType = type;
  // The thumbnails go up with the rights of the user whose images they are.
  a.runAs = s.services.tools.runAs;
  a.executorPath = MVLocalizedString(type == 1 || type == 2 ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo");
  if (isSinglePathComponent(s.userName)) {
    const std::string info = standardizePath(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {s.userName}));
    // When the file cannot be read, deviceID keeps its initial value and construction goes on.
    if (auto plist = readPlistFile(info); plist.isOk()) a.deviceID = plist.value().stringFor("device_id");
  }
  s.plainPrivateKey = user.PrivateKey();
}

// The threads are moved out under mu but joined after it is released, because the worker and the
// uploads need mu to finish.
ThumbnailOperationManager::~ThumbnailOperationManager() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    if (state_->worker.joinable()) threads.push_back(std::move(state_->worker));
    for (auto& t : state_->uploads) threads.push_back(std::move(t));
    state_->uploads.clear();
  }
  for (auto& t : threads) {
    // A thread of the manager may hold the last reference: it keeps the state alive.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

// runBatch reads the destination once a batch has been generated, so a change also reaches batches
// queued earlier.
void ThumbnailOperationManager::setMDestinationPath(const std::string& path) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->destination = path;
}

// images is a set, so a path added twice counts once towards the 25. It is emptied with each
// batch, and the same path can then enter a later one.
void ThumbnailOperationManager::addToCraeteThumbnail(const std::string& imagePath) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->images.insert(imagePath);
  if (state_->images.size() == ThumbnailGenerator::kBatchSize) {
    State::Batch batch{{state_->images.begin(), state_->images.end()}, state_->lastUpload};
    state_->images.clear();
    state_->queue(state_, std::move(batch));
  }
}

// For 60 distinct images, two batches of 25 have been queued by now and this queues the remaining
// 10. The flag is set before the test for leftovers, so a batch still running finds it when it
// ends.
void ThumbnailOperationManager::creatAndUploadResidualThumbnail() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->lastUpload = true;
  if (state_->images.empty()) return;
  State::Batch batch{{state_->images.begin(), state_->images.end()}, true};
  state_->images.clear();
  state_->queue(state_, std::move(batch));
}

std::size_t ThumbnailOperationManager::ctrlCount() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->controllers;
}

// All three tests are needed: a batch leaves the queue in the same locked stretch that sets busy,
// and its upload is counted before busy falls, so no moment between the stages looks idle.
void ThumbnailOperationManager::waitForIdle() {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->batches.empty() && !state_->busy && state_->controllers == 0; });
}

std::string ThumbnailOperationManager::thumbFolder() const { return state_->thumbFolder(); }

}  // namespace tarsel
