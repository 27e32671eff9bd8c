// A read-only view of an ELF32 file: its header, sections, dynamic entries
// and both symbol tables. What a debugger reads to find a loaded image's
// globals, and what the build checks read to see what an add-on exports and
// imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/util/error.h"

namespace sim {

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t bind = 0;        // STB_*
  uint8_t type = 0;        // STT_*
  uint8_t visibility = 0;  // STV_*
  uint16_t section = 0;    // SHN_UNDEF for an import
  bool defined() const { return section != 0; }
};

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t size = 0;
};

class ElfFile {
 public:
  // An error naming the file when it cannot be read or is not ELF32.
  static Result<ElfFile> read(const std::string& path);

  uint8_t elf_class() const { return bytes_[4]; }   // ELFCLASS32 = 1
  uint8_t data_order() const { return bytes_[5]; }  // ELFDATA2LSB = 1
  uint16_t type() const;                            // ET_DYN = 3
  uint16_t machine() const;                         // EM_386 = 3

  const ElfSection* section(const std::string& name) const;
  std::vector<std::string> needed() const;  // DT_NEEDED names
  const std::vector<ElfSymbol>& dynamic_symbols() const { return dynsym_; }
  const std::vector<ElfSymbol>& symbols() const { return symtab_; }  // .symtab, if not stripped
  std::optional<ElfSymbol> symbol(const std::string& name) const;    // from .symtab

 private:
  std::vector<std::pair<int32_t, uint32_t>> dynamic_entries() const;  // (tag, value)

  std::vector<uint8_t> bytes_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> dynsym_;
  std::vector<ElfSymbol> symtab_;
};

}  // namespace sim
