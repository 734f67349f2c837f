// The WebAssembly shell module's command-line reader (tools/wasm-shell): any text is either
// refused or split into well-formed tokens whose words expand without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int wasm_shell_fuzz_one(const char* text);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The shell reads C strings: the text ends at its first NUL, as a command line would.
  std::string text(reinterpret_cast<const char*>(data), size);
  wasm_shell_fuzz_one(text.c_str());
  return 0;
}
