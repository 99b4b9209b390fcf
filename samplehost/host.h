// The sample host's shared pieces: loading a deliverable like the engine
// does, and the table of commands that each host_<library>.cpp adds to.
#pragma once
#include <string>
#include <vector>

namespace samplehost {

// What every demo step gets: a scratch folder and a generated clip.
struct DemoContext {
  std::string workDir;   // created by main, kept after the run
  std::string clipPath;  // a short H.264 + AAC MP4 made by the ffmpeg command line
};

struct Command {
  const char* name;   // first argument on the command line
  const char* usage;  // one line, printed by "help"
  int order;          // place in the demo run (lower first)
  int (*run)(const std::vector<std::string>& args);  // args after the name
  int (*demo)(const DemoContext& context);           // null: not part of the demo
};

// Adds a command; used through a static object in each host_*.cpp.
bool RegisterCommand(const Command& command);
std::vector<Command> Commands();

// Opens <folder of this program>/../lib/lib<name>.so, as the engine loads a
// plug-in by path. Returns null and prints dlerror() on failure.
void* OpenLibrary(const std::string& name);
// Looks an export up by name; prints and returns null when it is missing.
void* Export(void* library, const char* name);

template <typename Fn>
Fn ExportAs(void* library, const char* name) {
  return reinterpret_cast<Fn>(Export(library, name));
}

// Runs a program (searched in PATH) with the given arguments and waits for it.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace samplehost
