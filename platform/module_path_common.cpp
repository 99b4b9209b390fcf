/*
 * Splits the path of the executable or of a loaded module at its last separator to get its folder
 * or its file name.
 */
#include "platform/module_path.h"

namespace qor_platform {

namespace {

std::string FolderPart(const std::string& path) {
  auto slash = path.rfind(kPathSeparator);
  // A path with no separator yields an empty folder, not the path itself.
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

}  // namespace

std::string ExecutableDir() { return FolderPart(ExecutablePath()); }

std::string ModuleFolderOf(const void* address) { return FolderPart(ModulePathOf(address)); }

std::string ExecutableName() {
  std::string path = ExecutablePath();
  auto slash = path.rfind(kPathSeparator);
  // Without a separator the whole path is the name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qor_platform
