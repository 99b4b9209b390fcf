// The sample host's shared pieces: loading a deliverable like the engine
// does, the table of commands that each host_<part>.cpp adds to, the
// command-line rules every command follows, and its exit codes.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace samplehost {

// Exit codes of every command (and of the program).
enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,       // the library reported a failure; the reason is printed
  kExitUsage = 2,        // unknown command or option, a missing or bad value
  kExitNo = 3,           // the answer is no (no camera-motion track, no metadata)
  kExitCannotOpen = 4,   // the input file cannot be opened
  kExitNoLibrary = 5,    // a library or one of its exports cannot be loaded
};

// One line per exit code, for the help text.
const char* ExitCodeHelp();

// What the demo's metadata step writes into the clip, and the analyzer step
// reads back: the vendor texts of model 1 and this firmware.
struct DemoVendorTexts {
  static constexpr const char* kMaker = "Tovanel";
  static constexpr int kModelArgument = 1;
  static constexpr const char* kModel = "Zerin Kel";
  static constexpr const char* kFirmware = "1.2.3";
};

// What every demo step gets: a scratch folder and a generated clip.
struct DemoContext {
  std::string workDir;   // created by main, kept after the run
  std::string clipPath;  // a short H.264 + AAC MP4 made by the ffmpeg command line
};

struct Command {
  const char* name;     // first argument on the command line
  const char* usage;    // the arguments, one line
  const char* summary;  // what it does, printed by "help" and "<name> --help"
  int order;            // place in the help and the demo run (lower first)
  int (*run)(const std::vector<std::string>& args);  // args after the name; an ExitCode
  int (*demo)(const DemoContext& context);           // null: not part of the demo; 0 passes
};

// Adds a command; used through a static object in each host_*.cpp.
bool RegisterCommand(const Command& command);
// Every command, in their order.
std::vector<Command> Commands();

// Options a command accepts: "--name" with a value, or a flag without one.
struct OptionSpec {
  const char* name;       // "--stitch"
  const char* valueName;  // "TEXT"; null for a flag
};

struct Arguments {
  std::map<std::string, std::string> options;  // given options; flags map to ""
  std::vector<std::string> positional;         // everything else, in order
  bool Has(const std::string& name) const { return options.count(name) != 0; }
};

// Splits a command's arguments into options and positional arguments. An
// argument starting with "-" (before a "--", which ends the options) must be
// one of `specs`; an option that takes a value must have one. Otherwise
// prints the reason and the command's usage and returns false.
bool ParseArguments(const char* command, const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                    Arguments* out);
// Prints "qor_samplehost <command>: <reason>" and the command's usage to
// standard error; returns kExitUsage.
int UsageError(const char* command, const std::string& reason);
// A whole decimal number in [min, max]; false for anything else.
bool ParseInteger(const std::string& text, long long min, long long max, long long* out);

// Prints "qor_samplehost <command>: <reason>" to standard error.
void Report(const char* command, const std::string& reason);
// True when `path` opens for reading; otherwise reports why and returns
// false (the caller exits with kExitCannotOpen).
bool CheckReadable(const char* command, const std::string& path);

// The arguments of a player command, "URL|FILE [SECONDS]", as the player
// core takes them: URLs ("scheme://...") and the camera's raw TCP address
// ("a.b.c.d[:port]") stay as they are, a bare path becomes a "file://" URL
// of its absolute path; SECONDS (1 to 86400) defaults to `defaultSeconds`.
// kExitOk, or the exit code after the reason was printed.
int ParsePlayArguments(const char* command, const std::vector<std::string>& args, int defaultSeconds,
                       std::string* url, int* seconds);

// <folder of this program>/../lib/lib<name>.so; on Windows <name>.dll beside
// the program.
std::string LibraryPath(const std::string& name);
// Opens LibraryPath(name), as the engine loads a plug-in by path. Returns
// null and prints the loader's reason on failure.
void* OpenLibrary(const std::string& name);
// Looks an export up by name; prints and returns null when it is missing.
void* Export(void* library, const char* name);

template <typename Fn>
Fn ExportAs(void* library, const char* name) {
  return reinterpret_cast<Fn>(Export(library, name));
}

// The file the libraries that log (the logger, the player core) write into:
// the host names it once, as a host's start-up does, before the first
// library logs. Empty when the logger library cannot be loaded.
const std::string& LibraryLogFile();

// What a code of the player core's state callback (or of an export) means,
// in a line; whether the player goes on after it (a warning).
const char* PlayerCodeMeaning(int code);
bool PlayerCodeIsWarning(int code);
// What an error of the live-stream plug-in's GetState means, in a line.
const char* TidewireErrorMeaning(int error);

// One lens's panorama mesh from a stitching-parameter text, through
// vertiloom's kept-mesh road (GenerateMeshByEncryptStringWin, then
// CopyMeshData): per vertex of the 181 x 91 grid (longitude, latitude, 0) in
// degrees and (u, v, weight), and the triangles' indices (none when the text
// has no such lens or no usable values). 0, kLensMeshNoLibrary, or the
// export's own failure code (the lens maths cannot run).
struct LensMesh {
  int vertexCount = 0;
  std::vector<float> positions;
  std::vector<float> texture;
  std::vector<int> indices;
};
constexpr int kLensMeshNoLibrary = -1000;
int BuildLensMesh(const std::string& text, int lens, float aspect, LensMesh* mesh);

// Runs a program (searched in PATH) with the given arguments and waits for it.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace samplehost
