// Reading the spherical metadata back: the MP4 road (XML in the video tracks'
// uuid boxes), the common lookup of the getters and the getter exports.
#include <mxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gyrometa/gyrometa.h"
#include "utils.h"

namespace spherical {

namespace {

void printLine() { std::printf("\n"); }

// Used to prefer an rdf:SphericalVideo element that declares this xmlns:rdf value.
const char kRdfNamespace[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// Names accepted into a TagMap on the MP4 road; a getter there finds only names that isKnownTag
// accepts.
const char* const kKnownTags[] = {"Spherical",
                                  "Stitched",
                                  "StitchingSoftware",
                                  "ProjectionType",
                                  "SourceCount",
                                  "StereoMode",
                                  "InitialViewHeadingDegrees",
                                  "InitialViewPitchDegrees",
                                  "InitialViewRollDegrees",
                                  "Timestamp",
                                  "CroppedAreaImageWidthPixels",
                                  "CroppedAreaImageHeightPixels",
                                  "FullPanoWidthPixels",
                                  "FullPanoHeightPixels",
                                  "CroppedAreaLeftPixels",
                                  "CroppedAreaTopPixels",
                                  "QorStitchParam",
                                  "QorDeviceSN",
                                  "QorStitchDistance",
                                  "QorFirstFrameUsUTC"};

// A tag counts as known when its first four characters match a known name's.
bool isKnownTag(const std::string& name) {
  // Matching is on four characters only: "CroppedAnything" passes through "Crop", while a name
  // shorter than four never matches, because its terminator differs from every known name's fourth
  // character.
  for (const char* known : kKnownTags)
    if (std::strncmp(name.c_str(), known, 4) == 0) return true;
  return false;
}

// Only the element's first child is examined; an empty element, or one whose first child is
// another element, yields an empty string.
std::string elementText(mxml_node_t* element) {
  mxml_node_t* child = mxmlGetFirstChild(element);
  if (!child) return std::string();
  if (mxmlGetType(child) == MXML_OPAQUE) {
    const char* text = mxmlGetOpaque(child);
    return text ? text : "";
  }
  if (mxmlGetType(child) == MXML_TEXT) {
    const char* text = mxmlGetText(child, nullptr);
    return text ? text : "";
  }
  return std::string();
}

// The MP4 road's result text; overwritten by the next MP4 lookup.
std::string& mp4ResultText() {
  // Shared by every MP4 lookup; the pointer parseMediaMetadata returns points into it.
  static std::string text;
  return text;
}

}  // namespace

mxml_node_t* loadXmlText(const std::string& text) {
  // The loaded document hangs under this wrapper, so deleting the wrapper frees everything; on a
  // failed load the wrapper is freed and null returned.
  mxml_node_t* top = mxmlNewElement(MXML_NO_PARENT, "gyrometa-top");
  if (!top) return nullptr;
  // MXML_OPAQUE_CALLBACK keeps each element's text whole, spaces included, as the opaque node
  // elementText reads.
  if (!mxmlLoadString(top, text.c_str(), MXML_OPAQUE_CALLBACK)) {
    mxmlDelete(top);
    return nullptr;
  }
  return top;
}

// Only ".mp4" or ".MP4" anywhere in the path counts; ".mov" or ".Mp4" paths take the JPEG road in
// parseMediaMetadata.
bool pathLooksMp4(const char* path) { return std::strstr(path, ".mp4") || std::strstr(path, ".MP4"); }

TagMap Utils::parse_spherical_xml(const std::string& text) {
  TagMap tags;
  mxml_node_t* doc = loadXmlText(text);
  if (!doc) {
    std::printf("\t\tParser Error on XML %s", text.c_str());
    printLine();
    return tags;
  }
  // An element declaring the RDF namespace is preferred; failing that, any rdf:SphericalVideo
  // element is used.
  mxml_node_t* video = mxmlFindElement(doc, doc, "rdf:SphericalVideo", "xmlns:rdf", kRdfNamespace, MXML_DESCEND);
  if (!video) video = mxmlFindElement(doc, doc, "rdf:SphericalVideo", nullptr, nullptr, MXML_DESCEND);
  if (!video) {
    std::printf("\t\tError could not find tag : \"rdf:SphericalVideo\"");
    printLine();
    mxmlDelete(doc);
    return tags;
  }
  // Only direct children are read; the prefix up to the first colon is dropped, so
  // "GSpherical:QorDeviceSN" is stored as "QorDeviceSN", and a repeated name keeps its last value.
  for (mxml_node_t* node = mxmlGetFirstChild(video); node; node = mxmlGetNextSibling(node)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    const char* full = mxmlGetElement(node);
    if (!full) continue;
    const char* colon = std::strchr(full, ':');
    std::string name = colon ? colon + 1 : full;
    std::string value = elementText(node);
    if (isKnownTag(name)) {
      tags[name] = value;
    } else {
      std::printf("\t\tUnknown: %s=%s", name.c_str(), value.c_str());
      printLine();
    }
  }
  mxmlDelete(doc);
  // m_tags holds the most recently parsed XML, which across tracks is the last track's.
  m_tags = tags;
  return tags;
}

std::unique_ptr<ParsedMetadata> Utils::parse_spherical_mpeg4(Mpeg4Container* tree, InputStream& input) {
  if (!tree || !tree->m_moovBox || tree->m_moovBox->type() != 1) return nullptr;
  std::unique_ptr<ParsedMetadata> parsed(new ParsedMetadata());
  // One budget of maxHeldTotal covers the XML of all tracks; each box must also fit maxHeldLeaf,
  // and an oversized box is skipped without using budget.
  const LoadLimits limits;
  uint64_t xmlBudget = limits.maxHeldTotal;
  int trackIndex = 0;
  for (Box* child : static_cast<Container*>(tree->m_moovBox)->m_children) {
    if (child->m_name != boxName("trak")) continue;
    // The index advances before the type check, so names follow trak order: the third trak is
    // "Track 2" even if an earlier one is not a container.
    std::string trackName = "Track " + std::to_string(trackIndex++);
    if (child->type() != 1) continue;
    for (Box* box : static_cast<Container*>(child)->m_children) {
      uint8_t id[16];
      if (box->m_name == boxName("uuid") && box->m_contentSize >= 16 && box->readContent(input, 0, id, 16) &&
          std::memcmp(id, kSphericalUuid, 16) == 0) {
        // The XML of all tracks together is read no further than a tree
        // would hold, whatever the boxes declare.
        const uint64_t length = box->m_contentSize - 16;
        // A read that later fails has still taken its length from the budget.
        if (length > limits.maxHeldLeaf || length > xmlBudget) continue;
        xmlBudget -= length;
        std::string xml(static_cast<size_t>(length), '\0');
        // A second matching uuid in the same track replaces the first one's tags.
        if (box->readContent(input, 16, &xml[0], xml.size())) (*parsed)[trackName] = parse_spherical_xml(xml);
      } else if (box->m_name == boxName("mdia") && box->type() == 1) {
        for (Box* minf : static_cast<Container*>(box)->m_children) {
          if (minf->m_name != boxName("minf") || minf->type() != 1) continue;
          for (Box* stbl : static_cast<Container*>(minf)->m_children) {
            if (stbl->m_name != boxName("stbl") || stbl->type() != 1) continue;
            for (Box* stsd : static_cast<Container*>(stbl)->m_children) {
              if (stsd->m_name != boxName("stsd") || stsd->type() != 1) continue;
              for (Box* entry : static_cast<Container*>(stsd)->m_children) {
                // SA3D boxes of sound sample entries are only printed; nothing from them enters
                // the result.
                if (!isSoundSampleEntry(entry->m_name) || entry->type() != 1) continue;
                for (Box* sa3d : static_cast<Container*>(entry)->m_children) {
                  // The cast requires boxes named SA3D to be SA3DBox objects.
                  if (sa3d->m_name == boxName("SA3D")) static_cast<SA3DBox*>(sa3d)->print_box();
                }
              }
            }
          }
        }
      }
    }
  }
  // A tree with no spherical uuid gives an empty map, not null.
  return parsed;
}

std::unique_ptr<ParsedMetadata> Utils::parse_mpeg4(const char* path) {
  InputStream input;
  if (!input.open(path, false, PathText::kUtf8)) {
    std::printf("Error \"%s\" does not exist or do not have permission", path);
    printLine();
    return nullptr;
  }
  std::unique_ptr<Mpeg4Container> tree(Mpeg4Container::load(input));
  if (!tree) {
    std::printf("Error, file could not be opened");
    printLine();
    return nullptr;
  }
  // The stream must stay open here because the uuid contents are read from it through readContent.
  return parse_spherical_mpeg4(tree.get(), input);
}

std::unique_ptr<ParsedMetadata> Utils::parse_metadata(const char* path) {
  const char* dot = std::strrchr(path, '.');
  // Only the text after the last dot is compared, case-sensitively, over four characters.
  if (dot && (std::strncmp(dot, ".mp4", 4) == 0 || std::strncmp(dot, ".mov", 4) == 0)) return parse_mpeg4(path);
  std::printf("Unknown file type");
  printLine();
  return nullptr;
}

namespace {
// Declared ahead because its definition follows, in a later anonymous namespace.
const char* jpegRoad(const char* path, const char* name);
}

const char* parseMediaMetadata(const char* path, const char* name) {
  return withoutThrowing(static_cast<const char*>(nullptr), [&]() -> const char* {
    if (!path || !*path) {
      std::printf("Parse Please provide an input file");
      printLine();
      return nullptr;
    }
    if (!pathLooksMp4(path)) return jpegRoad(path, name);
    Utils utils;
    std::unique_ptr<ParsedMetadata> parsed = utils.parse_metadata(path);
    if (!parsed) return nullptr;
    // The first track in ParsedMetadata's iteration order that holds the name wins.
    for (const auto& track : *parsed) {
      auto tag = track.second.find(name);
      if (tag != track.second.end()) {
        // Copying into the static string keeps the pointer valid after parsed is freed, until the
        // next MP4 lookup.
        mp4ResultText() = tag->second;
        return mp4ResultText().c_str();
      }
    }
    return nullptr;
  });
}

namespace {

// The JPEG road's result text; overwritten by the next JPEG lookup.
std::string& jpegResultText() {
  static std::string text;
  return text;
}

const char* jpegRoad(const char* path, const char* name) {
  mxml_node_t* doc = getJpepMxmlNode(path);
  if (!doc) {
    std::printf("parseMediaMetadata Parser Error on XML %s", name);
    printLine();
    return nullptr;
  }
  mxml_node_t* description =
      mxmlFindElement(doc, doc, "rdf:Description", "GPano:QorStitchParam", nullptr, MXML_DESCEND);
  if (!description) {
    std::printf("parseMediaMetadata can't find node rdf:Description %s", name);
    printLine();
    mxmlDelete(doc);
    return nullptr;
  }
  // Cleared so that a missing attribute gives an empty string here, whereas the MP4 road returns
  // null.
  std::string& text = jpegResultText();
  text.clear();
  std::string attribute = std::string("GPano:") + name;
  const char* value = mxmlElementGetAttr(description, attribute.c_str());
  if (value) text = value;
  // value points into doc, so it is copied before doc is deleted.
  mxmlDelete(doc);
  return text.c_str();
}

}  // namespace

}  // namespace spherical

using namespace spherical;

extern "C" {

GYROMETA_API const char* getQorStitchParam(const char* path) { return parseMediaMetadata(path, "QorStitchParam"); }

GYROMETA_API const char* getDeviceSN(const char* path) { return parseMediaMetadata(path, "QorDeviceSN"); }

GYROMETA_API const char* getStitchDistance(const char* path) {
  return parseMediaMetadata(path, "QorStitchDistance");
}

GYROMETA_API int64_t getFirstFrameUsUTC(const char* path) {
  const char* text = parseMediaMetadata(path, "QorFirstFrameUsUTC");
  if (!text) return 0;
  // Base 0 takes decimal, "0x" hex and leading-zero octal: "0x10" gives 16; text that does not
  // parse, or a missing tag, gives 0.
  return static_cast<int64_t>(std::strtoll(text, nullptr, 0));
}

GYROMETA_API bool getUseOpticalFlow(const char* path) {
  const char* text = parseMediaMetadata(path, "QorUseOpticalFlow");
  // Only the exact text "1" counts as true.
  return text && std::strcmp(text, "1") == 0;
}

GYROMETA_API const char* getHeading(const char* path) { return parseMediaMetadata(path, "PoseHeadingDegrees"); }

GYROMETA_API const char* getRotationVector(const char* path) {
  return parseMediaMetadata(path, "QorRotationVector");
}

GYROMETA_API const char* getVerticalVector(const char* path) {
  return parseMediaMetadata(path, "QorVerticalVector");
}

GYROMETA_API const char* setUseOpticalFlow(const char* path, bool flag) {
  return withoutThrowing(static_cast<const char*>(""),
                         [&] { return setMediaMetadata(path, "QorUseOpticalFlow", flag ? "1" : "0"); });
}

GYROMETA_API const char* getDeviceSNFromZerin(void) {
  // Rereads the serial file on each call; the pointer is into the shared serial string, which the
  // next readDeviceSerial, including one from generate_spherical_xml, replaces.
  return withoutThrowing(static_cast<const char*>(""), [] { return readDeviceSerial().c_str(); });
}

}  // extern "C"
