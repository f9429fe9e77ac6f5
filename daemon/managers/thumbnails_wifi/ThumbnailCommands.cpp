/*
 * Plans the thumbnails of an image as a list of steps and turns each step into an ImageMagick
 * argument list; it runs no tool and opens no file. The extension picks the coder, thumbnailSteps
 * combines scale and crop steps from the image's dimensions, and imageMagickCommand translates a
 * step's own option style. Steps carry paths, but the command reads standard input and writes
 * standard output, so the runner has to connect the streams to step.input and step.output. The
 * steps of one image must run in list order, since a crop's output is the next step's input.
 */
#include "daemon/managers/thumbnails_wifi/ThumbnailCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

namespace tarsel {

namespace {

// "/a/B.JPG" gives "jpg". Only A to Z are lowered, whatever the locale; a name without an
// extension, or one like ".png", gives an empty string, which the coder table does not hold.
std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return ext;
}

// Serves both as the list of supported extensions and as the source of the coder name. Only the
// name of a file decides, not its content.
const std::map<std::string, std::string>& coders() {
  static const std::map<std::string, std::string> table = {
      {"tif", "tiff"}, {"tiff", "tiff"}, {"bmp", "bmp"},   {"dib", "bmp"},   {"rle", "bmp"},
      {"gif", "gif"},  {"jpg", "jpeg"},  {"jpeg", "jpeg"}, {"jpe", "jpeg"},  {"jfif", "jpeg"},
      {"png", "png"},  {"jp2", "jp2"},   {"psd", "psd"},   {"tga", "tga"},
  };
  return table;
}

// Whole pixels of a formatted side, for ImageMagick's geometry.
std::string pixels(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

}  // namespace

bool isSupportedThumbnailImage(const std::string& path) { return coders().count(lowerExtension(path)) != 0; }

std::optional<std::string> imageCoderForPath(const std::string& path) {
  const auto it = coders().find(lowerExtension(path));
  if (it == coders().end()) return std::nullopt;
  return it->second;
}

// Six decimals are written: 640 becomes "640.000000". imageMagickCommand rounds them back to whole
// pixels.
std::string formattedSide(double side) {
  char text[64];
  std::snprintf(text, sizeof text, "%lf", side);
  return text;
}

std::string formattedSize(const ThumbnailSize& size) {
  // The sizes are single-precision numbers before they are written.
  return formattedSide(static_cast<float>(size.width)) + "x" + formattedSide(static_cast<float>(size.height));
}

ThumbnailStep scaleStep(const std::string& image, const std::string& coder, double imageWidth, double imageHeight,
                        const ThumbnailSize& size, const std::string& quality, const std::string& output) {
  ThumbnailStep s;
  s.input = image;
  s.output = output;
  s.inputCoder = coder;
  s.outputCoder = "jpeg";
  s.arguments = {"-s", "format", "jpeg", "formatOptions", quality};
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  // "-Z" is left out when the box covers the image both ways, so a small image is re-encoded but
  // not enlarged. With a 100 x 100 box, an 80 x 60 image keeps its size, while an 80 x 120 one is
  // scaled.
  if (!(w >= imageWidth && h >= imageHeight)) s.arguments.insert(s.arguments.end(), {"-Z", formattedSize(size)});
  s.arguments.insert(s.arguments.end(), {image, "--out", output});
  return s;
}

std::optional<ThumbnailStep> cropStep(const std::string& image, const std::string& coder, double imageWidth,
                                      double imageHeight, double side, const std::string& output) {
  const double shorter = std::min(imageWidth, imageHeight);
  // No crop for a square image, or when the shorter side is below the wanted one. For side 256,
  // 4000 x 3000 is cropped to 3000 x 3000, but 300 x 200 is not cropped and the caller scales the
  // whole image.
  if (imageWidth == imageHeight || side > shorter) return std::nullopt;
  ThumbnailStep s;
  s.input = image;
  s.output = output;
  s.inputCoder = coder;
  s.outputCoder = "png";  // a lossless intermediate, scaled right after
  s.arguments = {"-c", formattedSide(shorter), formattedSide(shorter), image, "--out", output};
  return s;
}

// Yields three to five steps: one for the intermediate size, then one or two for each smaller
// size. `mirrorFolder` is joined as plain text and so must end with a slash; the suffix follows
// the full name, as in "a.jpg_THINT".
std::vector<ThumbnailStep> thumbnailSteps(const std::string& image, double width, double height,
                                          const std::string& mirrorFolder) {
  const std::string name = std::filesystem::path(image).filename().string();
  const std::string coder = imageCoderForPath(image).value_or("");
  std::vector<ThumbnailStep> steps;
  steps.push_back(scaleStep(image, coder, width, height, kIntermediateSize, "62", mirrorFolder + name + "_THINT"));
  struct Small {
    const char* suffix;
    ThumbnailSize size;
    const char* quality;
  };
  for (const Small& t : {Small{"_THSML", kSmallSize, "62"}, Small{"_THTIN", kTinySize, "80"}}) {
    const std::string out = mirrorFolder + name + t.suffix;
    if (auto crop = cropStep(image, coder, width, height, t.size.width, out)) {
      const double shorter = std::min(width, height);
      steps.push_back(*crop);
      // Works on the cropped square, hence the crop's coder and the shorter side for both
      // dimensions. Input and output are the same path, so the runner must not truncate the file
      // before it has been read.
      steps.push_back(scaleStep(out, crop->outputCoder, shorter, shorter, t.size, t.quality, out));
    } else {
      steps.push_back(scaleStep(image, coder, width, height, t.size, t.quality, out));
    }
  }
  return steps;
}

// imageMagickCommand puts these ahead of the input because ImageMagick handles its arguments from
// left to right; placed later, they would not yet hold while the image is being read.
const std::vector<std::string>& imageToolLimits() {
  static const std::vector<std::string> limits{"-limit", "memory", "256MiB", "-limit", "map",  "512MiB",
                                               "-limit", "disk",   "1GiB",   "-limit", "width", "16KP",
                                               "-limit", "height", "16KP",   "-limit", "area", "128MP",
                                               "-limit", "time",   "120"};
  return limits;
}

// For a jpeg scaled with quality 62 into 640 x 480, the result is the limits, then "jpeg:-",
// "-quality", "62", "-resize", "640x480", "jpeg:-". The explicit coder matters because a stream
// has no file name to tell the format.
ImageMagickCommand imageMagickCommand(const ThumbnailStep& step) {
  ImageMagickCommand c;
  c.arguments = imageToolLimits();
  c.arguments.push_back(step.inputCoder + ":-");
  const auto& a = step.arguments;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "-Z" && i + 1 < a.size()) {
      // scaleStep writes "WxH", so each half is parsed and rounded by itself. std::stod throws on
      // text that is not a number.
      const auto x = a[i + 1].find('x');
      const std::string geometry = x == std::string::npos
                                       ? pixels(std::stod(a[i + 1]))
                                       : pixels(std::stod(a[i + 1].substr(0, x))) + "x" +
                                             pixels(std::stod(a[i + 1].substr(x + 1)));
      c.arguments.insert(c.arguments.end(), {"-resize", geometry});
      ++i;
    } else if (a[i] == "-c" && i + 2 < a.size()) {
      // Only the first of the two sides is read, as cropStep writes the same value twice.
      // "+repage" then drops the canvas offset that the crop leaves behind, which could otherwise
      // be stored with the output.
      const std::string side = pixels(std::stod(a[i + 1]));
      c.arguments.insert(c.arguments.end(), {"-gravity", "center", "-crop", side + "x" + side + "+0+0", "+repage"});
      // Steps over both side values, so that they are not examined as options.
      i += 2;
    } else if (a[i] == "formatOptions" && i + 1 < a.size()) {
      c.arguments.insert(c.arguments.end(), {"-quality", a[i + 1]});
      ++i;
    }
    // "-s format jpeg", the paths and "--out" are carried by the coders and the streams.
  }
  c.arguments.push_back(step.outputCoder + ":-");
  return c;
}

}  // namespace tarsel
