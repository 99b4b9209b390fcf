#include "platform/module_path.h"

#include <windows.h>

#include <vector>

namespace qor_platform {

std::string ExecutablePath() {
  // GetModuleFileNameA truncates and says so only by filling the buffer:
  // grow until the path fits. The main module, not the calling DLL.
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qor_platform
