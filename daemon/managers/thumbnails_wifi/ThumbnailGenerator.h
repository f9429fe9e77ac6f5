#pragma once
// ThumbnailGenerator: makes the three JPEG thumbnails of each image of one
// batch. The batch's list file "source.mvthmtxt" (an XML property list, an
// array of absolute image paths) is written as images arrive and read back
// by the run; for an image <parent>/<name> the files <name>_THINT, _THSML and
// _THTIN go into the mirror folder <batch folder><parent>/.
//
// The image tool is ImageMagick (convert and identify at the paths the key
// table gives), run without privileges: as the user the images belong to
// when the account's profile user is known (`runAs`), else setpriv to nobody,
// either way with no new privileges. The daemon opens the image (no link on
// the way followed, a regular file, its coder named from the extension
// allow-list) and hands it to the tool as standard input; the result comes on
// standard output into a file of the root-owned batch folder. A result is
// kept only when the tool succeeded; a failed step leaves no file.
//
// A run stops at the first image that no longer exists and reports failure;
// the list file is removed at the end either way.
//
// Threads: one generator serves one batch on one thread.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/managers/thumbnails_wifi/ThumbnailCommands.h"
#include "foundation/process/ChildCredentials.h"

namespace tarsel {

class Spawner;

class ThumbnailGenerator {
 public:
  static constexpr std::size_t kBatchSize = 25;

  struct Tools {
    std::string convert;   // empty: key "ThumbnailConvertPath"
    std::string identify;  // empty: key "ThumbnailIdentifyPath"
    std::string setpriv;   // empty: key "UnprivilegedRunnerPath"
    Spawner* spawner = nullptr;  // required: starts the tools
    // The profile user whose images these are: the tools run with that
    // user's rights. None: nobody's (the account's user is not known).
    std::optional<ChildCredentials> runAs;
  };

  ThumbnailGenerator(std::string batchFolder, Tools tools);

  const std::string& batchFolder() const { return batchFolder_; }
  std::string listFilePath() const { return batchFolder_ + "/source.mvthmtxt"; }

  // Keeps a supported image; with 25 waiting, writes the list file.
  void saveSourceFilesList(const std::string& path);
  // Writes the waiting paths to the list file (atomically) and drops them.
  void writeSourceFilesList();
  // The run, on the calling thread: true when every image was done.
  bool generateThumbnailsSync();

  // The pixel width and height of an image's first frame; 0 x 0 when unreadable.
  std::pair<double, double> pixelSize(const std::string& image);
  // One step of the tool; true when its result file is there.
  bool runStep(const ThumbnailStep& step);

 private:
  // Runs a tool with `input` on standard input and standard output into `output`.
  bool runTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
               const std::string& output);
  bool makeMirrorFolder(const std::string& parent, std::string& mirror);

  std::string batchFolder_;
  Tools tools_;
  std::vector<std::string> waiting_;
};

}  // namespace tarsel
