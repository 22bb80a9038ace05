// Which instruction of a block made a memory access fault. The library reports such a
// fault with the PC of the block's start but with the registers as the faulting
// instruction found them (those before it have run), so the instruction is the first
// load or store in the block whose address, computed from those registers, is the one
// that faulted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim::cpu {

// `code` is the block from `block_start`; `registers` r0..r15 (r15 unused).
std::optional<std::uint32_t> faulting_instruction(std::span<const std::uint8_t> code, std::uint32_t block_start,
                                                  std::uint32_t fault_address,
                                                  const std::array<std::uint32_t, 16>& registers);

}  // namespace sim::cpu
