/*
 * Parses an ELF32 file from a private copy of its bytes. Reading checks the identification, then
 * builds the section list and both symbol tables once; the header fields, dynamic entries and
 * needed names are decoded again from the bytes on each call. Table reads go through two
 * bounds-checked helpers, so a truncated table yields less data or an error.
 */
#include "sim/loader/elf_file.h"

#include <elf.h>

#include <cstring>

#include "sim/util/text.h"

namespace sim {
namespace {

// Copies rather than casts, so the offset need not be aligned for T. On failure out is left
// untouched.
template <class T>
bool read_at(const std::vector<uint8_t>& bytes, uint64_t offset, T& out)
{
  if (offset + sizeof(T) > bytes.size())
    return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// A bad index or table gives an empty string. A name without a terminator stops at the table's
// end: index 7 in a 10-byte table reads at most 3 characters.
std::string string_at(const std::vector<uint8_t>& bytes, uint64_t table, uint64_t table_size, uint32_t index)
{
  if (index >= table_size || table + table_size > bytes.size())
    return {};
  const char* start = reinterpret_cast<const char*>(bytes.data() + table + index);
  return std::string(start, strnlen(start, table_size - index));
}

}  // namespace

Result<ElfFile> ElfFile::read(const std::string& path)
{
  const std::string bytes = TRY(read_file(path));
  ElfFile file;
  file.bytes_.assign(bytes.begin(), bytes.end());
  Elf32_Ehdr eh;
  if (!read_at(file.bytes_, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS32)
    return fail_at(path, 0, "not an ELF32 file");
  std::vector<Elf32_Shdr> headers(eh.e_shnum);
  for (size_t i = 0; i < headers.size(); i++) {
    if (!read_at(file.bytes_, eh.e_shoff + i * sizeof(Elf32_Shdr), headers[i]))
      return fail_at(path, 0, "section headers cut short");
  }
  // A name-table index out of range isn't an error: the sections are kept, but nameless.
  const Elf32_Shdr* names = eh.e_shstrndx < headers.size() ? &headers[eh.e_shstrndx] : nullptr;
  for (const auto& sh : headers) {
    ElfSection s;
    s.name = names ? string_at(file.bytes_, names->sh_offset, names->sh_size, sh.sh_name) : "";
    s.type = sh.sh_type;
    s.flags = sh.sh_flags;
    s.address = sh.sh_addr;
    s.size = sh.sh_size;
    file.sections_.push_back(s);
  }
  auto read_symbols = [&](uint32_t type, std::vector<ElfSymbol>& out) {
    for (const auto& sh : headers) {
      if (sh.sh_type != type || sh.sh_link >= headers.size())
        continue;
      const Elf32_Shdr& strings = headers[sh.sh_link];
      // A trailing partial entry is ignored: with 16-byte symbols, a 40-byte table gives entries
      // at 0 and 16 only.
      for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
        Elf32_Sym sym;
        if (!read_at(file.bytes_, sh.sh_offset + off, sym))
          break;
        ElfSymbol s;
        s.name = string_at(file.bytes_, strings.sh_offset, strings.sh_size, sym.st_name);
        s.value = sym.st_value;
        s.size = sym.st_size;
        s.bind = ELF32_ST_BIND(sym.st_info);
        s.type = ELF32_ST_TYPE(sym.st_info);
        s.visibility = ELF32_ST_VISIBILITY(sym.st_other);
        s.section = sym.st_shndx;
        // Unnamed symbols, such as the null entry at index 0, are dropped, so positions in out
        // don't match the file's symbol indexes.
        if (!s.name.empty())
          out.push_back(s);
      }
    }
  };
  read_symbols(SHT_DYNSYM, file.dynsym_);
  read_symbols(SHT_SYMTAB, file.symtab_);
  return file;
}

uint16_t ElfFile::type() const
{
  Elf32_Ehdr eh;
  // The result can be ignored because read() accepts only files that hold a whole header.
  read_at(bytes_, 0, eh);
  return eh.e_type;
}

uint16_t ElfFile::machine() const
{
  Elf32_Ehdr eh;
  read_at(bytes_, 0, eh);
  return eh.e_machine;
}

// Returns the first match, or null; the pointer leads into this object and must not outlive it.
const ElfSection* ElfFile::section(const std::string& name) const
{
  for (const auto& s : sections_)
    if (s.name == name)
      return &s;
  return nullptr;
}

std::vector<std::pair<int32_t, uint32_t>> ElfFile::dynamic_entries() const
{
  std::vector<std::pair<int32_t, uint32_t>> out;
  Elf32_Ehdr eh;
  read_at(bytes_, 0, eh);
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf32_Shdr sh;
    if (!read_at(bytes_, eh.e_shoff + i * sizeof(Elf32_Shdr), sh) || sh.sh_type != SHT_DYNAMIC)
      continue;
    for (uint32_t off = 0; off + sizeof(Elf32_Dyn) <= sh.sh_size; off += sizeof(Elf32_Dyn)) {
      Elf32_Dyn d;
      // DT_NULL ends the table even when the section has room left for more entries.
      if (!read_at(bytes_, sh.sh_offset + off, d) || d.d_tag == DT_NULL)
        break;
      out.push_back({d.d_tag, d.d_un.d_val});
    }
  }
  return out;
}

std::vector<std::string> ElfFile::needed() const
{
  std::vector<std::string> out;
  const ElfSection* dynstr = section(".dynstr");
  Elf32_Ehdr eh;
  read_at(bytes_, 0, eh);
  uint32_t dynstr_offset = 0;
  // ElfSection keeps no file offset, so the headers are searched again for the string table with
  // the address and size of .dynstr.
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf32_Shdr sh;
    if (read_at(bytes_, eh.e_shoff + i * sizeof(Elf32_Shdr), sh) && dynstr && sh.sh_addr == dynstr->address &&
        sh.sh_type == SHT_STRTAB && sh.sh_size == dynstr->size)
      dynstr_offset = sh.sh_offset;
  }
  for (auto [tag, value] : dynamic_entries())
    if (tag == DT_NEEDED)
      out.push_back(dynstr ? string_at(bytes_, dynstr_offset, dynstr->size, value) : "?");
  return out;
}

// The first symbol of that name wins, even if it is local or undefined; a stripped file gives
// nullopt.
std::optional<ElfSymbol> ElfFile::symbol(const std::string& name) const
{
  for (const auto& s : symtab_)
    if (s.name == name)
      return s;
  return std::nullopt;
}

}  // namespace sim
