/*
 * Turns a list of image paths into thumbnail files by running outside tools one after another on
 * the calling thread. Paths gather in waiting_, go to disk as a property list and are read back by
 * generateThumbnailsSync, which measures each image, makes its mirror folder and runs the steps
 * thumbnailSteps decides on. pixelSize and runStep both go through runTool, where the processes
 * are started. The list has to be written before the run, because the run reads the file and not
 * waiting_.
 */
#include "daemon/managers/thumbnails_wifi/ThumbnailGenerator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/values/Plist.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The count goes to the tool as the text "120" in MAGICK_TIME_LIMIT, so the unit has to stay
// seconds: the same span held in minutes would hand over "2".
constexpr auto kToolLimit = std::chrono::seconds(120);


std::string keyOr(const std::string& given, const char* key) { return given.empty() ? MVLocalizedString(key) : given; }

// lstat looks at the entry itself, so a symbolic link to an image fails the test and ends the
// batch just as a missing file does.
bool isRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ThumbnailGenerator::ThumbnailGenerator(std::string batchFolder, Tools tools)
    : batchFolder_(std::move(batchFolder)), tools_(std::move(tools)) {
  tools_.convert = keyOr(tools_.convert, "ThumbnailConvertPath");
  tools_.identify = keyOr(tools_.identify, "ThumbnailIdentifyPath");
  tools_.setpriv = keyOr(tools_.setpriv, "UnprivilegedRunnerPath");
  requireService(tools_.spawner, "ThumbnailGenerator", "a spawner");
}

void ThumbnailGenerator::saveSourceFilesList(const std::string& path) {
  if (!isSupportedThumbnailImage(path)) return;
  waiting_.push_back(path);
  if (waiting_.size() == kBatchSize) writeSourceFilesList();
}

void ThumbnailGenerator::writeSourceFilesList() {
  // With nothing waiting the file is left alone, so a call made after the 25th image has already
  // written the list does not replace it with an empty one.
  if (waiting_.empty()) return;
  Value list = Value::makeArray();
  for (const auto& p : waiting_) list.array().push_back(p);
  if (auto st = writePlistFile(listFilePath(), list); !st.isOk())
    daemonTrace("Thumbnails: the list of " + batchFolder_ + " was not written: " + st.message(), false);
  waiting_.clear();
}

bool ThumbnailGenerator::generateThumbnailsSync() {
  bool finished = true;
  auto list = readPlistFile(listFilePath());
  if (list.isOk() && list.value().isArray()) {
    for (const auto& entry : list.value().array()) {
      // An entry that is not a string becomes an empty path and is skipped without failing the
      // run.
      const std::string image = entry.isString() ? entry.string() : std::string();
      if (image.empty()) continue;
      if (!isRegularNoFollow(image)) {
        daemonTrace("Thumbnails: the image " + image + " is gone; the batch " + batchFolder_ + " ends", false);
        finished = false;
        break;
      }
      const auto [width, height] = pixelSize(image);
      std::string mirror;
      if (!makeMirrorFolder(fs::path(image).parent_path().string(), mirror)) {
        finished = false;
        break;
      }
      // A failed step is passed over: the result tells of missing images and mirror folders, not
      // of tool failures, so one image the tool refuses does not cost the others their thumbnails.
      for (const auto& step : thumbnailSteps(image, width, height, mirror)) (void)runStep(step);
    }
  }
  std::error_code ec;
  fs::remove(listFilePath(), ec);
  return finished;
}

// With batch folder /t/B and parent /home/u/pics this makes /t/B/home, /t/B/home/u and
// /t/B/home/u/pics level by level, and mirror becomes "/t/B/home/u/pics/". mirror is set on
// success only.
bool ThumbnailGenerator::makeMirrorFolder(const std::string& parent, std::string& mirror) {
  // Every folder of the parent path under the batch folder, made without following links.
  std::string folder = batchFolder_;
  for (const auto& part : fs::path(parent).relative_path()) {
    const std::string name = part.string();
    // A ".." would climb back out of the batch folder.
    if (name.empty() || name == "." || name == "..") {
      daemonTrace("Thumbnails: the image folder " + parent + " is not a plain path", false);
      return false;
    }
    folder += "/" + name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // EEXIST is normal, since images share folders, but what exists may be a link or a file; it
    // has to be a real directory before the next level is made inside it.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  mirror = folder + "/";
  return true;
}

std::pair<double, double> ThumbnailGenerator::pixelSize(const std::string& image) {
  const auto coder = imageCoderForPath(image);
  if (!coder) return {0, 0};
  const std::string out = batchFolder_ + "/.pixel-size";
  std::vector<std::string> arguments = imageToolLimits();
  // For a PNG the last argument is "png:-[0]"; without "[0]" an image of several frames would
  // print one line for each.
  arguments.insert(arguments.end(), {"-format", "%w %h\n", *coder + ":-[0]"});
  const bool ran = runTool(tools_.identify, arguments, image, out);
  // Read and removed before the outcome is judged, so neither a failed run nor bad text leaves the
  // scratch file among the thumbnails.
  auto text = readWholeFile(out, 4096);
  std::error_code ec;
  fs::remove(out, ec);
  if (!ran) return {0, 0};
  if (!text.isOk()) return {0, 0};
  std::istringstream in(text.value());
  double w = 0, h = 0;
  if (!(in >> w >> h) || w < 0 || h < 0) return {0, 0};
  return {w, h};
}

bool ThumbnailGenerator::runStep(const ThumbnailStep& step) {
  if (step.inputCoder.empty()) return false;
  const ImageMagickCommand command = imageMagickCommand(step);
  // Through a partial file: a step may read the file it replaces.
  const std::string partial = step.output + ".part";
  const bool ok = runTool(tools_.convert, command.arguments, step.input, partial);
  std::error_code ec;
  if (!ok) {
    fs::remove(partial, ec);
    return false;
  }
  // Both names lie in one folder, so the rename puts the result in place at one stroke; until then
  // a file under step.output that the step reads stays whole.
  fs::rename(partial, step.output, ec);
  return !ec;
}

bool ThumbnailGenerator::runTool(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& input, const std::string& output) {
  // Opened here, with no link on the way followed: the tool reads only the
  // descriptor, never a path a user could swap.
  UniqueFd image(openWithoutLinks(input, O_RDONLY | O_NONBLOCK));
  // Tested on the open descriptor, so the file checked is the one the tool reads. O_NONBLOCK keeps
  // the open from waiting on a FIFO without a writer, which this test then turns away.
  struct stat st {};
  if (!image.valid() || ::fstat(image.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    daemonTrace("Thumbnails: the image " + input + " is not a plain file", false);
    return false;
  }
  SpawnRequest request;
  Environment env({{"PATH", "/usr/bin:/bin"},
                   {"HOME", "/nonexistent"},
                   {"MAGICK_TEMPORARY_PATH", "/tmp"},
                   {"MAGICK_TIME_LIMIT", std::to_string(kToolLimit.count())}});
  request.environment = env;
  if (::geteuid() == 0 && tools_.runAs) {
    // The user's own rights: the image library never runs as root.
    request.executable = program;
    request.runAs = tools_.runAs;
    request.dieWithParent = true;
  } else if (::geteuid() == 0) {
    // Unprivileged: the image library never runs as root.
    const struct passwd* nobody = ::getpwnam("nobody");
    const std::string uid = nobody ? std::to_string(nobody->pw_uid) : "65534";
    const std::string gid = nobody ? std::to_string(nobody->pw_gid) : "65534";
    request.executable = tools_.setpriv;
    request.arguments = {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--no-new-privs", "--", program};
  } else {
    request.executable = program;
  }
  // Appended, not assigned: on the setpriv path the list already holds setpriv's options, "--" and
  // the program.
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.stdinSpec = StdioSpec::descriptor(image.get());
  request.stdoutSpec = StdioSpec::file(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  request.stderrSpec = StdioSpec::null();
  auto child = tools_.spawner->spawn(request);
  if (!child.isOk()) {
    daemonTrace("Thumbnails: the image tool " + program + " did not start: " + child.status().message(), false);
    return false;
  }
  // The tool ends itself after MAGICK_TIME_LIMIT seconds.
  child.value()->waitForExit();
  const ExitStatus status = child.value()->exitStatus();
  // An exit code of 0 with an empty output file still counts as failure.
  return status.exited && status.code == 0 && ::stat(output.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace tarsel
