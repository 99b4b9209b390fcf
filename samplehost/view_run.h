// The viewer's two ways of running (host_view.cpp chooses): an interactive
// window on SDL2 with an OpenGL 3.3 core context, and a snapshot, one view
// drawn into a headless context and written as a PNG file.
#pragma once
#include <memory>
#include <string>

#include "view_source.h"

namespace samplehost {

struct ViewOptions {
  std::string name;         // what the title calls the input
  ViewSettings view;
  int width = 1280;         // the window's first size, or the snapshot's
  int height = 720;
  std::string snapshot;     // the PNG to write; empty: the window
  double at = 0.0;          // seconds of play before the snapshot; 0: the first picture
};

// Both return an exit code of host.h; the source is stopped when they return.
int RunWindow(const ViewOptions& options, std::unique_ptr<PictureSource> source);
int RunSnapshot(const ViewOptions& options, std::unique_ptr<PictureSource> source);

// One display frame's update of the source; false, with the reason
// printed, once the source has failed.
bool UpdateSource(PictureSource& source);

// Writes width x height RGB pixels (rows top to bottom) as an 8-bit PNG;
// false with the reason.
bool WritePng(const std::string& path, const unsigned char* rgb, int width, int height, std::string* error);

}  // namespace samplehost
