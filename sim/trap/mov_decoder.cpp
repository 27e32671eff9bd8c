#include "sim/trap/mov_decoder.h"

namespace sim {

namespace {

// Bytes of a ModRM operand (the ModRM byte, a SIB byte, a displacement);
// nullopt when it names a register rather than memory.
std::optional<uint8_t> memory_operand_length(const uint8_t* modrm)
{
  uint8_t mod = modrm[0] >> 6, rm = modrm[0] & 7;
  if (mod == 3)
    return std::nullopt;
  uint8_t length = 1;
  if (rm == 4) {
    length++;
    if (mod == 0 && (modrm[1] & 7) == 5)
      length += 4;  // no base: a 32-bit displacement
  } else if (mod == 0 && rm == 5) {
    length += 4;  // an absolute address
  }
  if (mod == 1)
    length += 1;
  else if (mod == 2)
    length += 4;
  return length;
}

uint32_t read_le(const uint8_t* p, unsigned width)
{
  uint32_t value = 0;
  for (unsigned i = 0; i < width; i++)
    value |= uint32_t(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::optional<MovInstruction> decode_mov(const uint8_t* code)
{
  MovInstruction mov;
  unsigned at = 0;
  bool operand16 = false;
  for (;; at++) {
    uint8_t b = code[at];
    if (b == 0x66)
      operand16 = true;
    else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65)
      continue;  // segments are flat: the fault address is already linear
    else
      break;
    if (at >= 4)
      return std::nullopt;
  }
  uint8_t op = code[at++];
  uint8_t word = operand16 ? 2 : 4;
  auto with_modrm = [&](bool store, uint8_t width, bool immediate) -> std::optional<MovInstruction> {
    auto operand = memory_operand_length(code + at);
    if (!operand)
      return std::nullopt;
    uint8_t reg = (code[at] >> 3) & 7;
    mov.store = store;
    mov.width = width;
    if (immediate) {
      if (reg != 0)
        return std::nullopt;  // C6 and C7 with another /digit are not mov
      mov.immediate = read_le(code + at + *operand, width);
      mov.length = uint8_t(at + *operand + width);
    } else {
      mov.reg = (int8_t)reg;
      mov.length = uint8_t(at + *operand);
    }
    return mov;
  };
  auto absolute = [&](bool store, uint8_t width) {
    mov.store = store;
    mov.width = width;
    mov.reg = 0;  // al, ax or eax
    mov.length = uint8_t(at + 4);
    return mov;
  };
  switch (op) {
    case 0x88:
      return with_modrm(true, 1, false);
    case 0x89:
      return with_modrm(true, word, false);
    case 0x8A:
      return with_modrm(false, 1, false);
    case 0x8B:
      return with_modrm(false, word, false);
    case 0xC6:
      return with_modrm(true, 1, true);
    case 0xC7:
      return with_modrm(true, word, true);
    case 0xA0:
      return absolute(false, 1);
    case 0xA1:
      return absolute(false, word);
    case 0xA2:
      return absolute(true, 1);
    case 0xA3:
      return absolute(true, word);
    case 0x0F: {
      if (operand16)
        return std::nullopt;  // a 16-bit destination is not emitted for these loads
      uint8_t op2 = code[at++];
      if (op2 != 0xB6 && op2 != 0xB7 && op2 != 0xBE && op2 != 0xBF)
        return std::nullopt;
      mov.extend = (op2 == 0xB6 || op2 == 0xB7) ? MovInstruction::Extend::zero : MovInstruction::Extend::sign;
      return with_modrm(false, (op2 & 1) ? 2 : 1, false);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace sim
