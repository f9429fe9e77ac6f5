#pragma once
// ThumbnailCommands: what the thumbnail generator asks of the image tool,
// decided without running anything.
//
// The decision is kept in the tool-neutral argument form the steps were
// designed in ("-s format jpeg formatOptions Q [-Z WxH] IN --out OUT" to
// scale, "-c S S IN --out OUT" to crop around the centre). On Linux the
// image tool is ImageMagick's convert, so imageMagickCommand translates a
// step: the image comes on standard input with an explicit coder prefix
// ("png:-", from an allow-list of extensions: never a coder ImageMagick would
// guess from the file), the JPEG (or the cropped intermediate) goes to
// standard output:
//   "-Z WxH"        -> "-resize WxH"                 (fit inside, keep the ratio)
//   "-c S S"        -> "-gravity center -crop SxS+0+0 +repage"
//   formatOptions Q -> "-quality Q"
// Every run starts with explicit resource limits (imageToolLimits), so an
// image built to exhaust memory, disk or time is refused whatever the
// distribution's policy file allows.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

struct ThumbnailSize {
  double width = 0;
  double height = 0;
};

// One run of the image tool, in the tool-neutral form, plus what the Linux
// runner needs: the input's coder and the output's.
struct ThumbnailStep {
  std::vector<std::string> arguments;  // "-s", "format", ... or "-c", ...
  std::string input;
  std::string output;
  std::string inputCoder;   // "jpeg", "png", ...
  std::string outputCoder;  // "jpeg" for a thumbnail, the input's for a crop
};

struct ImageMagickCommand {
  std::vector<std::string> arguments;  // after the program: "<coder>:-", operators, "<coder>:-"
};

// The three sizes: intermediate, small and tiny, with their qualities.
inline constexpr ThumbnailSize kIntermediateSize{1280, 960};
inline constexpr ThumbnailSize kSmallSize{135, 135};
inline constexpr ThumbnailSize kTinySize{40, 40};

// Lower-case extensions of the supported image files.
bool isSupportedThumbnailImage(const std::string& path);
// The ImageMagick coder of an image path by its extension; nullopt outside the allow-list.
std::optional<std::string> imageCoderForPath(const std::string& path);

// "%lf" of a number and "%lfx%lf" of a size (1280.000000x960.000000).
std::string formattedSide(double side);
std::string formattedSize(const ThumbnailSize& size);

// The scale step: without "-Z" when the target holds the whole image.
ThumbnailStep scaleStep(const std::string& image, const std::string& coder, double imageWidth, double imageHeight,
                        const ThumbnailSize& size, const std::string& quality, const std::string& output);
// The crop step, or nullopt when the image is square or its shorter side is
// below the target side.
std::optional<ThumbnailStep> cropStep(const std::string& image, const std::string& coder, double imageWidth,
                                      double imageHeight, double side, const std::string& output);

// Every step of one image, in order: <name>_THINT, then <name>_THSML (crop
// then scale of the cropped file, or scale of the image), then <name>_THTIN
// likewise. `mirrorFolder` ends with "/". An unreadable size (0 x 0) converts
// at full size.
std::vector<ThumbnailStep> thumbnailSteps(const std::string& image, double width, double height,
                                          const std::string& mirrorFolder);

ImageMagickCommand imageMagickCommand(const ThumbnailStep& step);

// "-limit" settings that lead every run of the image tools: memory 256 MiB,
// pixel cache map 512 MiB, disk 1 GiB, width and height 16K pixels, area
// 128 megapixels, time 120 s.
const std::vector<std::string>& imageToolLimits();

}  // namespace tarsel
