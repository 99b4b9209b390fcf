// Camera-motion track test: a "camm" sample description in any track.
#include <cstdio>
#include <cstring>
#include <memory>

#include "gyrometa/gyrometa.h"
#include "utils.h"

namespace spherical {
namespace {

void printLine() { std::printf("\n"); }

// Children of container with the given type (leaves have none).
template <typename Fn>
void forEachChild(Box* box, const char* type, Fn fn) {
  // A null box, or one whose type() is not 1, gets no callback, so the nested walk below stops
  // quietly at any missing or leaf level instead of casting it to Container.
  if (!box || box->type() != 1) return;
  for (Box* child : static_cast<Container*>(box)->m_children)
    if (child->m_name == boxName(type)) fn(child);
}

}  // namespace
}  // namespace spherical

using namespace spherical;

namespace {

bool hasCammTrack(const char* path) {
  if (!path) {
    std::printf("isGoogleStreetViewVideo error inFileChars == null");
    printLine();
    return false;
  }
  // Any path that contains ".mp4" somewhere passes, matched case-sensitively; the length test
  // turns away strings shorter than four characters.
  if (std::strlen(path) < 4 || !std::strstr(path, ".mp4")) {
    std::printf("isGoogleStreetViewVideo error must be mp4 file %s", path);
    printLine();
    return false;
  }
  InputStream input;
  if (!input.open(path, false, PathText::kCodePage)) {
    std::printf("isGoogleStreetViewVideo error \"%s\" does not exist or do not have permission.", path);
    printLine();
    return false;
  }
  std::unique_ptr<Mpeg4Container> tree(Mpeg4Container::load(input));
  // Closing the stream before the walk is possible because the walk only reads child lists and box
  // names already held in the loaded tree.
  input.close();
  if (!tree) {
    std::printf("isGoogleStreetViewVideo, file could not be opened.");
    printLine();
    return false;
  }
  bool found = false;
  // Walks every trak down through mdia, minf, stbl and stsd; a camm entry in any track's sample
  // descriptions sets found, and the walk still visits the remaining tracks.
  forEachChild(tree->m_moovBox, "trak", [&](Box* trak) {
    forEachChild(trak, "mdia", [&](Box* mdia) {
      forEachChild(mdia, "minf", [&](Box* minf) {
        forEachChild(minf, "stbl", [&](Box* stbl) {
          forEachChild(stbl, "stsd", [&](Box* stsd) {
            forEachChild(stsd, "camm", [&](Box*) { found = true; });
          });
        });
      });
    });
  });
  return found;
}

}  // namespace

extern "C" GYROMETA_API bool isGoogleStreetViewVideo(const char* path) {
  return withoutThrowing(false, [&] { return hasCammTrack(path); });
}
