// Linux form: the stand-in's "bytecode" is a marker and the entry point's
// name; the pass's model is registered by the library that owns the pass.
#include "platform/shader_compiler.h"

#include <cstring>
#include <map>
#include <mutex>

namespace qor_platform {

namespace {
constexpr char kMarker[] = "QORHLSL";  // with its terminating zero, then the entry's name

std::mutex g_modelsLock;
std::map<std::string, ShaderModel>& Models() {  // guarded by g_modelsLock
  static std::map<std::string, ShaderModel> models;
  return models;
}
}  // namespace

bool CompileShader(const std::string& source, const char* entry, const char* target, std::vector<uint8_t>* bytecode,
                   std::string* error) {
  if (!entry || !target || source.find(entry) == std::string::npos) {
    if (error) *error = "no such entry point";
    return false;
  }
  bytecode->assign(kMarker, kMarker + sizeof kMarker);
  bytecode->insert(bytecode->end(), entry, entry + std::strlen(entry));
  return true;
}

void RegisterShaderModel(const char* entry, ShaderModel model) {
  std::lock_guard<std::mutex> lock(g_modelsLock);
  Models().emplace(entry, model);
}

ShaderModel ShaderModelOf(const void* bytecode, size_t length) {
  const auto* bytes = static_cast<const char*>(bytecode);
  if (!bytes || length <= sizeof kMarker || std::memcmp(bytes, kMarker, sizeof kMarker) != 0) return nullptr;
  const std::string entry(bytes + sizeof kMarker, length - sizeof kMarker);
  std::lock_guard<std::mutex> lock(g_modelsLock);
  auto found = Models().find(entry);
  return found == Models().end() ? nullptr : found->second;
}

}  // namespace qor_platform
