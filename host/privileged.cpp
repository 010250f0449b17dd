#include "host/privileged.h"

#include "arch/host/host_cpu.h"
#include "host/arena.h"
#include "host/port_io.h"

namespace host {
namespace {

uint64_t g_emulated = 0;

// The context's slot of general register `number` in instruction encoding
// order (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 to R15).
greg_t& Register(ucontext_t* uc, unsigned number) {
  static constexpr int kSlots[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return uc->uc_mcontext.gregs[kSlots[number & 15]];
}

// The instruction's bytes, each proven inside the arena before it is read.
class Code {
 public:
  explicit Code(uint64_t rip) : rip_(rip) {}
  bool Next(uint8_t* byte) {
    if (length_ == kLongest || !InArena(rip_ + length_)) return false;
    *byte = *reinterpret_cast<const uint8_t*>(rip_ + length_);
    length_++;
    return true;
  }
  unsigned Length() const { return length_; }

 private:
  static constexpr unsigned kLongest = 15;
  uint64_t rip_;
  unsigned length_ = 0;
};

bool EmulatePort(ucontext_t* uc, Code& code, uint8_t opcode, unsigned operand_size) {
  const unsigned size = (opcode & 1) == 0 ? 1 : operand_size;
  uint16_t port = 0;
  if ((opcode & 0x08) == 0) {
    uint8_t immediate = 0;
    if (!code.Next(&immediate)) return false;
    port = immediate;
  } else {
    port = uint16_t(Register(uc, 2));
  }
  greg_t& rax = Register(uc, 0);
  if ((opcode & 0x02) == 0) {
    const uint32_t value = ReadPort(port, size);
    // A 32-bit register write clears the upper half; 8- and 16-bit ones keep the rest.
    if (size == 4) {
      rax = greg_t(value);
    } else {
      const uint64_t mask = size == 1 ? 0xFF : 0xFFFF;
      rax = greg_t((uint64_t(rax) & ~mask) | value);
    }
  } else {
    const uint64_t mask = size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    WritePort(port, size, uint32_t(uint64_t(rax) & mask));
  }
  return true;
}

// MOV between a general register and a control (0F 20, 0F 22) or debug
// (0F 21, 0F 23) register. The ModRM byte's mode bits are ignored, as the
// processor ignores them.
bool EmulateMoveSpecial(ucontext_t* uc, Code& code, uint8_t opcode, uint8_t rex) {
  uint8_t modrm = 0;
  if (!code.Next(&modrm)) return false;
  const unsigned special = ((modrm >> 3) & 7) | ((rex & 0x04) != 0 ? 8 : 0);
  const unsigned general = (modrm & 7) | ((rex & 0x01) != 0 ? 8 : 0);
  const bool control = (opcode & 1) == 0;
  if (control ? !(special <= 4 || special == 8) : special >= 8) return false;
  if (control && special == 1) return false;
  greg_t& reg = Register(uc, general);
  if ((opcode & 2) == 0) {
    reg = greg_t(control ? ArchReadCr(special) : ArchReadDr(special));
  } else if (control) {
    ArchWriteCr(special, uint64_t(reg));
  } else {
    ArchWriteDr(special, uint64_t(reg));
  }
  return true;
}

}  // namespace

bool EmulatePrivilegedInstruction(ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t rip = uint64_t(g[REG_RIP]);
  Code code(rip);
  unsigned operand_size = 4;
  uint8_t rex = 0;
  uint8_t byte = 0;
  for (;;) {
    if (!code.Next(&byte)) return false;
    if (byte == 0x66) {
      operand_size = 2;
    } else if ((byte & 0xF0) == 0x40) {
      rex = byte;  // only the last REX prefix counts, and only right before the opcode
      continue;
    } else {
      break;
    }
    rex = 0;
  }
  bool done = false;
  if ((byte & 0xF4) == 0xE4) {  // E4-E7, EC-EF
    done = EmulatePort(uc, code, byte, operand_size);
  } else if (byte == 0xFA || byte == 0xFB) {
    if (byte == 0xFA) {
      ArchDisableInterrupts();
    } else {
      ArchEnableInterrupts();
    }
    done = true;
  } else if (byte == 0x0F) {
    uint8_t second = 0;
    if (code.Next(&second) && second >= 0x20 && second <= 0x23) done = EmulateMoveSpecial(uc, code, second, rex);
  }
  if (!done) return false;
  g[REG_RIP] = greg_t(rip + code.Length());
  g_emulated++;
  return true;
}

uint64_t EmulatedInstructions() { return g_emulated; }

}  // namespace host
