// The kernel's add-on loader: maps an ELF32 i386 shared object's segments,
// applies its relocations and binds every import against the kernel's export
// table only, as the BeOS kernel loads a driver. No dlopen: the add-on's
// calloc, free, open and write are the kernel's, never the host's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/util/error.h"

namespace sim {

// Resolves one imported symbol; nullptr when the kernel does not export it.
using ImportResolver = std::function<void*(std::string_view name)>;

class LoadedImage {
 public:
  ~LoadedImage();  // unmaps the image
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  // Address of an exported (defined, global, default-visibility) symbol.
  void* symbol(std::string_view name) const;
  std::vector<std::string> exported_symbols() const;
  uintptr_t load_address() const;  // for gdb: add-symbol-file <path> -o <load_address>
  // The mapped span of the image's segments: [first byte, first byte + size).
  uintptr_t mapped_start() const;
  size_t mapped_size() const;
  const std::string& path() const;

  struct Impl;
  explicit LoadedImage(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads the add-on at path (a file of at most max_input_file_size bytes).
// An error names the file ("<path>: <what>"; a bad import: "<path>:
// unresolved import '<name>'"). Imports are bound with resolve; an import it
// does not know fails the load, and nothing of the file stays mapped; a weak import
// it does not know binds to 0. Only where the file carries constructors
// (sanitizer or coverage builds) are the runtime symbols of those builds
// (__asan_*, __ubsan_*, __sanitizer_*, __gcov_*, __llvm_*, __lsan_*, __tsan_*,
// __gmon_start__) taken from the host process. Constructors run before this
// returns; destroying the image runs the destructors, then unmaps it.
Result<std::unique_ptr<LoadedImage>> load_image(const std::string& path, const ImportResolver& resolve);

}  // namespace sim
