// The instructions the page-fault trap completes in place: the mov forms a
// compiler emits for volatile loads and stores of 1, 2 or 4 bytes, between a
// register or an immediate and memory in any addressing mode, and the
// movzx/movsx loads. Decoding is a pure function of the code bytes, so the
// table of forms is tested without a trap.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

// One mov instruction between memory and a register or an immediate.
struct MovInstruction {
  enum class Extend : uint8_t { none, zero, sign };
  uint8_t length = 0;  // bytes, prefixes included
  bool store = false;  // to memory; else a load into reg
  uint8_t width = 4;   // bytes of memory accessed: 1, 2 or 4
  int8_t reg = -1;     // 0..7: eax, ecx, edx, ebx, esp, ebp, esi, edi (ah..bh for bytes 4..7); -1: immediate
  uint32_t immediate = 0;
  Extend extend = Extend::none;  // movzx, movsx: the load fills all 32 bits of reg
  bool operator==(const MovInstruction&) const = default;
};

// The instruction at code when it is one of the forms emulated (a memory
// operand, never a register one); nullopt for anything else.
std::optional<MovInstruction> decode_mov(const uint8_t* code);

}  // namespace sim
