// The kernel's add-on loader.
//
// A driver comes to the kernel as an i386 ELF shared object that links against
// nothing. The kernel reads the whole file, reserves one address range for all
// of its loadable segments so that they keep the distances the linker gave
// them, copies each segment into place and binds every import against its own
// export table: an add-on calls the kernel's calloc and open, never the host
// process's, and a name the kernel does not export stops the load before any
// add-on code has run. Each load is a fresh copy with fresh globals, as each
// load of a driver is on the target. Once relocated, the segments take the
// protections the linker asked for and the RELRO range turns read-only, so a
// stray write into a relocated table faults here as it would there.
//
// Sanitizer and coverage builds call into their runtimes from the add-on's
// constructors. Those runtimes live in the host process, so for files that
// carry constructors, and only for the runtimes' own names, the kernel looks
// them up in the host; the registrations of coverage counters go to the
// kernel's own functions (coverage.h), which outlast each load.
//
// The add-on's code sits wherever the reservation landed; with
// ZELK_LOADER_VERBOSE set the kernel says where, in the words gdb needs to
// load the add-on's symbols at that offset.
#include "sim/loader/loader.h"

#include "sim/loader/coverage.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/util/text.h"

namespace sim {
namespace {

// Add-ons are small; a larger span means a corrupt header, not a driver.
constexpr uint64_t kMaxSpan = 256u << 20;

uintptr_t page_size()
{
  static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}
uint64_t page_down(uint64_t v) { return v & ~static_cast<uint64_t>(page_size() - 1); }
uint64_t page_up(uint64_t v) { return page_down(v + page_size() - 1); }

// What stops a load names the file.
unexpected<Error> fail(const std::string& path, const std::string& why) { return fail_at(path, 0, why); }

// The address range reserved for one image; releasing it unmaps every segment.
class Reservation {
 public:
  Reservation() = default;
  ~Reservation()
  {
    if (start_ != nullptr)
      ::munmap(start_, length_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  bool reserve(size_t length)
  {
    void* start = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
      return false;
    start_ = start;
    length_ = length;
    return true;
  }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(start_); }

 private:
  void* start_ = nullptr;
  size_t length_ = 0;
};

// The runtimes of sanitizer and coverage builds, which only the host has.
bool is_host_runtime_name(std::string_view name)
{
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "__asan_", "__ubsan_", "__sanitizer_", "__gcov_", "__llvm_", "__lsan_", "__tsan_"};
  return name == "__gmon_start__" ||
         std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

int protection_of(Elf32_Word flags)
{
  return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) |
         ((flags & PF_X) ? PROT_EXEC : 0);
}

}  // namespace

struct LoadedImage::Impl {
  std::string path;
  Reservation memory;
  uintptr_t base = 0;                                      // where the file's vaddr 0 sits
  uint64_t low = 0, high = 0;                              // page-rounded vaddr span of the segments
  std::vector<std::pair<std::string, uintptr_t>> exports;  // in symbol-table order
  std::vector<uintptr_t> finalizers;                       // in the order they run
  bool started = false;                                    // constructors have run

  ~Impl()
  {
    // Destructors run while the image is still mapped; the reservation goes after.
    if (started)
      for (uintptr_t function : finalizers)
        reinterpret_cast<void (*)()>(function)();
    coverage::unmapping(base + static_cast<uintptr_t>(low), base + static_cast<uintptr_t>(high));
  }

  // count objects of T at vaddr, refused unless wholly inside the image.
  template <class T>
  Result<T*> at(uint64_t vaddr, uint64_t count = 1) const
  {
    if (vaddr < low || vaddr > high || count > (high - vaddr) / sizeof(T))
      return fail(path, "address " + hex0x(vaddr) + " lies outside the image");
    return reinterpret_cast<T*>(base + static_cast<uintptr_t>(vaddr));
  }
};

namespace {

// One load, step by step; each step fails the whole load with a message.
class Loader {
 public:
  Loader(const std::string& path, const ImportResolver& resolve)
      : resolve_(resolve), image_(std::make_unique<LoadedImage::Impl>())
  {
    image_->path = path;
  }

  Result<std::unique_ptr<LoadedImage::Impl>> run()
  {
    // The whole file in memory: every later bounds check is against one buffer.
    file_ = TRY(read_file(path()));
    TRY(check_header());
    TRY(map_segments());
    TRY(read_dynamic());
    TRY(bind_symbols());
    TRY(relocate(dynamic_.rel, dynamic_.relsz));
    TRY(relocate(dynamic_.jmprel, dynamic_.pltrelsz));
    TRY(protect());
    TRY(collect_exports());
    // Before any add-on code runs, so a crash in a constructor can be debugged.
    if (std::getenv("ZELK_LOADER_VERBOSE") != nullptr)
      std::fprintf(stderr, "zelk loader: %s loaded at %s (gdb: add-symbol-file %s -o %s)\n", path().c_str(),
                   hex0x(image_->base).c_str(), path().c_str(), hex0x(image_->base).c_str());
    TRY(start());
    return std::move(image_);
  }

 private:
  struct Dynamic {
    Elf32_Addr symtab = 0, strtab = 0, hash = 0, gnu_hash = 0;
    Elf32_Word strsz = 0, syment = sizeof(Elf32_Sym);
    Elf32_Addr rel = 0, jmprel = 0;
    Elf32_Word relsz = 0, pltrelsz = 0, pltrel = DT_REL;
    Elf32_Addr init = 0, fini = 0, init_array = 0, fini_array = 0;
    Elf32_Word init_arraysz = 0, fini_arraysz = 0;
    bool rela = false;
  };

  const std::string& path() const { return image_->path; }
  unexpected<Error> fail_here(const std::string& why) const { return fail(path(), why); }

  template <class T>
  Result<const T*> file_at(uint64_t offset) const
  {
    if (offset > file_.size() || file_.size() - offset < sizeof(T))
      return fail_here("truncated at file offset " + hex0x(offset));
    return reinterpret_cast<const T*>(file_.data() + offset);
  }

  uint8_t file_byte(size_t offset) const { return static_cast<uint8_t>(file_[offset]); }

  Status check_header()
  {
    if (file_.size() < EI_NIDENT || std::memcmp(file_.data(), ELFMAG, SELFMAG) != 0)
      return fail_here("not an ELF file");
    if (file_byte(EI_CLASS) != ELFCLASS32)
      return fail_here("not a 32-bit ELF file (class " + std::to_string(file_byte(EI_CLASS)) + ")");
    if (file_byte(EI_DATA) != ELFDATA2LSB)
      return fail_here("not a little-endian ELF file");
    const auto& header = *TRY(file_at<Elf32_Ehdr>(0));
    if (header.e_machine != EM_386)
      return fail_here("machine " + std::to_string(header.e_machine) + " is not i386 (3)");
    if (header.e_type != ET_DYN)
      return fail_here("ELF type " + std::to_string(header.e_type) + " is not a shared object (3)");
    if (header.e_phentsize != sizeof(Elf32_Phdr))
      return fail_here("unexpected program header size");
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      const auto* segment = TRY(file_at<Elf32_Phdr>(header.e_phoff + uint64_t{i} * sizeof(Elf32_Phdr)));
      if (segment->p_type == PT_LOAD)
        loads_.push_back(*segment);
      if (segment->p_type == PT_DYNAMIC)
        dynamic_segment_ = segment;
      if (segment->p_type == PT_GNU_RELRO)
        relro_ = segment;
    }
    if (loads_.empty())
      return fail_here("has no loadable segment");
    if (dynamic_segment_ == nullptr)
      return fail_here("has no dynamic section");
    return {};
  }

  Status map_segments()
  {
    uint64_t low = UINT64_MAX, high = 0;
    for (const auto& segment : loads_) {
      if (segment.p_filesz > segment.p_memsz)
        return fail_here("segment larger in file than in memory");
      if (uint64_t{segment.p_offset} + segment.p_filesz > file_.size())
        return fail_here("segment at " + hex0x(segment.p_vaddr) + " runs past the end of the file");
      low = std::min(low, page_down(segment.p_vaddr));
      high = std::max(high, page_up(uint64_t{segment.p_vaddr} + segment.p_memsz));
    }
    if (high - low > kMaxSpan)
      return fail_here("segments span " + hex0x(high - low) + " bytes");
    if (!image_->memory.reserve(static_cast<size_t>(high - low)))
      return fail_here(std::string("cannot reserve address space: ") + std::strerror(errno));
    image_->low = low;
    image_->high = high;
    image_->base = image_->memory.start() - static_cast<uintptr_t>(low);
    for (const auto& segment : loads_) {
      const uint64_t first = page_down(segment.p_vaddr);
      const uint64_t last = page_up(uint64_t{segment.p_vaddr} + segment.p_memsz);
      if (::mprotect(TRY(image_->at<unsigned char>(first, last - first)), last - first,
                     PROT_READ | PROT_WRITE) != 0)
        return fail_here(std::string("cannot map segment: ") + std::strerror(errno));
      auto* place = TRY(image_->at<unsigned char>(segment.p_vaddr, segment.p_memsz));
      std::memcpy(place, file_.data() + segment.p_offset, segment.p_filesz);
      std::memset(place + segment.p_filesz, 0, segment.p_memsz - segment.p_filesz);
    }
    return {};
  }

  Status read_dynamic()
  {
    const Elf32_Word count = dynamic_segment_->p_memsz / sizeof(Elf32_Dyn);
    const auto* entries = TRY(image_->at<const Elf32_Dyn>(dynamic_segment_->p_vaddr, count));
    for (Elf32_Word i = 0; i < count && entries[i].d_tag != DT_NULL; ++i) {
      const Elf32_Word value = entries[i].d_un.d_val;
      switch (entries[i].d_tag) {
        case DT_SYMTAB:
          dynamic_.symtab = value;
          break;
        case DT_STRTAB:
          dynamic_.strtab = value;
          break;
        case DT_STRSZ:
          dynamic_.strsz = value;
          break;
        case DT_SYMENT:
          dynamic_.syment = value;
          break;
        case DT_HASH:
          dynamic_.hash = value;
          break;
        case DT_GNU_HASH:
          dynamic_.gnu_hash = value;
          break;
        case DT_REL:
          dynamic_.rel = value;
          break;
        case DT_RELSZ:
          dynamic_.relsz = value;
          break;
        case DT_JMPREL:
          dynamic_.jmprel = value;
          break;
        case DT_PLTRELSZ:
          dynamic_.pltrelsz = value;
          break;
        case DT_PLTREL:
          dynamic_.pltrel = value;
          break;
        case DT_RELA:
          dynamic_.rela = true;
          break;
        case DT_INIT:
          dynamic_.init = value;
          break;
        case DT_FINI:
          dynamic_.fini = value;
          break;
        case DT_INIT_ARRAY:
          dynamic_.init_array = value;
          break;
        case DT_INIT_ARRAYSZ:
          dynamic_.init_arraysz = value;
          break;
        case DT_FINI_ARRAY:
          dynamic_.fini_array = value;
          break;
        case DT_FINI_ARRAYSZ:
          dynamic_.fini_arraysz = value;
          break;
        default:
          break;  // tags that change nothing for a copied, eagerly bound image
      }
    }
    if (dynamic_.rela)
      return fail_here("carries RELA relocations, which i386 add-ons do not use");
    if (dynamic_.jmprel != 0 && dynamic_.pltrel != DT_REL)
      return fail_here("PLT relocations are not of type DT_REL");
    if (dynamic_.symtab == 0 || dynamic_.strtab == 0)
      return fail_here("has no dynamic symbol table");
    if (dynamic_.syment != sizeof(Elf32_Sym))
      return fail_here("unexpected symbol entry size");
    TRY(image_->at<const char>(dynamic_.strtab, dynamic_.strsz));
    return {};
  }

  // The hash tables are read only for the number of symbols they cover.
  Result<Elf32_Word> symbol_count() const
  {
    if (dynamic_.hash != 0)
      return TRY(image_->at<const Elf32_Word>(dynamic_.hash, 2))[1];
    if (dynamic_.gnu_hash == 0)
      return fail_here("has neither DT_HASH nor DT_GNU_HASH");
    const auto* header = TRY(image_->at<const Elf32_Word>(dynamic_.gnu_hash, 4));
    const Elf32_Word buckets = header[0], first = header[1], bloom = header[2];
    const uint64_t bucket_table = dynamic_.gnu_hash + 16 + uint64_t{bloom} * 4;
    const auto* bucket = TRY(image_->at<const Elf32_Word>(bucket_table, buckets));
    Elf32_Word last = 0;
    for (Elf32_Word i = 0; i < buckets; ++i)
      last = std::max(last, bucket[i]);
    if (last < first)
      return first;
    const uint64_t chains = bucket_table + uint64_t{buckets} * 4;
    while ((*TRY(image_->at<const Elf32_Word>(chains + uint64_t{last - first} * 4)) & 1) == 0)
      ++last;
    return last + 1;
  }

  Result<std::string_view> name_of(const Elf32_Sym& symbol) const
  {
    if (symbol.st_name >= dynamic_.strsz)
      return fail_here("symbol name outside the string table");
    const char* name = TRY(image_->at<const char>(dynamic_.strtab + uint64_t{symbol.st_name}));
    const size_t room = dynamic_.strsz - symbol.st_name;
    const size_t length = strnlen(name, room);
    if (length == room)
      return fail_here("unterminated symbol name");
    return std::string_view(name, length);
  }

  // Every import is bound now, in symbol-table order, before any relocation:
  // the first name the kernel lacks is the one reported.
  Status bind_symbols()
  {
    const Elf32_Word count = TRY(symbol_count());
    symbols_ = TRY(image_->at<const Elf32_Sym>(dynamic_.symtab, count));
    addresses_.assign(count, 0);
    const bool constructors = dynamic_.init != 0 || dynamic_.init_arraysz != 0;
    for (size_t i = 1; i < addresses_.size(); ++i) {
      const Elf32_Sym& symbol = symbols_[i];
      const std::string_view name = TRY(name_of(symbol));
      const unsigned type = ELF32_ST_TYPE(symbol.st_info);
      if (type == STT_TLS || type == STT_GNU_IFUNC)
        return fail_here("symbol '" + std::string(name) + "' is thread-local or indirect");
      if (symbol.st_shndx == SHN_ABS) {
        addresses_[i] = symbol.st_value;
      } else if (symbol.st_shndx != SHN_UNDEF) {
        addresses_[i] = image_->base + symbol.st_value;
      } else if (!name.empty()) {
        void* address = resolve_(name);
        if (address == nullptr && constructors && is_host_runtime_name(name)) {
          address = coverage::registration_import(name);
          if (address == nullptr)
            address = ::dlsym(RTLD_DEFAULT, std::string(name).c_str());
        }
        if (address == nullptr && ELF32_ST_BIND(symbol.st_info) != STB_WEAK)
          return fail_here("unresolved import '" + std::string(name) + "'");
        addresses_[i] = reinterpret_cast<uintptr_t>(address);
      }
    }
    return {};
  }

  Status relocate(Elf32_Addr table, Elf32_Word size)
  {
    if (size == 0)
      return {};
    if (size % sizeof(Elf32_Rel) != 0)
      return fail_here("relocation table size is not a whole number of entries");
    const size_t count = size / sizeof(Elf32_Rel);
    const auto* relocations = TRY(image_->at<const Elf32_Rel>(table, count));
    for (size_t i = 0; i < count; ++i) {
      const Elf32_Rel& relocation = relocations[i];
      const unsigned type = ELF32_R_TYPE(relocation.r_info);
      if (type == R_386_NONE)
        continue;
      const Elf32_Word index = ELF32_R_SYM(relocation.r_info);
      if (index >= addresses_.size())
        return fail_here("relocation names symbol " + std::to_string(index));
      auto* place = TRY(image_->at<unsigned char>(relocation.r_offset, sizeof(uint32_t)));
      const auto symbol = static_cast<uint32_t>(addresses_[index]);
      const auto here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(place));
      uint32_t word;
      std::memcpy(&word, place, sizeof word);  // REL: the addend is the word in place
      switch (type) {
        case R_386_RELATIVE:
          word += static_cast<uint32_t>(image_->base);
          break;
        case R_386_32:
          word += symbol;
          break;
        case R_386_PC32:
          word += symbol - here;
          break;
        case R_386_GLOB_DAT:
        case R_386_JMP_SLOT:
          word = symbol;
          break;
        default:
          return fail_here("relocation type " + std::to_string(type) + " at " + hex0x(relocation.r_offset) +
                           " is not supported");
      }
      std::memcpy(place, &word, sizeof word);
    }
    return {};
  }

  // Protections are set page by page: where two segments share a page it gets
  // both their rights, and RELRO pages lose write once relocation is done.
  Status protect()
  {
    const uint64_t page = page_size();
    std::vector<int> rights((image_->high - image_->low) / page, PROT_NONE);
    auto pages = [&](uint64_t from, uint64_t to) {
      return std::pair{(from - image_->low) / page, (to - image_->low) / page};
    };
    for (const auto& segment : loads_) {
      const auto [first, last] =
          pages(page_down(segment.p_vaddr), page_up(uint64_t{segment.p_vaddr} + segment.p_memsz));
      for (auto p = first; p < last; ++p)
        rights[p] |= protection_of(segment.p_flags);
    }
    if (relro_ != nullptr) {
      TRY(image_->at<const unsigned char>(relro_->p_vaddr, relro_->p_memsz));
      const auto [first, last] =
          pages(page_down(relro_->p_vaddr), page_down(uint64_t{relro_->p_vaddr} + relro_->p_memsz));
      for (auto p = first; p < last; ++p)
        rights[p] &= ~PROT_WRITE;
    }
    for (size_t first = 0; first < rights.size();) {
      size_t last = first;
      while (last < rights.size() && rights[last] == rights[first])
        ++last;
      if (::mprotect(reinterpret_cast<void*>(image_->memory.start() + first * page), (last - first) * page,
                     rights[first]) != 0)
        return fail_here(std::string("cannot protect segment: ") + std::strerror(errno));
      first = last;
    }
    return {};
  }

  Status collect_exports()
  {
    for (size_t i = 1; i < addresses_.size(); ++i) {
      const Elf32_Sym& symbol = symbols_[i];
      const unsigned bind = ELF32_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
          ELF32_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT)
        continue;
      const std::string_view name = TRY(name_of(symbol));
      if (!name.empty())
        image_->exports.emplace_back(std::string(name), addresses_[i]);
    }
    return {};
  }

  // DT_INIT, then DT_INIT_ARRAY in order; unloading runs DT_FINI_ARRAY in
  // reverse, then DT_FINI. Array slots of 0 or -1 are empty by convention.
  Status start()
  {
    auto entries = [&](Elf32_Addr array, Elf32_Word size) -> Result<std::vector<uintptr_t>> {
      const auto* slots = TRY(image_->at<const uint32_t>(array, size / sizeof(uint32_t)));
      std::vector<uintptr_t> functions;
      for (size_t i = 0; i < size / sizeof(uint32_t); ++i)
        if (slots[i] != 0 && slots[i] != UINT32_MAX)
          functions.push_back(slots[i]);
      return functions;
    };
    std::vector<uintptr_t> initializers;
    if (dynamic_.init != 0)
      initializers.push_back(image_->base + dynamic_.init);
    for (uintptr_t function : TRY(entries(dynamic_.init_array, dynamic_.init_arraysz)))
      initializers.push_back(function);
    auto& finalizers = image_->finalizers;
    finalizers = TRY(entries(dynamic_.fini_array, dynamic_.fini_arraysz));
    std::reverse(finalizers.begin(), finalizers.end());
    if (dynamic_.fini != 0)
      finalizers.push_back(image_->base + dynamic_.fini);
    image_->started = true;
    coverage::LoadingScope loading(image_->path);
    for (uintptr_t function : initializers)
      reinterpret_cast<void (*)()>(function)();
    return {};
  }

  const ImportResolver& resolve_;
  std::string file_;
  std::unique_ptr<LoadedImage::Impl> image_;
  std::vector<Elf32_Phdr> loads_;
  const Elf32_Phdr* dynamic_segment_ = nullptr;  // points into file_
  const Elf32_Phdr* relro_ = nullptr;
  Dynamic dynamic_;
  const Elf32_Sym* symbols_ = nullptr;  // in the mapped image
  std::vector<uintptr_t> addresses_;    // per symbol index: what it binds to
};

}  // namespace

LoadedImage::LoadedImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoadedImage::~LoadedImage() = default;

void* LoadedImage::symbol(std::string_view name) const
{
  for (const auto& [exported, address] : impl_->exports)
    if (exported == name)
      return reinterpret_cast<void*>(address);
  return nullptr;
}

std::vector<std::string> LoadedImage::exported_symbols() const
{
  std::vector<std::string> names;
  for (const auto& entry : impl_->exports)
    names.push_back(entry.first);
  return names;
}

uintptr_t LoadedImage::load_address() const { return impl_->base; }
uintptr_t LoadedImage::mapped_start() const { return impl_->base + static_cast<uintptr_t>(impl_->low); }
size_t LoadedImage::mapped_size() const { return static_cast<size_t>(impl_->high - impl_->low); }
const std::string& LoadedImage::path() const { return impl_->path; }

Result<std::unique_ptr<LoadedImage>> load_image(const std::string& path, const ImportResolver& resolve)
{
  return std::make_unique<LoadedImage>(TRY(Loader(path, resolve).run()));
}

}  // namespace sim
