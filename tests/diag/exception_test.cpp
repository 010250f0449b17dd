/*
 * Exercises exception handling from the installation of IDT gates to the text on the serial port.
 * One group calls the handler directly with a made-up context; the other runs machine code or
 * loaded drivers in the arena, and lets a host signal bridge turn real faults into the same
 * handler calls. A halt ends in a longjmp back to the setjmp of the running test, so a stop can be
 * checked like a return value. The tests share the global processor, vector table, callbacks and
 * report lock. Hand-off rows must be added before the handlers are set up.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <fstream>
#include <thread>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "arch/host/host_cpu.h"
#include "base/memory_routines.h"
#include "diag/exception.h"
#include "efi/pe.h"
#include "host/host_exceptions.h"
#include "image/pe_loader.h"
#include "host/machine.h"

namespace {

// No test sets this selector. It has to match the code selector that the emulated processor
// reports, because installed gates are expected to carry it in place of the earlier 0x10.
constexpr UINT16 kCs = 0x38;
// Goes into the x2APIC ID register, so it shows up in three places: the "CPU Apic ID - 00000003"
// text, the owner of a hook lock and the owner of the report lock.
constexpr UINT32 kApicId = 3;

// Valid only while the function that called setjmp is still running. Each test that may halt must
// therefore arm it in its own frame or in a helper that is still active when the halt comes.
std::jmp_buf g_halted;
int g_halt_count = 0;
std::string g_halt_reason;
// Does not return to the code that halted. It records the reason first and then jumps, so setjmp
// returns 1 in the test and the count tells one stop from several.
void OnHalt(const char* reason) {
  ++g_halt_count;
  g_halt_reason = reason;
  std::longjmp(g_halted, 1);
}

// Uses the explicit length, so a test can drop earlier output by setting Com1Length to 0 without
// clearing the buffer.
std::string Captured() { return std::string(reinterpret_cast<const char*>(g_HostCpu.Com1), g_HostCpu.Com1Length); }

IA32_IDT_GATE* Idt(const host::Machine& m) { return reinterpret_cast<IA32_IDT_GATE*>(m.IdtAddress()); }
// Joins the three parts of the gate offset. The casts come before the shifts so that the upper
// parts are not lost: low 0x00E0, middle 0xC0DE and high 0 give 0xC0DE00E0.
UINT64 Handler(const IA32_IDT_GATE& g) {
  return UINT64(g.OffsetLow) | UINT64(g.OffsetMid) << 16 | UINT64(g.OffsetHigh) << 32;
}
// Selector, IST, type and reserved word get values that an installed gate either must replace or
// must keep. Selector 0x10 differs from kCs and type 0x8F from the interrupt gate type, while IST
// 2 and reserved 0x55 have to survive installation.
void SetGate(IA32_IDT_GATE* g, UINT64 handler) {
  g->OffsetLow = UINT16(handler);
  g->OffsetMid = UINT16(handler >> 16);
  g->OffsetHigh = UINT32(handler >> 32);
  g->Selector = 0x10;
  g->Ist = 2;
  g->TypeAttributes = 0x8F;
  g->Reserved = 0x55;
}
// Gives each vector its own address, so a test can tell that a saved handler belongs to the right
// vector. Vector 13 gives 0xC0DE00D0 and vector 14 gives 0xC0DE00E0. The addresses are only
// compared in these tests, not called.
UINT64 EarlierHandler(UINT32 n) { return 0x00000000C0DE0000ull + n * 0x10; }

// A machine whose IDT holds "earlier" handlers, and an emulated processor in
// x2APIC mode (so no memory-mapped APIC register is read).
class ExceptionTest : public ::testing::Test {
 protected:
  // All 256 gates are filled, including those past the 32 exception vectors, so that a write
  // beyond the intended range changes a known value.
  void SetUp() override {
    machine_ = new host::Machine();
    for (UINT32 n = 0; n < 256; ++n) SetGate(&Idt(*machine_)[n], EarlierHandler(n));
    HostSetMsr(kMsrApicBase, 0xFEE00D00);
    HostSetMsr(kMsrX2ApicId, kApicId);
    // Without this handler a halt would not come back to the test. The counter is cleared here
    // because it is global and would otherwise carry over from the test before.
    g_HostCpu.HaltHandler = &OnHalt;
    g_halt_count = 0;
  }
  void TearDown() override { delete machine_; }

  // Must run before SetUpHandlers, which finishes the HOB list and passes it on. The record length
  // is exactly the rows given, so an end marker is present only if the caller adds one.
  void AddHandOff(const std::vector<EFI_VECTOR_HANDOFF_INFO>& rows) {
    machine_->Hobs().AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, rows.data(), rows.size() * sizeof(rows[0]));
  }
  // The limit is the offset of the last valid byte, as in the IDTR. It is stored before setup
  // because setup derives the number of usable gates from it; the default 0x0FFF covers 256 gates
  // of 16 bytes.
  void SetUpHandlers(UINT16 idt_limit = 0x0FFF) {
    g_HostCpu.Idtr.Limit = idt_limit;
    SetUpExceptionHandlers(machine_->Finish());
  }

  // Runs the handler; true if it stopped the processor.
  bool Handle(UINTN vector, ExceptionContext* c) {
    // The first return of setjmp is 0 and leads into the handler. If the handler halts, OnHalt
    // jumps back here with 1 and the function returns true. Changes made to *c before the halt
    // stay visible, since the context belongs to the caller.
    if (setjmp(g_halted) == 0) {
      HandleException(vector, c);
      return false;
    }
    return true;
  }

  host::Machine* machine_ = nullptr;
};

// Leaves the owner GUID of the row zero; the tests depend only on the vector and the attribute.
EFI_VECTOR_HANDOFF_INFO Row(UINT32 vector, UINT32 attribute) { return EFI_VECTOR_HANDOFF_INFO{vector, attribute, {}}; }

// The count is (limit + 1) / 16, capped at 32. Limit 0x007F gives 128 / 16 = 8 vectors, and 0x0FFF
// would give 256 but is cut to 32.
struct LimitCase {
  UINT16 limit;
  UINT32 count;
};
class IdtLimitTest : public ExceptionTest, public ::testing::WithParamInterface<LimitCase> {};

// Looks at 40 gates rather than 32, so that both boundaries are covered: the first gate past a
// short IDT and the first gate past the exception vectors must be untouched.
TEST_P(IdtLimitTest, InstallsVectorsTheIdtHolds) {
  SetUpHandlers(GetParam().limit);
  const UINT32 count = GetParam().count;
  EXPECT_EQ(HandledVectorCount, count);
  const StubDescriptor stubs = ExceptionStubs();
  for (UINT32 n = 0; n < 40; ++n) {
    const IA32_IDT_GATE& g = Idt(*machine_)[n];
    if (n < count) {
      // The stubs lie one after another, 15 bytes each, so the gate of vector 2 points 30 bytes
      // into the block.
      EXPECT_EQ(Handler(g), stubs.Stubs + 15 * n) << n;
      EXPECT_EQ(g.Selector, kCs) << n;
      EXPECT_EQ(g.TypeAttributes, kInterruptGateType) << n;
      EXPECT_EQ(g.Ist, 2) << "IST touched at " << n;
      EXPECT_EQ(g.Reserved, 0x55u) << "reserved word touched at " << n;
    } else {
      EXPECT_EQ(Handler(g), EarlierHandler(n)) << n;
      EXPECT_EQ(g.Selector, 0x10) << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, IdtLimitTest,
                         ::testing::Values(LimitCase{0x0FFF, 32}, LimitCase{0x01FF, 32}, LimitCase{0x00FF, 16},
                                           LimitCase{0x007F, 8}, LimitCase{0x000F, 1}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return "Limit" + std::to_string(info.param.limit);
                         });

// Calls the installer directly with 40, which setup itself would not pass on, to check that the
// installer applies the limit of 32 on its own.
TEST_F(ExceptionTest, CountAboveThirtyTwoInstallsAndCountsOnlyThirtyTwo) {
  // Setup has not run here, so the table is put into a known state by hand. All bits set is also
  // the value an unhooked vector shows as its previous handler after setup.
  SetMem(ExceptionVectorTable, sizeof(ExceptionVectorTable), 0xFF);
  const StubDescriptor stubs = ExceptionStubs();
  InstallExceptionHandlers(Idt(*machine_), &stubs, 40);
  EXPECT_EQ(HandledVectorCount, 32u);
  EXPECT_EQ(Handler(Idt(*machine_)[31]), stubs.Stubs + 15 * 31);
  for (UINT32 n = 32; n < 40; ++n) EXPECT_EQ(Handler(Idt(*machine_)[n]), EarlierHandler(n)) << n;
}

// The layout is checked byte by byte because other code relies on it: the gate addresses use the
// size of 15, and the copy for HOOK_AFTER patches byte 1. The parts add up as 2 for the push, 1
// for push rax, 10 for movabs and 2 for the jump.
TEST_F(ExceptionTest, StubsHaveTheDocumentedShape) {
  const StubDescriptor d = ExceptionStubs();
  EXPECT_EQ(d.StubSize, 15u);
  for (UINT32 n = 0; n < 32; ++n) {
    const UINT8* s = reinterpret_cast<const UINT8*>(d.Stubs + 15 * n);
    EXPECT_EQ(s[0], 0x6A) << n;  // push imm8
    // The pushed byte is sign-extended by the processor, which does no harm for vectors 0 to 31.
    EXPECT_EQ(s[1], n);
    // RAX is saved before movabs overwrites it with the jump target, so the interrupted code's
    // value is still on the stack. Bytes 5 to 12 hold that target and are not compared here.
    EXPECT_EQ(s[2], 0x50);  // push rax
    EXPECT_EQ(s[3], 0x48);
    EXPECT_EQ(s[4], 0xB8);  // movabs rax
    EXPECT_EQ(s[13], 0xFF);
    EXPECT_EQ(s[14], 0xE0);  // jmp rax
  }
}

// One table covers the three attributes, a vector out of range and a row behind the end marker.
// The end marker is recognised by its attribute, so its vector number 0 does not affect vector 0.
TEST_F(ExceptionTest, HandOffAttributesChooseWhatIsKept) {
  AddHandOff({Row(3, EFI_VECTOR_HANDOFF_DO_NOT_HOOK), Row(14, EFI_VECTOR_HANDOFF_HOOK_BEFORE),
              Row(13, EFI_VECTOR_HANDOFF_HOOK_AFTER), Row(40, EFI_VECTOR_HANDOFF_HOOK_BEFORE),
              Row(0, EFI_VECTOR_HANDOFF_LAST_ENTRY), Row(5, EFI_VECTOR_HANDOFF_DO_NOT_HOOK)});
  SetUpHandlers();
  const StubDescriptor stubs = ExceptionStubs();
  IA32_IDT_GATE* idt = Idt(*machine_);

  // DO_NOT_HOOK: the earlier handler stays, with the current selector.
  EXPECT_EQ(Handler(idt[3]), EarlierHandler(3));
  // Even a gate that is left to its earlier handler gets its selector rewritten from 0x10 to the
  // current one. Its type stays 0x8F, which shows that the rest of the gate was not rebuilt.
  EXPECT_EQ(idt[3].Selector, kCs);
  EXPECT_EQ(idt[3].TypeAttributes, 0x8F);
  EXPECT_EQ(ExceptionVectorTable[3].HookAttribute, EFI_VECTOR_HANDOFF_DO_NOT_HOOK);

  // HOOK_BEFORE: the stub is installed and the earlier handler remembered.
  EXPECT_EQ(Handler(idt[14]), stubs.Stubs + 15 * 14);
  EXPECT_EQ(ExceptionVectorTable[14].PreviousHandler, EarlierHandler(14));

  // HOOK_AFTER: also a private copy of the template naming the vector.
  EXPECT_EQ(Handler(idt[13]), stubs.Stubs + 15 * 13);
  EXPECT_EQ(ExceptionVectorTable[13].PreviousHandler, EarlierHandler(13));
  EXPECT_EQ(ExceptionVectorTable[13].HookLock, kSpinLockFree);
  // The expected bytes are built from the template rather than written out. Only byte 1, the
  // operand of the push, may differ, and it must name vector 13 so that the second entry finds the
  // right record.
  UINT8 expected[15];
  std::memcpy(expected, reinterpret_cast<const void*>(stubs.HookAfterTemplate), 15);
  expected[1] = 13;
  EXPECT_EQ(std::memcmp(ExceptionVectorTable[13].AfterHookStub, expected, 15), 0);

  // Rows after the end marker and vectors above 31 are ignored.
  EXPECT_EQ(Handler(idt[5]), stubs.Stubs + 15 * 5);
  // Vector 5 appears only behind the end marker. It must look like a vector without any row:
  // normal stub, no hook attribute and no remembered handler.
  EXPECT_EQ(ExceptionVectorTable[5].HookAttribute, kHookAttributeNone);
  EXPECT_EQ(ExceptionVectorTable[5].PreviousHandler, ~0ull);
  EXPECT_EQ(Handler(idt[40]), EarlierHandler(40));
  // Setup has to leave the report lock free, or the first report would wait for it.
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
}

// Attribute 3 in the second row makes the whole table invalid. The valid HOOK_BEFORE row in front
// of it must not take effect either, so the table has to be checked before the first gate is
// written.
TEST_F(ExceptionTest, UnknownAttributeLeavesEveryVectorAlone) {
  AddHandOff({Row(3, EFI_VECTOR_HANDOFF_HOOK_BEFORE), Row(4, 3), Row(0, EFI_VECTOR_HANDOFF_LAST_ENTRY)});
  SetUpHandlers();
  EXPECT_EQ(HandledVectorCount, 0u);
  for (UINT32 n = 0; n < 32; ++n) {
    EXPECT_EQ(Handler(Idt(*machine_)[n]), EarlierHandler(n)) << n;
    // The selector is checked too, because setup rewrites it even for vectors it does not hook.
    // Here 0x10 must remain, which proves that no gate was written at all.
    EXPECT_EQ(Idt(*machine_)[n].Selector, 0x10) << n;
  }
}

TEST_F(ExceptionTest, RowsAreNotReadPastTheirRecord) {
  // No end marker: the next record's bytes would read as an unknown attribute.
  AddHandOff({Row(5, EFI_VECTOR_HANDOFF_DO_NOT_HOOK)});
  const std::vector<EFI_VECTOR_HANDOFF_INFO> bait = {Row(7, 9), Row(7, 9)};
  // 48 bytes are two rows of 24. A reader that ran on past the first record would reach attribute
  // 9, refuse the table and report 0 handled vectors instead of 32.
  machine_->Hobs().AddGuid(MakeGuid("11111111-2222-3333-4444-555555555555"), bait.data(), 48);
  SetUpHandlers();
  EXPECT_EQ(HandledVectorCount, 32u);
  EXPECT_EQ(Handler(Idt(*machine_)[5]), EarlierHandler(5));
  EXPECT_EQ(Handler(Idt(*machine_)[7]), ExceptionStubs().Stubs + 15 * 7);
}

// Writes a minimal PE32+ header at `base` with the given entry point RVA.
void PlacePe(UINT64 base, UINT32 entry_rva, UINT32 lfanew = 0x80) {
  // Zeroing the headers also leaves the debug directory empty, which is why reports on these
  // images say "(No PDB)". With the default lfanew of 0x80 the PE header ends inside the 0x200
  // bytes cleared here.
  std::memset(reinterpret_cast<void*>(base), 0, 0x200);
  auto* dos = reinterpret_cast<EFI_IMAGE_DOS_HEADER*>(base);
  dos->e_magic = EFI_IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = lfanew;
  auto* nt = reinterpret_cast<EFI_IMAGE_NT_HEADERS64*>(base + lfanew);
  nt->Signature = EFI_IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = 0x8664;
  nt->OptionalHeader.Magic = 0x20B;
  nt->OptionalHeader.AddressOfEntryPoint = entry_rva;
  nt->OptionalHeader.SizeOfImage = 0x10000;
  nt->OptionalHeader.SizeOfHeaders = 0x200;
}

// A TE header replaces the PE headers that were cut from the file. Addresses inside the image are
// still counted as if those headers were there, so the entry point is base + entry - stripped +
// 40, where 40 is the size of the TE header.
void PlaceTe(UINT64 base, UINT16 machine, UINT32 entry, UINT16 stripped) {
  std::memset(reinterpret_cast<void*>(base), 0, 0x100);
  auto* te = reinterpret_cast<EFI_TE_IMAGE_HEADER*>(base);
  te->Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  te->Machine = machine;
  te->AddressOfEntryPoint = entry;
  te->StrippedSize = stripped;
}

// Fills the registers from Dr0 onward with rising values, so that two registers swapped in the
// report or a wrong offset would show. A test that expects a report must set Rip itself, because
// the pattern value is no readable image address and the image scan starts from it.
ExceptionContext Distinct() {
  ExceptionContext c;
  std::memset(&c, 0, sizeof(c));
  UINT64* words = reinterpret_cast<UINT64*>(&c.System.Dr0);
  const size_t n = (sizeof(c.System) - offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0)) / 8;
  for (size_t i = 0; i < n; ++i) words[i] = 0x1000 + i;
  // Set after the loop and outside its number range, so the error code cannot be mistaken for a
  // register.
  c.System.ExceptionData = 0xEC;
  c.System.Cr1 = 0;
  return c;
}

// Compares the whole text at once, so a missing line, a changed order or a different number of
// spaces fails. Vector 14 is used because it has an error code and therefore prints the
// ExceptionData line as well.
TEST_F(ExceptionTest, PageFaultReportHasEveryLineInOrder) {
  SetUpHandlers();
  const UINT64 image = machine_->Carve(0x8000);
  PlacePe(image, 0x1234);
  ExceptionContext c = Distinct();
  c.System.Rip = image + 0x5000 + 0x321;  // five pages above the header
  EXPECT_TRUE(Handle(14, &c));
  const EFI_SYSTEM_CONTEXT_X64& s = c.System;
  char fx[20];
  // The report prints the address of the saved FXSAVE area and not its contents, so the expected
  // text must be built from this very context object.
  std::snprintf(fx, sizeof(fx), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&s.FxSaveState)));
  char tail[120];
  // The entry point is printed as an absolute address: image base plus the RVA 0x1234 from the
  // header.
  std::snprintf(tail, sizeof(tail), "!!!! Find PE image (No PDB)  (ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                static_cast<unsigned long long>(image), static_cast<unsigned long long>(image + 0x1234));
  char rip[20];
  std::snprintf(rip, sizeof(rip), "%016llX", static_cast<unsigned long long>(s.Rip));
  auto hex = [](UINT64 v) {
    char b[20];
    std::snprintf(b, sizeof(b), "%016llX", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  const std::string expected =
      "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000003 !!!!\r\n"
      "RIP  - " + std::string(rip) + ", CS  - " + hex(s.Cs) + ", RFLAGS - " + hex(s.Rflags) + "\r\n"
      "ExceptionData - 00000000000000EC\r\n"
      "RAX  - " + hex(s.Rax) + ", RCX - " + hex(s.Rcx) + ", RDX - " + hex(s.Rdx) + "\r\n"
      "RBX  - " + hex(s.Rbx) + ", RSP - " + hex(s.Rsp) + ", RBP - " + hex(s.Rbp) + "\r\n"
      "RSI  - " + hex(s.Rsi) + ", RDI - " + hex(s.Rdi) + "\r\n"
      "R8   - " + hex(s.R8) + ", R9  - " + hex(s.R9) + ", R10 - " + hex(s.R10) + "\r\n"
      "R11  - " + hex(s.R11) + ", R12 - " + hex(s.R12) + ", R13 - " + hex(s.R13) + "\r\n"
      "R14  - " + hex(s.R14) + ", R15 - " + hex(s.R15) + "\r\n"
      "DS   - " + hex(s.Ds) + ", ES  - " + hex(s.Es) + ", FS  - " + hex(s.Fs) + "\r\n"
      "GS   - " + hex(s.Gs) + ", SS  - " + hex(s.Ss) + "\r\n"
      "CR0  - " + hex(s.Cr0) + ", CR2 - " + hex(s.Cr2) + ", CR3 - " + hex(s.Cr3) + "\r\n"
      "CR4  - " + hex(s.Cr4) + ", CR8 - " + hex(s.Cr8) + "\r\n"
      "DR0  - " + hex(s.Dr0) + ", DR1 - " + hex(s.Dr1) + ", DR2 - " + hex(s.Dr2) + "\r\n"
      "DR3  - " + hex(s.Dr3) + ", DR6 - " + hex(s.Dr6) + ", DR7 - " + hex(s.Dr7) + "\r\n"
      "GDTR - " + hex(s.Gdtr[0]) + " " + hex(s.Gdtr[1]) + ", LDTR - " + hex(s.Ldtr) + "\r\n"
      "IDTR - " + hex(s.Idtr[0]) + " " + hex(s.Idtr[1]) + ",   TR - " + hex(s.Tr) + "\r\n"
      "FXSAVE_STATE - " + std::string(fx) + "\r\n" + std::string(tail);
  EXPECT_EQ(Captured(), expected);
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
}

struct NameCase {
  UINTN vector;
  const char* first_line;
  bool error_code_line;
};
class ExceptionNameTest : public ExceptionTest, public ::testing::WithParamInterface<NameCase> {};

// The name line and the error code line depend on the vector alone. The context holds error code
// 0xEC in each case, so vectors without one must leave the line out rather than print a stale
// value.
TEST_P(ExceptionNameTest, NamesVectorAndShowsErrorCodeOnlyWhereOneExists) {
  SetUpHandlers();
  ExceptionContext c = Distinct();
  // Below 0x1000 no image scan takes place, so the test needs no image in memory.
  c.System.Rip = 0x800;
  EXPECT_TRUE(Handle(GetParam().vector, &c));
  const std::string out = Captured();
  // A search backwards that may only start at position 0 is a test for "begins with".
  EXPECT_EQ(out.rfind(GetParam().first_line, 0), 0u) << out.substr(0, 80);
  EXPECT_EQ(out.find("ExceptionData - ") != std::string::npos, GetParam().error_code_line);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ExceptionNameTest,
    ::testing::Values(NameCase{0, "!!!! X64 Exception Type - 00(#DE - Divide Error)  CPU", false},
                      NameCase{6, "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU", false},
                      NameCase{8, "!!!! X64 Exception Type - 08(#DF - Double Fault)  CPU", true},
                      NameCase{12, "!!!! X64 Exception Type - 0C(#SS - Stack Fault Fault)  CPU", true},
                      NameCase{13, "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU", true},
                      NameCase{15, "!!!! X64 Exception Type - 0F(Reserved)  CPU", false},
                      NameCase{17, "!!!! X64 Exception Type - 11(#AC - Alignment Check)  CPU", true},
                      NameCase{20, "!!!! X64 Exception Type - 14(#VE - Virtualization)  CPU", false},
                      NameCase{21, "!!!! X64 Exception Type - 15(Reserved)  CPU", false},
                      NameCase{31, "!!!! X64 Exception Type - 1F(Reserved)  CPU", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "Vector" + std::to_string(info.param.vector); });

// 0xFFF is the last address of page 0 and so the highest RIP for which no page is searched. The
// report must still be complete up to the FXSAVE line and then say that no image was found.
TEST_F(ExceptionTest, AddressBelowFirstPageHasNoImage) {
  SetUpHandlers();
  ExceptionContext c = Distinct();
  c.System.Rip = 0xFFF;
  EXPECT_TRUE(Handle(6, &c));
  const std::string out = Captured();
  const std::string last = "FXSAVE_STATE - ";
  const size_t at = out.find(last);
  ASSERT_NE(at, std::string::npos);
  // Skips the two characters of the line end and compares everything after it, so additional lines
  // would fail too.
  EXPECT_EQ(out.substr(out.find("\r\n", at) + 2), "!!!! Can't find image information. !!!!\r\n");
  EXPECT_EQ(out.find("ImageBase"), std::string::npos);
}

// The scan goes from the page of RIP downward, so the TE image at 0x3000 is met before the PE
// image at the bottom. It wins only if its machine type is accepted; for the EBC type the scan has
// to go on to the PE image.
struct ScanCase {
  const char* name;
  bool upper_is_te;
  UINT16 te_machine;
  UINT32 pe_lfanew;   // of the lower PE image
  bool expect_upper;  // the TE image is the one reported
};
// Makes gtest show the name of the case. Without it the parameter would be printed as raw bytes,
// including pointer values that change from run to run.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
class ImageScanTest : public ExceptionTest, public ::testing::WithParamInterface<ScanCase> {};

// Layout: a PE header at `low`, a TE header at low + 0x3000, RIP at low + 0x4010.
TEST_P(ImageScanTest, FindsTheRightImage) {
  const ScanCase& sc = GetParam();
  SetUpHandlers();
  const UINT64 low = machine_->Carve(0x6000);
  PlacePe(low, 0x400, sc.pe_lfanew);
  // The values give an entry point at 0x3000 + 0x2A0 - 0x1F8 + 40, which is 0x30D0 above `low`.
  if (sc.upper_is_te) PlaceTe(low + 0x3000, sc.te_machine, 0x2A0, 0x1F8);
  ExceptionContext c = Distinct();
  c.System.Rip = low + 0x4010;
  EXPECT_TRUE(Handle(13, &c));
  const std::string out = Captured();
  char line[120];
  if (sc.expect_upper) {
    std::snprintf(line, sizeof(line), "!!!! Find TE image (No PDB)  (ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                  static_cast<unsigned long long>(low + 0x3000),
                  static_cast<unsigned long long>(low + 0x3000 + 0x2A0 - 0x1F8 + 40));
  } else if (sc.pe_lfanew < 0x4010) {
    std::snprintf(line, sizeof(line), "!!!! Find PE image (No PDB)  (ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                  static_cast<unsigned long long>(low), static_cast<unsigned long long>(low + 0x400));
  } else {
    std::snprintf(line, sizeof(line), "!!!! Can't find image information. !!!!\r\n");
  }
  // Guards the subtraction in the next statement, which would wrap around if the output were
  // shorter than the expected line.
  ASSERT_GE(out.size(), std::strlen(line));
  EXPECT_EQ(out.substr(out.size() - std::strlen(line)), line);
}

INSTANTIATE_TEST_SUITE_P(
    Scan, ImageScanTest,
    ::testing::Values(ScanCase{"TeX64Found", true, 0x8664, 0x80, true},
                      ScanCase{"TeIa32Found", true, 0x14C, 0x80, true},
                      ScanCase{"TeEbcSkipped", true, 0xEBC, 0x80, false},
                      ScanCase{"PeFiveDown", false, 0, 0x80, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The "MZ" mark alone must not end the scan. The page at 0x2000 is seen first, but its PE header
// would be at 0x2000 + 0x1800 = 0x3800, above RIP at 0x2040, so the search continues down to the
// image at `low`.
TEST_F(ExceptionTest, HeaderPointingAboveRipIsNotAnImage) {
  SetUpHandlers();
  const UINT64 low = machine_->Carve(0x4000);
  PlacePe(low, 0x400, 0x80);
  // An "MZ" page whose PE header would lie above RIP does not count.
  PlacePe(low + 0x2000, 0x500, 0x80);
  // Changed afterwards and not passed to PlacePe, which would have written a real header at the
  // new place.
  reinterpret_cast<EFI_IMAGE_DOS_HEADER*>(low + 0x2000)->e_lfanew = 0x1800;
  ExceptionContext c = Distinct();
  c.System.Rip = low + 0x2040;
  EXPECT_TRUE(Handle(13, &c));
  char line[120];
  std::snprintf(line, sizeof(line), "(ImageBase=%016llX,", static_cast<unsigned long long>(low));
  EXPECT_NE(Captured().find(line), std::string::npos) << Captured();
}

// data_flag is 1 for vectors where the processor pushes an error code, here 13 and 14, and 0 for
// vectors 3 and 6.
struct BeforeCase {
  UINTN vector;
  UINT64 data_flag;
};
class HookBeforeTest : public ExceptionTest, public ::testing::WithParamInterface<BeforeCase> {};

// The report comes first and control then goes on to the earlier handler through ChainTarget. That
// handler must see the frame as the processor made it, so the whole system context is compared
// byte by byte.
TEST_P(HookBeforeTest, ReportsThenChainsWithUnchangedFrame) {
  const UINTN v = GetParam().vector;
  AddHandOff({Row(UINT32(v), EFI_VECTOR_HANDOFF_HOOK_BEFORE), Row(0, EFI_VECTOR_HANDOFF_LAST_ENTRY)});
  SetUpHandlers();
  ExceptionContext c = Distinct();
  c.System.Rip = 0x900;
  // The copy must be taken after Rip is set and before the handler runs, since it is the reference
  // for the comparison.
  const ExceptionContext before = c;
  EXPECT_FALSE(Handle(v, &c)) << "a HOOK_BEFORE vector must not stop";
  EXPECT_EQ(c.ChainTarget, EarlierHandler(UINT32(v)));
  EXPECT_EQ(c.ExceptionDataFlag, GetParam().data_flag);
  EXPECT_EQ(std::memcmp(&c.System, &before.System, sizeof(c.System)), 0);
  EXPECT_NE(Captured().find("!!!! X64 Exception Type"), std::string::npos);
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
}

INSTANTIATE_TEST_SUITE_P(Vectors, HookBeforeTest,
                         ::testing::Values(BeforeCase{13, 1}, BeforeCase{14, 1}, BeforeCase{6, 0}, BeforeCase{3, 0}),
                         [](const ::testing::TestParamInfo<BeforeCase>& info) {
                           return "Vector" + std::to_string(info.param.vector);
                         });

// Follows the two passes of a HOOK_AFTER vector. The first saves the frame in the vector's record,
// redirects the return address to the private stub and chains; the second restores the saved
// frame, reports it and stops. The hook lock stays held between them, because the record holds the
// frame of one processor at a time.
TEST_F(ExceptionTest, HookAfterRunsEarlierHandlerFirstThenReportsOriginalFrame) {
  AddHandOff({Row(13, EFI_VECTOR_HANDOFF_HOOK_AFTER), Row(0, EFI_VECTOR_HANDOFF_LAST_ENTRY)});
  SetUpHandlers();
  ExceptionVectorRecord& r = ExceptionVectorTable[13];
  ExceptionContext c = Distinct();
  c.System.Rip = 0xA00;
  c.System.Rflags = 0x246;
  const ExceptionContext original = c;

  // First entry: no report; the earlier handler runs and returns into the stub.
  EXPECT_FALSE(Handle(13, &c));
  EXPECT_EQ(Captured(), "");
  EXPECT_EQ(c.ChainTarget, EarlierHandler(13));
  EXPECT_EQ(c.ExceptionDataFlag, 1u);
  // When the earlier handler returns with the frame it was given, it lands in the stub and so
  // comes back for the second pass.
  EXPECT_EQ(c.System.Rip, reinterpret_cast<UINT64>(r.AfterHookStub));
  // 0x246 without the interrupt flag 0x200 is 0x046. The original value is kept in the record and
  // must reappear in the second pass.
  EXPECT_EQ(c.System.Rflags, 0x046u) << "interrupts must stay off in the earlier handler";
  EXPECT_EQ(r.HookLock, kSpinLockHeld);
  EXPECT_EQ(r.OwnerApicId, kApicId);

  // Second entry through HookAfterEntry: the frame is garbage; the saved one is reported.
  ExceptionContext again = Distinct();
  again.System.Rip = 0xDEAD;
  // Distinct() yields the same numbers for both contexts. These fields are spoiled on purpose, or
  // the comparisons below would succeed even if nothing had been restored.
  again.System.Ss = again.System.Cs = again.System.Rsp = again.System.ExceptionData = 0;
  EXPECT_TRUE(Handle(13, &again));
  EXPECT_EQ(again.System.Rip, original.System.Rip);
  EXPECT_EQ(again.System.Rflags, original.System.Rflags);
  EXPECT_EQ(again.System.Rsp, original.System.Rsp);
  EXPECT_EQ(again.System.Cs, original.System.Cs);
  EXPECT_EQ(again.System.Ss, original.System.Ss);
  EXPECT_EQ(again.System.ExceptionData, original.System.ExceptionData);
  // Released in the second pass, although that pass ends in a stop. A lock still held would block
  // the next exception on this vector.
  EXPECT_EQ(r.HookLock, kSpinLockFree);
  EXPECT_NE(Captured().find("RIP  - 0000000000000A00"), std::string::npos) << Captured();
}

// Value 7 is written straight into the table, as setup would have refused it. The handler must
// stop the processor without printing anything.
TEST_F(ExceptionTest, InvalidStoredAttributeStopsWithoutReport) {
  SetUpHandlers();
  ExceptionVectorTable[4].HookAttribute = 7;
  ExceptionContext c = Distinct();
  EXPECT_TRUE(Handle(4, &c));
  EXPECT_EQ(Captured(), "");
}

// Writes a value that depends on the vector, so the test sees both that the callback got the right
// type and that its change to the context is kept: 0xCA11 + 6 for vector 6.
VOID EFIAPI RecordingCallback(EFI_EXCEPTION_TYPE type, VOID* context) {
  static_cast<EFI_SYSTEM_CONTEXT_X64*>(context)->Rax = 0xCA11 + UINT64(type);
}

// A callback takes the place of the default report: the handler returns instead of stopping,
// prints nothing and leaves ChainTarget at 0, so there is no chaining to an earlier handler.
TEST_F(ExceptionTest, RegisteredCallbackReplacesTheReport) {
  SetUpHandlers();
  ExceptionCallbacks[6] = &RecordingCallback;
  ExceptionContext c = Distinct();
  EXPECT_FALSE(Handle(6, &c));
  EXPECT_EQ(c.System.Rax, 0xCA11u + 6);
  EXPECT_EQ(Captured(), "");
  EXPECT_EQ(c.ChainTarget, 0u);
}

// The trap number decides the vector when it is a valid one. For 99 or -1 the signal decides
// instead: SIGILL gives 6, SIGSEGV 13, and SIGBUS 17 for a misaligned access and 12 otherwise.
struct SignalCase {
  const char* name;
  int signal;
  int code;  // si_code
  long long trap;
  UINT64 error;
  UINTN vector;
  UINT64 exception_data;  // 0 wherever the processor pushes no error code
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
class SignalContextTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalContextTest, BuildsTheContextTheEntryWould) {
  const SignalCase& sc = GetParam();
  // Runs each case with the emulated interrupt flag off and on, since the flag in the saved RFLAGS
  // must come from the emulated processor and not from the host, where it is set both times.
  for (const bool interrupts : {false, true}) {
    HostCpuReset();
    g_HostCpu.InterruptsEnabled = interrupts;
    ArchWriteCr(2, 0x2222);
    // Only PAE is set, so bits DE (0x8) and OSFXSR (0x200) in the result must have been added
    // while the context was built.
    ArchWriteCr(4, 0x20);
    ucontext_t uc;
    std::memset(&uc, 0, sizeof(uc));
    greg_t* g = uc.uc_mcontext.gregs;
    g[REG_TRAPNO] = greg_t(sc.trap);
    g[REG_ERR] = greg_t(sc.error);
    g[REG_RIP] = 0x40001234;
    g[REG_RAX] = 0xAA;
    g[REG_RBP] = 0xBB;
    g[REG_R15] = 0xFF;
    g[REG_EFL] = 0x50246;  // AC, IF, ZF, PF and the reserved bit
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    info.si_code = sc.code;
    info.si_addr = reinterpret_cast<void*>(0x18);
    EXPECT_TRUE(host::IsProcessorFault(&info));
    UINTN vector = 99;
    ExceptionContext c;
    // Filling the context with 0x5A shows up fields that are not written. Cr1, ExceptionDataFlag
    // and ChainTarget must be zeroed explicitly, or the checks below would read the pattern.
    std::memset(&c, 0x5A, sizeof(c));
    host::ContextFromSignal(sc.signal, &info, &uc, &vector, &c);
    EXPECT_EQ(vector, sc.vector);
    // The host may supply an error value for any trap. It is kept only where the processor really
    // pushes one: the 0x77 given with an invalid opcode becomes 0, while the 0x6 of a page fault
    // stays.
    EXPECT_EQ(c.System.ExceptionData, sc.exception_data);
    // Only a page fault loads CR2. For that vector the value is the fault address from the signal,
    // 0x18; for others the emulated register keeps its 0x2222.
    EXPECT_EQ(c.System.Cr2, sc.vector == 14 ? 0x18u : 0x2222u);
    EXPECT_EQ(c.System.Rip, 0x40001234u);
    EXPECT_EQ(c.System.Rax, 0xAAu);
    EXPECT_EQ(c.System.Rbp, 0xBBu);
    EXPECT_EQ(c.System.R15, 0xFFu);
    EXPECT_EQ(c.System.Rflags, interrupts ? 0x50246u : 0x50046u) << "IF is the emulated processor's";
    EXPECT_EQ(c.System.Cr1, 0u);
    EXPECT_EQ(c.System.Cr4 & 0x208, 0x208u) << "DE and OSFXSR are set before CR4 is saved";
    EXPECT_EQ(c.ExceptionDataFlag, 0u);
    EXPECT_EQ(c.ChainTarget, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalContextTest,
    ::testing::Values(SignalCase{"InvalidOpcode", SIGILL, ILL_ILLOPN, 6, 0x77, 6, 0},
                      SignalCase{"PageFault", SIGSEGV, SEGV_MAPERR, 14, 0x6, 14, 0x6},
                      SignalCase{"GeneralProtection", SIGSEGV, SI_KERNEL, 13, 0x10, 13, 0x10},
                      SignalCase{"DivideError", SIGFPE, FPE_INTDIV, 0, 0x5, 0, 0},
                      SignalCase{"Breakpoint", SIGTRAP, SI_KERNEL, 3, 0x9, 3, 0},
                      SignalCase{"StackFault", SIGBUS, SI_KERNEL, 12, 0x0, 12, 0},
                      SignalCase{"AlignmentCheck", SIGBUS, BUS_ADRALN, 17, 0x0, 17, 0},
                      SignalCase{"IllegalWithoutTrapNumber", SIGILL, ILL_ILLOPC, 99, 0x1, 6, 0},
                      SignalCase{"SegvWithoutTrapNumber", SIGSEGV, SEGV_MAPERR, -1, 0x20, 13, 0x20},
                      SignalCase{"MisalignedWithoutTrapNumber", SIGBUS, BUS_ADRALN, -1, 0x3, 17, 0x3},
                      SignalCase{"BusWithoutTrapNumber", SIGBUS, BUS_ADRERR, -1, 0x4, 12, 0x4}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal sent by a process carries the trap number of whatever faulted
// last; only the kernel's own codes say the interrupted instruction faulted.
TEST(SignalOrigin, OnlyKernelCodesAreProcessorFaults) {
  struct Case {
    int code;
    bool fault;
  };
  for (const Case c : {Case{SI_USER, false}, Case{SI_TKILL, false}, Case{SI_QUEUE, false}, Case{SI_TIMER, false},
                       Case{SEGV_MAPERR, true}, Case{SEGV_ACCERR, true}, Case{BUS_ADRALN, true},
                       Case{SI_KERNEL, true}}) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    // On Linux the codes for signals sent by processes and timers are zero or negative, and those
    // the kernel raises for faults are positive.
    info.si_code = c.code;
    EXPECT_EQ(host::IsProcessorFault(&info), c.fault) << c.code;
  }
}

// The host platform: a real fault in code inside the arena is reported.
class HostFaultTest : public ExceptionTest {
 protected:
  void TearDown() override {
    // Signal handlers belong to the whole process, so they are removed before the machine is
    // deleted and do not remain active for later tests.
    host::DisableHostExceptions();
    ExceptionTest::TearDown();
  }
  // Places `code` at the entry point of a fake image and calls it.
  bool RunInArena(const std::vector<UINT8>& code, UINT64* image_out) {
    // The header takes the first page and the code starts in the second, so the scan has to step
    // down one page to find the image. The code must fit in the remaining 0x2000 bytes.
    const UINT64 image = machine_->Carve(0x3000);
    PlacePe(image, 0x1000);
    std::memcpy(reinterpret_cast<void*>(image + 0x1000), code.data(), code.size());
    *image_out = image;
    host::EnableHostExceptions();
    // Returns true if the code ended in a halt. The image address is handed to the caller before
    // this point, because a halt skips the rest of the call and goes straight to the return below.
    if (setjmp(g_halted) == 0) {
      reinterpret_cast<void (*)()>(image + 0x1000)();
      return false;
    }
    return true;
  }
};

// An invalid opcode is a fault, so RIP points at the instruction itself. The mov is 10 bytes long,
// which puts ud2 at 0x1000 + 0xA = 0x100A; the value in RAX proves that real registers reach the
// report.
TEST_F(HostFaultTest, InvalidOpcodeIsReportedWithImageAndSetsCr4) {
  SetUpHandlers();
  ArchWriteCr(4, 0x20);  // DE and OSFXSR clear
  UINT64 image = 0;
  // mov $0x1122334455667788, %rax; ud2
  EXPECT_TRUE(RunInArena({0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x0F, 0x0B}, &image));
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000003 !!!!\r\n", 0), 0u)
      << out;
  char rip[40];
  std::snprintf(rip, sizeof(rip), "RIP  - %016llX", static_cast<unsigned long long>(image + 0x100A));
  EXPECT_NE(out.find(rip), std::string::npos) << out;
  EXPECT_NE(out.find("RAX  - 1122334455667788"), std::string::npos) << out;
  EXPECT_EQ(out.find("ExceptionData"), std::string::npos);
  char tail[100];
  std::snprintf(tail, sizeof(tail), "(ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                static_cast<unsigned long long>(image), static_cast<unsigned long long>(image + 0x1000));
  EXPECT_NE(out.find(tail), std::string::npos) << out;
  // The bits must be set in the emulated CR4 itself and not only in the saved copy.
  EXPECT_EQ(ArchReadCr(4) & 0x208, 0x208u);
}

// The first halt leaves by longjmp and not by returning from the fault. The bridge must still
// accept a new fault afterwards, with the nesting state and the report lock in order.
TEST_F(HostFaultTest, SecondFaultAfterAStoppedReportIsReportedToo) {
  SetUpHandlers();
  UINT64 first = 0;
  ASSERT_TRUE(RunInArena({0x0F, 0x0B}, &first));  // ud2
  // Drops the first report, so the checks below see only the second one.
  g_HostCpu.Com1Length = 0;
  UINT64 second = 0;
  // mov $0x10, %rax; mov (%rax), %rax
  EXPECT_TRUE(RunInArena({0x48, 0xC7, 0xC0, 0x10, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x00}, &second));
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  char tail[100];
  std::snprintf(tail, sizeof(tail), "(ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                static_cast<unsigned long long>(second), static_cast<unsigned long long>(second + 0x1000));
  EXPECT_NE(out.find(tail), std::string::npos) << out;
  EXPECT_EQ(g_halt_count, 2);
}

TEST_F(HostFaultTest, ScanRunningOffTheArenaEndsWithoutImage) {
  SetUpHandlers();
  // Code with no image header anywhere below it: the scan reads past the
  // bottom of the arena, which the host does not map.
  const UINT64 code = machine_->Carve(0x1000);
  // Cleared so that nothing left in the page can look like an image header.
  std::memset(reinterpret_cast<void*>(code), 0, 0x1000);
  const UINT8 ud2[] = {0x0F, 0x0B};
  std::memcpy(reinterpret_cast<void*>(code + 0x100), ud2, sizeof(ud2));
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<void (*)()>(code + 0x100)();
    FAIL() << "ud2 did not fault";
  }
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)", 0), 0u) << out;
  const std::string tail = "FXSAVE_STATE - ";
  const size_t at = out.find(tail);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\r\n", at) + 2), "!!!! Can't find image information. !!!!\r\n");
  // The read below the arena ends the scan quietly. It must count neither as a second stop nor as
  // a second exception, so the one report closes with the line saying that no image was found.
  EXPECT_EQ(g_halt_count, 1);
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
}

TEST_F(HostFaultTest, BadPointerIsAPageFaultWithAddressInCr2) {
  SetUpHandlers();
  UINT64 image = 0;
  // mov $0x10, %rax; mov (%rax), %rax
  EXPECT_TRUE(RunInArena({0x48, 0xC7, 0xC0, 0x10, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x00}, &image));
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  EXPECT_NE(out.find("ExceptionData - 0000000000000004"), std::string::npos) << out;  // user-mode read, not present
  EXPECT_NE(out.find("CR2 - 0000000000000010"), std::string::npos) << out;
}

// Pdb stays empty for an image without a debug name, and ImageLine then uses the "(No PDB)" text.
struct LoadedImage {
  UINT64 Base = 0;
  UINT64 Entry = 0;
  std::string Pdb;
};

// Loads a PE32+ file into the arena with the core's loader.
LoadedImage LoadIntoArena(host::Machine* machine, const char* path) {
  LoadedImage loaded;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  // The whole file stays in this vector because the source record only points to its bytes. It
  // must live until the loader has finished reading sections and relocations.
  const std::vector<UINT8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ImageFileRecord source{kImageFileRecordTag, 0, file.data(), file.size()};
  LoaderContext ctx{};
  ctx.ReadImage = &ReadFromImageBuffer;
  ctx.ReadHandle = &source;
  // The loader calls depend on each other: the query yields the image size, the size is needed to
  // carve memory, the load address must be set before sections are copied, and relocation needs
  // the sections in place. EXPECT is used because ASSERT cannot leave a function that returns a
  // value.
  EXPECT_EQ(QueryImageInfo(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
  // The size is rounded up to whole pages and the base aligned to 64 KB.
  const UINT64 base = machine->Carve(AlignUp(ctx.ImageSize, 4096), 0x10000);
  ctx.LoadAddress = base;
  EXPECT_EQ(LoadImageSections(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
  EXPECT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
  loaded.Base = base;
  loaded.Entry = ctx.EntryAddress;
  if (const CHAR8* pdb = FindPdbName(reinterpret_cast<const VOID*>(base))) loaded.Pdb = pdb;
  return loaded;
}

// The placeholder ends in a space, which together with the space in the format gives the two
// blanks the report prints after "(No PDB)". A real name is followed by one blank.
std::string ImageLine(const LoadedImage& image) {
  char line[512];
  std::snprintf(line, sizeof(line), "!!!! Find PE image %s (ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                image.Pdb.empty() ? "(No PDB) " : image.Pdb.c_str(), static_cast<unsigned long long>(image.Base),
                static_cast<unsigned long long>(image.Entry));
  return line;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The length check comes first, as the subtraction would wrap around for a text shorter than the
  // tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// EFIAPI matters here: the driver images expect the UEFI calling convention, and without it their
// second argument would arrive in the wrong register.
typedef EFI_STATUS(EFIAPI* DriverEntry)(EFI_HANDLE, VOID*);

// The second entry argument is the address that the driver accesses, so 0x18 must come back as
// CR2. The image is a real PE file, which makes this the test for a PDB name in the last line.
TEST_F(HostFaultTest, FaultingDriverImageIsNamedInTheReport) {
  SetUpHandlers();
  const LoadedImage image = LoadIntoArena(machine_, DIAG_FAULTING_IMAGE);
  EXPECT_NE(image.Pdb.find("diag_faulting_driver.pdb"), std::string::npos) << image.Pdb;
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<DriverEntry>(image.Entry)(nullptr, reinterpret_cast<VOID*>(0x18));
    FAIL() << "the bad pointer did not fault";
  }
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000003 !!!!\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("CR2 - 0000000000000018"), std::string::npos) << out;
  EXPECT_TRUE(EndsWith(out, ImageLine(image))) << out;
  EXPECT_EQ(g_halt_count, 1);
}

// kind is passed to the driver as its second entry argument and selects the fault it makes.
// names_image is false for the null call, since RIP is then 0 and no longer in the driver.
struct DriverFaultCase {
  const char* name;
  UINTN kind;
  const char* header;
  bool names_image;  // RIP lies in the driver
};
void PrintTo(const DriverFaultCase& c, std::ostream* os) { *os << c.name; }
class DriverFaultTest : public HostFaultTest, public ::testing::WithParamInterface<DriverFaultCase> {};

// Faults that drivers commonly make all end in the core's report, with the
// vector a board would report, and with the driver named when RIP is in it.
TEST_P(DriverFaultTest, EndsInTheReport) {
  const DriverFaultCase& fc = GetParam();
  SetUpHandlers();
  const LoadedImage image = LoadIntoArena(machine_, DIAG_FAULT_KINDS_IMAGE);
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<DriverEntry>(image.Entry)(nullptr, reinterpret_cast<VOID*>(fc.kind));
    FAIL() << "the driver did not fault";
  }
  const std::string out = Captured();
  EXPECT_EQ(out.rfind(fc.header, 0), 0u) << out;
  if (fc.names_image) {
    EXPECT_TRUE(EndsWith(out, ImageLine(image))) << out;
  } else {
    EXPECT_TRUE(EndsWith(out, "!!!! Can't find image information. !!!!\r\n")) << out;
  }
  // Separates a reported exception from the other ways the bridge can stop, which give a reason
  // starting with the signal name.
  EXPECT_EQ(g_halt_reason, "processor exception");
  EXPECT_EQ(g_halt_count, 1);
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DriverFaultTest,
    ::testing::Values(DriverFaultCase{"NullCall", 1, "!!!! X64 Exception Type - 0E(#PF - Page-Fault)", false},
                      DriverFaultCase{"NonCanonicalFramePointer", 2,
                                      "!!!! X64 Exception Type - 0C(#SS - Stack Fault Fault)", true},
                      DriverFaultCase{"AlignmentCheck", 3, "!!!! X64 Exception Type - 11(#AC - Alignment Check)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The failing access is the instruction fetch itself, so RIP and CR2 both hold 0.
TEST_F(HostFaultTest, NullCallReportsRipZeroAndTheCallersStack) {
  SetUpHandlers();
  const LoadedImage image = LoadIntoArena(machine_, DIAG_FAULT_KINDS_IMAGE);
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<DriverEntry>(image.Entry)(nullptr, reinterpret_cast<VOID*>(1));
    FAIL() << "the driver did not fault";
  }
  const std::string out = Captured();
  EXPECT_NE(out.find("RIP  - 0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("CR2 - 0000000000000000"), std::string::npos) << out;
}

// A fault outside the arena that no image caused stops with a reason that
// says so, instead of a report or the death of the process.
TEST_F(HostFaultTest, FaultInHostCodeStopsWithAClearReason) {
  SetUpHandlers();
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    *reinterpret_cast<volatile UINT64*>(static_cast<uintptr_t>(0x28)) = 1;
    FAIL() << "the store did not fault";
  }
  // Nothing may be printed, because the fault lies in the test program and not in code under the
  // emulated processor. The halt reason is then the only account of it, so it must contain the
  // signal and the address.
  EXPECT_EQ(Captured(), "");
  EXPECT_EQ(g_halt_reason.rfind("SIGSEGV in host code outside the arena (RIP ", 0), 0u) << g_halt_reason;
  EXPECT_NE(g_halt_reason.find("address 0000000000000028"), std::string::npos) << g_halt_reason;
  EXPECT_EQ(g_halt_count, 1);
}

// kill -SEGV while RIP is in the arena: the trap number is that of the last
// real fault, so nothing may be read from it; the signal is not an exception.
TEST_F(HostFaultTest, SignalSentByAProcessIsNoProcessorException) {
  SetUpHandlers();
  const UINT64 code = machine_->Carve(0x1000);
  const UINT8 spin[] = {0xEB, 0xFE};  // jmp .
  std::memcpy(reinterpret_cast<void*>(code), spin, sizeof(spin));
  host::EnableHostExceptions();
  std::thread sender([] {
    // A signal sent to the process may go to any thread that does not block it. Blocking it in the
    // sender leaves the spinning thread to take it, where RIP is inside the arena.
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    pthread_sigmask(SIG_BLOCK, &segv, nullptr);  // the signal must reach the spinning thread
    // Gives the main thread time to enter the endless loop before the signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(getpid(), SIGSEGV);
  });
  // The loop has no exit of its own; only the halt raised for the signal brings control back.
  // Joining afterwards is needed, since destroying a running std::thread ends the process.
  if (setjmp(g_halted) == 0) reinterpret_cast<void (*)()>(code)();
  sender.join();
  EXPECT_EQ(Captured(), "") << "no report, and no divide error from a stale trap number";
  char expected[80];
  std::snprintf(expected, sizeof(expected), "SIGSEGV sent by process %d, not a processor exception", int(getpid()));
  EXPECT_EQ(g_halt_reason.rfind(expected, 0), 0u) << g_halt_reason;
}

// Code at `offset` of a fake image: a PE header at the base, the code behind it.
UINT64 PlaceCode(host::Machine* machine, const std::vector<std::pair<UINT32, std::vector<UINT8>>>& pieces) {
  const UINT64 image = machine->Carve(0x3000);
  PlacePe(image, 0x1000);
  for (const auto& [offset, bytes] : pieces) std::memcpy(reinterpret_cast<void*>(image + offset), bytes.data(), bytes.size());
  return image;
}

const std::vector<UINT8> kUd2 = {0x0F, 0x0B};
// mov $0x10, %rax; mov (%rax), %rax
const std::vector<UINT8> kLoadFrom0x10 = {0x48, 0xC7, 0xC0, 0x10, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x00};

// A fault inside a registered callback is a fault of its own: reported with
// its header and the image of the callback.
TEST_F(HostFaultTest, FaultInsideARegisteredCallbackIsReported) {
  SetUpHandlers();
  const UINT64 image = PlaceCode(machine_, {{0x1000, kUd2}, {0x1100, kLoadFrom0x10}});
  // Arena bytes serve as the callback, and they ignore their arguments. The load follows a 7-byte
  // mov, so the inner fault is at 0x1100 + 7 = 0x1107.
  ExceptionCallbacks[6] = reinterpret_cast<EFI_CPU_INTERRUPT_HANDLER>(image + 0x1100);
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<void (*)()>(image + 0x1000)();
    FAIL() << "ud2 did not fault";
  }
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  char rip[40];
  std::snprintf(rip, sizeof(rip), "RIP  - %016llX", static_cast<unsigned long long>(image + 0x1107));
  EXPECT_NE(out.find(rip), std::string::npos) << out;
  char tail[100];
  std::snprintf(tail, sizeof(tail), "(ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n",
                static_cast<unsigned long long>(image), static_cast<unsigned long long>(image + 0x1000));
  EXPECT_TRUE(EndsWith(out, tail)) << out;
  EXPECT_EQ(g_halt_count, 1);
}

// The same vector faulting again inside its own callback is reported, not
// handed to the callback again (which would fault without end).
TEST_F(HostFaultTest, SameVectorInsideItsCallbackIsReportedOnce) {
  SetUpHandlers();
  const UINT64 image = PlaceCode(machine_, {{0x1000, kLoadFrom0x10}, {0x1100, kLoadFrom0x10}});
  // The outer fault is at 0x1007 and the inner one at 0x1107, both with vector 14. The RIP in the
  // report therefore shows which of the two was printed: it has to be the inner one.
  ExceptionCallbacks[14] = reinterpret_cast<EFI_CPU_INTERRUPT_HANDLER>(image + 0x1100);
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<void (*)()>(image + 0x1000)();
    FAIL() << "the load did not fault";
  }
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  // The search starts at 1 to pass over the first header, so a hit would be a second report.
  EXPECT_EQ(out.find("!!!! X64", 1), std::string::npos) << "one report\n" << out;
  char rip[40];
  std::snprintf(rip, sizeof(rip), "RIP  - %016llX", static_cast<unsigned long long>(image + 0x1107));
  EXPECT_NE(out.find(rip), std::string::npos) << out;
  EXPECT_EQ(g_halt_reason, "processor exception");
  EXPECT_EQ(g_halt_count, 1);
}

// FlagInside is the emulated flag while the callback runs; ContextIf is the flag saved in RFLAGS,
// which is the state before the exception.
struct FlagSeen {
  bool FlagInside;
  bool ContextIf;
};
FlagSeen g_flag_seen;
VOID EFIAPI SkipTwoBytes(EFI_EXCEPTION_TYPE, VOID* context) {
  auto* s = static_cast<EFI_SYSTEM_CONTEXT_X64*>(context);
  g_flag_seen = FlagSeen{g_HostCpu.InterruptsEnabled, (s->Rflags & 0x200) != 0};
  // ud2 is two bytes long and a fault returns to the same instruction. Without this step the code
  // would fault again without end; with it, execution goes on at the ret.
  s->Rip += 2;
}

// As an interrupt gate does, the bridge clears the emulated flag while the
// core handles the exception, shows it in the context's RFLAGS, and brings it
// back with the context when the handler returns.
TEST_F(HostFaultTest, InterruptFlagIsClearWhileTheExceptionIsHandled) {
  SetUpHandlers();
  const UINT64 image = PlaceCode(machine_, {{0x1000, {0x0F, 0x0B, 0xC3}}});  // ud2; ret
  ExceptionCallbacks[6] = &SkipTwoBytes;
  host::EnableHostExceptions();
  for (const bool enabled : {true, false}) {
    // Starts with the opposite of both expected values, so the test fails if the callback never
    // runs.
    g_flag_seen = FlagSeen{true, !enabled};
    g_HostCpu.InterruptsEnabled = enabled;
    if (setjmp(g_halted) == 0) {
      reinterpret_cast<void (*)()>(image + 0x1000)();
    } else {
      FAIL() << "the callback's return must resume the code";
    }
    EXPECT_FALSE(g_flag_seen.FlagInside) << enabled;
    EXPECT_EQ(g_flag_seen.ContextIf, enabled);
    EXPECT_EQ(g_HostCpu.InterruptsEnabled, enabled);
    // A normal return must undo the nesting count, or the next exception would be treated as a
    // nested one.
    EXPECT_EQ(g_HostCpu.ExceptionNesting, 0u);
  }
  EXPECT_EQ(Captured(), "");
}

// Returns what follows the first FXSAVE line, or an empty string if there is none. Applied to
// output with two reports it yields the second one, and applied again it yields what comes after
// that.
std::string AfterFxSave(const std::string& out) {
  const size_t at = out.find("FXSAVE_STATE - ");
  return at == std::string::npos ? std::string() : out.substr(out.find("\r\n", at) + 2);
}

// A page that faults inside the image scan: the report in progress cannot
// go on; the fault's own report follows without an image line, the lock is
// free again, and the processor stops once.
TEST_F(HostFaultTest, FaultInsideTheImageScanEndsTheScanWithoutDeadlock) {
  SetUpHandlers();
  const UINT64 image = PlaceCode(machine_, {{0x2000, kUd2}});
  // The code is in page 2, so the scan looks there first and then reads page 1, which now faults.
  // It never reaches the valid header in page 0, and CR2 of the nested report is the start of page
  // 1.
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(image + 0x1000), 0x1000, PROT_NONE), 0);
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<void (*)()>(image + 0x2000)();
    FAIL() << "ud2 did not fault";
  }
  // Access is given back before the checks, so a failing assertion cannot leave an unreadable page
  // in the arena.
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(image + 0x1000), 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)", 0), 0u) << out;
  const std::string nested = AfterFxSave(out);
  EXPECT_EQ(nested.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  char cr2[40];
  std::snprintf(cr2, sizeof(cr2), "CR2 - %016llX", static_cast<unsigned long long>(image + 0x1000));
  EXPECT_NE(nested.find(cr2), std::string::npos) << out;
  EXPECT_EQ(AfterFxSave(nested), "") << "no image line after the nested report\n" << out;
  // Covers both endings of a report, since "Find PE image" and "Can't find image information"
  // contain this word.
  EXPECT_EQ(out.find("image"), std::string::npos) << out;
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
  // Owner and lock must be cleared together. A processor recognises its own nested report by the
  // owner, so a stale owner could make a later report look nested.
  EXPECT_EQ(ExceptionReportOwner, kNoProcessor);
  EXPECT_EQ(g_halt_count, 1);
}

// The serial port faults while the nested report is printed: the processor
// stops without printing more and without waiting for its own lock.
int g_exclamations = 0;
void FaultOnTheTenthExclamation(UINT8 byte) {
  // Only exclamation marks are counted. The first report's header uses 8, so number 10 is the
  // second character of the nested header; the exact comparison makes the store fault once only.
  if (byte == '!' && ++g_exclamations == 10) *reinterpret_cast<volatile UINT8*>(static_cast<uintptr_t>(0x30)) = 1;
}

TEST_F(HostFaultTest, FaultInsideTheNestedReportStopsSilently) {
  SetUpHandlers();
  const UINT64 image = PlaceCode(machine_, {{0x2000, kUd2}});
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(image + 0x1000), 0x1000, PROT_NONE), 0);
  g_HostCpu.SerialSink = &FaultOnTheTenthExclamation;
  host::EnableHostExceptions();
  if (setjmp(g_halted) == 0) {
    reinterpret_cast<void (*)()>(image + 0x2000)();
    FAIL() << "ud2 did not fault";
  }
  // The sink is part of the global processor and would otherwise stay in place for output written
  // later.
  g_HostCpu.SerialSink = nullptr;
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(image + 0x1000), 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  // The outer header has 8 '!', the nested one stopped at its second.
  EXPECT_TRUE(EndsWith(Captured(), "!!")) << Captured();
  EXPECT_EQ(AfterFxSave(Captured()), "!!") << Captured();
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
  EXPECT_EQ(g_halt_reason, "processor exception");
  EXPECT_EQ(g_halt_count, 1);
}

// The rule itself, without signals: a report entered while this processor
// holds the report lock prints the registers without the image line,
// releases the lock and stops.
TEST_F(ExceptionTest, ReportEnteredUnderItsOwnLockEndsTheScan) {
  SetUpHandlers();
  const UINT64 image = machine_->Carve(0x2000);
  PlacePe(image, 0x400);
  // Stands for a report already in progress on this processor. The owner must equal the ID the
  // processor reads for itself, as that match is what tells a nested entry from a lock held by
  // someone else.
  ExceptionReportLock = kSpinLockHeld;
  ExceptionReportOwner = kApicId;
  ExceptionContext c = Distinct();
  // A valid header lies one page below, so an ordinary report would print an image line. Its
  // absence shows that the scan was skipped and not that it found nothing.
  c.System.Rip = image + 0x1010;
  EXPECT_TRUE(Handle(14, &c));
  const std::string out = Captured();
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  EXPECT_EQ(AfterFxSave(out), "") << "no image line\n" << out;
  EXPECT_EQ(ExceptionReportLock, kSpinLockFree);
  EXPECT_EQ(ExceptionReportOwner, kNoProcessor);
}

}  // namespace
