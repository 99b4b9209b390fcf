// Windows form: D3DCompile of d3dcompiler_47.dll, loaded once.
#include "platform/shader_compiler.h"

#include <windows.h>
#include <d3dcompiler.h>

namespace qor_platform {

bool CompileShader(const std::string& source, const char* entry, const char* target, std::vector<uint8_t>* bytecode,
                   std::string* error) {
  // Loaded on the first call. If the load fails, the null pointer stays for the process and every
  // call fails.
  static const pD3DCompile compile = [] {
    HMODULE library = ::LoadLibraryExA("d3dcompiler_47.dll", nullptr, 0);
    return library ? reinterpret_cast<pD3DCompile>(::GetProcAddress(library, "D3DCompile")) : nullptr;
  }();
  if (!compile) {
    if (error) *error = "d3dcompiler_47.dll cannot be loaded";
    return false;
  }
  ID3DBlob* code = nullptr;
  ID3DBlob* messages = nullptr;
  // No include handler is passed, so an #include in the source cannot be resolved.
  const HRESULT hr = compile(source.data(), source.size(), nullptr, nullptr, nullptr, entry, target,
                             D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &messages);
  // Messages are copied even when compilation succeeds, so error may hold warnings.
  if (messages) {
    if (error) error->assign(static_cast<const char*>(messages->GetBufferPointer()), messages->GetBufferSize());
    messages->Release();
  }
  // On failure the bytecode vector is left untouched.
  if (FAILED(hr) || !code) {
    if (code) code->Release();
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(code->GetBufferPointer());
  // bytecode must be non-null.
  bytecode->assign(bytes, bytes + code->GetBufferSize());
  code->Release();
  return true;
}

}  // namespace qor_platform
