#pragma once
// The call byte of a C-call script: its low 5 bits pick the function (modulo
// CALL_COUNT), bit 5 asks for a NULL device and bit 6 for a NULL pointer
// argument (out-parameter or data, whichever the function takes). The seed
// writer and the fuzz target share these numbers.

#include <cstdint>

namespace npu::fuzz {

enum class CallId : std::uint8_t {
  GetConfig,
  ProgramBinary,
  WriteDram,
  ReadDram,
  WriteDramVector,
  ReadDramVector,
  WriteSram,
  ReadSram,
  DramAlloc,
  DramFree,
  BufferAlloc,
  BufferFree,
  SendScalar,
  SendMemory,
  SendTriple,
  WaitForCommit,
  WaitForCommitAll,
  Interrupt,
  ReadPc,
  Idle,
  GetParam,
  SetParam,
  ProfileAlloc,
  ProfileDealloc,
  ProfileBase,
  ProfilePop,
  Fp32Divide,
  Fp32Sqrt,
  Info,
  // Destroys the device and creates a new one.
  Recreate,
};

inline constexpr std::uint8_t CALL_COUNT = static_cast<std::uint8_t>(CallId::Recreate) + 1;
inline constexpr std::uint8_t CALL_BITS = 0x1F;
inline constexpr std::uint8_t NULL_DEVICE = 0x20;
inline constexpr std::uint8_t NULL_POINTER = 0x40;

}  // namespace npu::fuzz
