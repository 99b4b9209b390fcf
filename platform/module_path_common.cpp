#include "platform/module_path.h"

namespace qor_platform {

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  auto slash = path.rfind(kPathSeparator);
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

std::string ExecutableName() {
  std::string path = ExecutablePath();
  auto slash = path.rfind(kPathSeparator);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qor_platform
