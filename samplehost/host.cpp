#include "host.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/module_path.h"

extern char** environ;

namespace samplehost {
namespace {
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}
}  // namespace

bool RegisterCommand(const Command& command) {
  Table().push_back(command);
  return true;
}

std::vector<Command> Commands() { return Table(); }

void* OpenLibrary(const std::string& name) {
  std::string path = qor_platform::ExecutableDir() + "/../lib/lib" + name + ".so";
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
  return lib;
}

void* Export(void* library, const char* name) {
  if (!library) return nullptr;
  void* sym = ::dlsym(library, name);
  if (!sym) std::fprintf(stderr, "missing export %s\n", name);
  return sym;
}

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace samplehost
