// The generator, injector and parser of the spherical metadata. One Utils
// lives on the stack of each export call.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "box.h"

typedef struct _mxml_node_s mxml_node_t;

namespace spherical {

// What gyrometa injects: the video XML. (Spatial-audio metadata is not injected.)
struct Metadata {
  std::string m_videoXml;
};

using TagMap = std::map<std::string, std::string>;
// Track name ("Track " + index among moov's trak boxes) to its tags.
using ParsedMetadata = std::map<std::string, TagMap>;

extern const uint8_t kSphericalUuid[16];

class Utils {
 public:
  std::string generate_spherical_xml(const char* stitchParam, const char* stitchDistance, int64_t firstFrameUsUTC);
  int inject_metadata(const char* path, const Metadata& metadata, int model, const char* firmware,
                      bool printStructure);
  int inject_mpeg4(const char* path, const Metadata& metadata, int model, const char* firmware, bool printStructure);
  bool mpeg4_add_spherical(Mpeg4Container* tree, InputStream& input, const std::string& xml, int model,
                           const char* firmware);
  Box* make_vendor_udta(int model, const char* firmware);

  std::unique_ptr<ParsedMetadata> parse_metadata(const char* path);
  std::unique_ptr<ParsedMetadata> parse_mpeg4(const char* path);
  std::unique_ptr<ParsedMetadata> parse_spherical_mpeg4(Mpeg4Container* tree, InputStream& input);
  TagMap parse_spherical_xml(const std::string& text);

  std::string m_sphericalXml;
  TagMap m_tags;
};

// Escapes the five XML special characters; other bytes stay as they are.
std::string xmlEscape(const std::string& value);

// The function-static device-serial text shared by the generator and
// getDeviceSNFromZerin; refilled from the serial file by readDeviceSerial.
std::string& deviceSerialText();
const std::string& readDeviceSerial();

// Parses text with every value as opaque text under a private top node that
// owns every node the text makes (a text with several top-level elements
// leaves none behind). Null when the text does not parse; else delete with
// mxmlDelete.
mxml_node_t* loadXmlText(const std::string& text);

// JPEG road.
mxml_node_t* getJpepMxmlNode(const char* path);
// The XMP document of a JPEG read from a stream; the caller deletes it.
mxml_node_t* readXmpDocument(InputStream& input);
const char* parseMediaMetadata(const char* path, const char* name);
const char* setMediaMetadata(const char* path, const char* name, const char* value);

// Whether the path holds ".mp4" or ".MP4" (the getters' road choice).
bool pathLooksMp4(const char* path);

// Runs an export's body. The host calls through C, so nothing may unwind
// into it: an allocation that fails (or any other exception) becomes the
// export's failure result.
template <typename T, typename Body>
T withoutThrowing(T failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::printf("Error, out of memory");
  } catch (...) {
    std::printf("Error, unexpected failure");
  }
  std::printf("\n");
  return failure;
}

}  // namespace spherical
