// Coverage of an add-on across its loads, for coverage-guided fuzzing.
//
// An add-on built for coverage registers its counters and the table of the
// code they count from its constructor, once per load, at the addresses
// that load was mapped at. The fuzzer keeps every registration and reads
// the counters after each input, when the add-on loaded for that input has
// been unmapped, and it keeps only so many. So the kernel stands between
// them: the fuzzer is given one lasting copy per add-on file, registered
// once, and the counters of each load are added into it before that load is
// unmapped. In builds without coverage nothing here is called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::coverage {

// The kernel's own function for a coverage registration an add-on imports
// (__sanitizer_cov_8bit_counters_init, __sanitizer_cov_pcs_init), or
// nullptr for any other name.
void* registration_import(std::string_view name);

// Held while a load's constructors run: the registrations they make belong
// to the add-on file at path.
class LoadingScope {
 public:
  explicit LoadingScope(const std::string& path);
  ~LoadingScope();
  LoadingScope(const LoadingScope&) = delete;
  LoadingScope& operator=(const LoadingScope&) = delete;
};

// Called before the image spanning [begin, end) is unmapped: the counters
// registered inside it are added into their lasting copy and forgotten.
void unmapping(uintptr_t begin, uintptr_t end);

// The lasting counters of the add-on file at path with size counters, as
// the fuzzer reads them; nullptr when no load of it registered any.
const uint8_t* lasting_counters(const std::string& path, size_t size);

}  // namespace sim::coverage
