#include "sim/loader/coverage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// The coverage runtime's registrations, present only in a process linked
// with one (a libFuzzer build); elsewhere they are null.
extern "C" {
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
__attribute__((weak)) void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);
}

namespace sim::coverage {
namespace {

// One add-on file's counters as the fuzzer sees them, for the life of the
// process: the fuzzer reads them until it exits.
struct Lasting {
  size_t size = 0;
  std::unique_ptr<uint8_t[]> counters;
  bool registered = false;           // handed to the fuzzer
  std::unique_ptr<uintptr_t[]> pcs;  // the first load's table, copied
};

// A load's counters, inside its image.
struct Live {
  uint8_t* begin;
  uint8_t* end;
  Lasting* lasting;
};

struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, size_t>, Lasting> lasting;  // by file and size
  std::vector<Live> live;
  std::string loading;  // the file whose constructors are running
};

// Never destroyed: the fuzzer may read the lasting counters as it exits.
Registry& registry()
{
  static Registry* instance = new Registry;
  return *instance;
}

Lasting& lasting_for(Registry& r, size_t size)
{
  Lasting& l = r.lasting[{r.loading, size}];
  if (!l.counters) {
    l.size = size;
    l.counters = std::make_unique<uint8_t[]>(size);
    std::memset(l.counters.get(), 0, size);
  }
  return l;
}

void counters_init(uint8_t* begin, uint8_t* end)
{
  if (begin >= end)
    return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const size_t size = static_cast<size_t>(end - begin);
  Lasting& l = lasting_for(r, size);
  if (!l.registered && __sanitizer_cov_8bit_counters_init != nullptr)
    __sanitizer_cov_8bit_counters_init(l.counters.get(), l.counters.get() + size);
  l.registered = true;
  r.live.push_back({begin, end, &l});
}

// The table holds a (PC, flags) pair per counter.
void pcs_init(const uintptr_t* begin, const uintptr_t* end)
{
  if (begin >= end)
    return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const size_t words = static_cast<size_t>(end - begin);
  Lasting& l = lasting_for(r, words / 2);
  if (l.pcs)
    return;
  l.pcs = std::make_unique<uintptr_t[]>(words);
  std::copy(begin, end, l.pcs.get());
  if (__sanitizer_cov_pcs_init != nullptr)
    __sanitizer_cov_pcs_init(l.pcs.get(), l.pcs.get() + words);
}

}  // namespace

void* registration_import(std::string_view name)
{
  if (name == "__sanitizer_cov_8bit_counters_init")
    return reinterpret_cast<void*>(&counters_init);
  if (name == "__sanitizer_cov_pcs_init")
    return reinterpret_cast<void*>(&pcs_init);
  return nullptr;
}

LoadingScope::LoadingScope(const std::string& path)
{
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.loading = path;
}

LoadingScope::~LoadingScope()
{
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.loading.clear();
}

void unmapping(uintptr_t begin, uintptr_t end)
{
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto inside = [&](const Live& live) {
    const auto at = reinterpret_cast<uintptr_t>(live.begin);
    return at >= begin && at < end;
  };
  for (const Live& live : r.live) {
    if (!inside(live))
      continue;
    uint8_t* into = live.lasting->counters.get();
    const size_t size = std::min(live.lasting->size, static_cast<size_t>(live.end - live.begin));
    for (size_t i = 0; i < size; i++) {
      const unsigned sum = into[i] + live.begin[i];
      into[i] = static_cast<uint8_t>(std::min(sum, 255u));
    }
  }
  r.live.erase(std::remove_if(r.live.begin(), r.live.end(), inside), r.live.end());
}

const uint8_t* lasting_counters(const std::string& path, size_t size)
{
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.lasting.find({path, size});
  return found == r.lasting.end() ? nullptr : found->second.counters.get();
}

}  // namespace sim::coverage
