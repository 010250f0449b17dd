/*
 * Checks how driver dependency expressions, byte strings run on a stack of booleans, are evaluated
 * and classified. A test assembles an expression from the small opcode helpers, places it in a
 * Driver and hands the record to EvaluateDepex or ClassifyDepex. It then looks at the result, the
 * record's flags and the expression bytes, which evaluation itself may rewrite. The protocol
 * database, the table of architectural protocols and the evaluation stack are globals outside the
 * record, so the order of installs and evaluations within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/service_tables.h"
#include "dispatcher/depex.h"
#include "event/event.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_init.h"

namespace {

// The three GUIDs must stay distinct, since tests install some and count on the others being
// absent. BeforeCutShort repeats the leading 0x11 bytes of this one.
EFI_GUID kG1 = MakeGuid("11111111-0000-4000-8000-000000000001");
EFI_GUID kG2 = MakeGuid("22222222-0000-4000-8000-000000000002");
EFI_GUID kG3 = MakeGuid("33333333-0000-4000-8000-000000000003");

using Bytes = std::vector<UINT8>;

Bytes Op(UINT8 op) { return Bytes{op}; }
// Yields a 17-byte instruction: the opcode, then the GUID's 16 bytes as they lie in memory. In an
// expression that starts with two pushes, the second opcode is therefore at offset 17 and the next
// instruction at 34.
Bytes WithGuid(UINT8 op, const EFI_GUID& g) {
  Bytes b{op};
  const UINT8* p = reinterpret_cast<const UINT8*>(&g);
  b.insert(b.end(), p, p + 16);
  return b;
}
Bytes Push(const EFI_GUID& g) { return WithGuid(EFI_DEP_PUSH, g); }
// Works on its own copy of the bytes. A length above the current size would pad with zeros instead
// of cutting.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A driver's pool-like copy of its expression, allocated at its exact size
// so that the sanitizer sees any read past DepexLength.
struct Driver {
  // The record only borrows the buffer that `copy` owns, so the Driver must outlive any use of its
  // record. An empty expression still gets a non-null DepexCopy with DepexLength 0, unlike a
  // driver that has no expression at all.
  explicit Driver(const Bytes& expression) : copy(new UINT8[expression.size() ? expression.size() : 1]) {
    if (!expression.empty()) std::memcpy(copy.get(), expression.data(), expression.size());
    record.DepexCopy = copy.get();
    record.DepexLength = expression.size();
  }
  UINT8 operator[](size_t i) const { return copy[i]; }
  std::unique_ptr<UINT8[]> copy;
  DriverRecord record{};
};

// Memory and events up, so that the real protocol database answers lookups.
class DepexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Machine machine;
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    // A fatal failure here ends SetUp and keeps the test body from running, so no test goes on
    // without memory.
    ASSERT_EQ(BringUpMemory(machine.Finish(), &base, &length), EFI_SUCCESS);
    InitializeEventServices();
  }
  // Its address serves as the interface pointer for each install here. Uninstalling has to pass
  // the same address again.
  static inline UINT64 interface_ = 0;
  // The null handle on input makes the database create a new one, which is returned for a later
  // uninstall. EXPECT_EQ is used because the ASSERT macros need a function returning void.
  static EFI_HANDLE Install(EFI_GUID* g) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&h, g, EFI_NATIVE_INTERFACE, &interface_), EFI_SUCCESS);
    return h;
  }
};

TEST_F(DepexTest, PushAndWaitsForSecondProtocolThenRewritesBothOpcodes) {
  Install(&kG1);
  Driver d(Cat({Push(kG1), Push(kG2), Op(EFI_DEP_AND), Op(EFI_DEP_END)}));
  // This run finds kG1 and misses kG2, so the AND is false, yet the successful lookup must already
  // be recorded in the first opcode.
  EXPECT_FALSE(EvaluateDepex(&d.record));
  EXPECT_EQ(d[0], kDepexSatisfiedPush) << "a found protocol is remembered";
  EXPECT_EQ(d[17], EFI_DEP_PUSH) << "a missing one is not";
  Install(&kG2);
  EXPECT_TRUE(EvaluateDepex(&d.record));
  EXPECT_EQ(d[0], kDepexSatisfiedPush);
  EXPECT_EQ(d[17], kDepexSatisfiedPush);
  // The GUIDs and the other opcodes are untouched.
  EXPECT_EQ(std::memcmp(&d.copy[1], &kG1, 16), 0);
  // Offset 18 is where the second GUID starts: 17 bytes of the first push plus one opcode byte.
  EXPECT_EQ(std::memcmp(&d.copy[18], &kG2, 16), 0);
  EXPECT_EQ(d[34], EFI_DEP_AND);
}

TEST_F(DepexTest, FoundProtocolStaysSatisfiedAfterUninstall) {
  EFI_HANDLE h = Install(&kG1);
  Driver d(Cat({Push(kG1), Op(EFI_DEP_END)}));
  EXPECT_TRUE(EvaluateDepex(&d.record));
  // From here on a lookup of kG1 would fail. The next evaluation can be true only because the
  // first one replaced the push opcode in this driver's copy.
  ASSERT_EQ(UninstallProtocolInterface(h, &kG1, &interface_), EFI_SUCCESS);
  EXPECT_TRUE(EvaluateDepex(&d.record));
  // A fresh copy of the same expression does look again.
  Driver fresh(Cat({Push(kG1), Op(EFI_DEP_END)}));
  EXPECT_FALSE(EvaluateDepex(&fresh.record));
}

// A GUID whose chain in the database is none of those in `mask`.
EFI_GUID GuidOutsideChains(UINT64 mask) {
  // The loop has no upper bound, so the mask must leave free at least one chain that a changed
  // Data1 can reach. The caller passes the chains of just two GUIDs.
  for (UINT32 n = 1;; ++n) {
    EFI_GUID g = MakeGuid("44444444-0000-4000-8000-000000000000");
    g.Data1 += n;
    if ((ProtocolChainMask(&g) & mask) == 0) return g;
  }
}

TEST_F(DepexTest, AWaitingExpressionRunsAgainOnlyWhenOneOfItsProtocolsArrives) {
  Driver d(Cat({Push(kG2), Push(kG3), Op(EFI_DEP_OR), Op(EFI_DEP_END)}));
  EXPECT_FALSE(EvaluateDepex(&d.record));
  const UINT64 waits_for = ProtocolChainMask(&kG2) | ProtocolChainMask(&kG3);
  EXPECT_TRUE(d.record.DepexWaitKnown);
  // Both pushes missed, so the wait mask has to be the union of both chains. Leaving one out would
  // make the expression sleep through that protocol's arrival.
  EXPECT_EQ(d.record.DepexWaitChains, waits_for);
  // An arrival elsewhere changes nothing it looks up.
  EFI_GUID other = GuidOutsideChains(waits_for);
  Install(&other);
  // Arrivals are tracked by chain, not by GUID. A protocol sharing a chain with kG2 or kG3 would
  // count as an arrival, which is why `other` was picked outside both.
  EXPECT_FALSE(ProtocolsArrivedSince(d.record.DepexWaitChains, d.record.DepexWaitSince));
  EXPECT_FALSE(EvaluateDepex(&d.record));
  // One of its own makes it run, find and rewrite.
  Install(&kG3);
  EXPECT_TRUE(EvaluateDepex(&d.record));
  // The OR is true through kG3 alone; kG2 is still missing, so its push must keep the opcode that
  // looks it up.
  EXPECT_EQ(d[0], EFI_DEP_PUSH);
  EXPECT_EQ(d[17], kDepexSatisfiedPush);
}

// kG1 is installed before the first evaluation, so no later arrival would wake the expression. If
// the miss under the lock were kept as a known wait, the driver would never be found ready.
TEST_F(DepexTest, ALookupRefusedWhileTheDatabaseIsBusyIsNotKept) {
  Install(&kG1);
  Driver d(Cat({Push(kG1), Op(EFI_DEP_END)}));
  AcquirePriorityLock(&DatabaseLock);
  const BOOLEAN while_busy = EvaluateDepex(&d.record);
  ReleasePriorityLock(&DatabaseLock);
  EXPECT_FALSE(while_busy) << "LocateProtocol answers not found while the database is locked";
  // Nothing arrived since, yet the protocol is there.
  EXPECT_TRUE(EvaluateDepex(&d.record));
}

TEST_F(DepexTest, AnExpressionReadAgainForgetsWhatTheOldOneWaitedFor) {
  Driver d(Cat({Push(kG2), Op(EFI_DEP_END)}));
  EXPECT_FALSE(EvaluateDepex(&d.record));
  Driver fresh(Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}));
  // The record now points into the buffer owned by `fresh`, while d.copy keeps the old bytes
  // alive. ClassifyDepex must follow the swap: nothing has arrived since the failed run, so a wait
  // left over from the old expression would hide the new TRUE.
  d.record.DepexCopy = fresh.copy.get();
  d.record.DepexLength = 2;
  ClassifyDepex(&d.record);
  EXPECT_TRUE(EvaluateDepex(&d.record));
}

struct ExprCase {
  // Becomes part of the test's name, so it must be unique within its table and hold only
  // characters that GoogleTest accepts there.
  const char* name;
  Bytes expression;
  bool expected;
};

// Uses WithParamInterface because DepexTest already derives from Test; TestWithParam would bring
// in a second Test base.
class DepexCases : public DepexTest, public ::testing::WithParamInterface<ExprCase> {};

// G1 is installed, G2 and G3 are not.
TEST_P(DepexCases, Evaluates) {
  Install(&kG1);
  Driver d(GetParam().expression);
  EXPECT_EQ(bool(EvaluateDepex(&d.record)), GetParam().expected);
}

// Malformed expressions must come out false even with a TRUE on the stack, as in TrueWithoutEnd.
// END returns the top value and ignores what lies below: FALSE, TRUE, END is true. SOR is accepted
// only as the first opcode. PushGuidCutShort keeps 16 of 17 bytes, leaving 15 for the GUID, so the
// push is refused although kG1 is installed.
const ExprCase kExprCases[] = {
    {"TrueEnd", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), true},
    {"FalseEnd", Cat({Op(EFI_DEP_FALSE), Op(EFI_DEP_END)}), false},
    {"FalseNotEnd", Cat({Op(EFI_DEP_FALSE), Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), true},
    {"TrueNotEnd", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), false},
    {"LoneEnd", Op(EFI_DEP_END), false},
    {"Empty", Bytes{}, false},
    {"PushWithoutEnd", Push(kG1), false},
    {"TrueWithoutEnd", Op(EFI_DEP_TRUE), false},
    {"PushInstalled", Cat({Push(kG1), Op(EFI_DEP_END)}), true},
    {"PushMissing", Cat({Push(kG2), Op(EFI_DEP_END)}), false},
    {"NotMissing", Cat({Push(kG2), Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), true},
    {"OrOneFound", Cat({Push(kG2), Push(kG1), Op(EFI_DEP_OR), Op(EFI_DEP_END)}), true},
    {"OrNoneFound", Cat({Push(kG2), Push(kG3), Op(EFI_DEP_OR), Op(EFI_DEP_END)}), false},
    {"AndBoth", Cat({Push(kG1), Op(EFI_DEP_TRUE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), true},
    {"AndWithOneValue", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), false},
    {"OrWithOneValue", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_OR), Op(EFI_DEP_END)}), false},
    {"NotOnEmpty", Cat({Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), false},
    {"EndTakesTop", Cat({Op(EFI_DEP_FALSE), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), true},
    {"EndTakesTopFalse", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_FALSE), Op(EFI_DEP_END)}), false},
    {"SorFirst", Cat({Op(EFI_DEP_SOR), Push(kG1), Op(EFI_DEP_END)}), true},
    {"SorFirstMissing", Cat({Op(EFI_DEP_SOR), Push(kG2), Op(EFI_DEP_END)}), false},
    {"SorSecond", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_SOR), Op(EFI_DEP_END)}), false},
    {"BeforeInside", Cat({Op(EFI_DEP_TRUE), WithGuid(EFI_DEP_BEFORE, kG1), Op(EFI_DEP_END)}), false},
    {"AfterInside", Cat({Op(EFI_DEP_TRUE), WithGuid(EFI_DEP_AFTER, kG1), Op(EFI_DEP_END)}), false},
    {"Opcode0AFirst", Cat({Op(0x0A), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), false},
    {"Opcode0AAfterTrue", Cat({Op(EFI_DEP_TRUE), Op(0x0A), Op(EFI_DEP_END)}), false},
    {"OpcodeFE", Cat({Op(EFI_DEP_TRUE), Op(0xFE), Op(EFI_DEP_END)}), false},
    {"SatisfiedPushSkipsLookup", Cat({WithGuid(kDepexSatisfiedPush, kG3), Op(EFI_DEP_END)}), true},
    // A GUID cut short by the length is never read past it.
    {"PushGuidCutShort", Cut(Push(kG1), 16), false},
    {"SatisfiedPushCutShort", Cat({Op(EFI_DEP_TRUE), Bytes{kDepexSatisfiedPush, 1, 2, 3}}), false},
    {"EndThenGarbageIgnored", Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END), Op(0x0A)}), true},
};

INSTANTIATE_TEST_SUITE_P(Expressions, DepexCases, ::testing::ValuesIn(kExprCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DepexTest, OrderingExpressionsAreNeverSatisfiedByEvaluation) {
  for (UINT8 op : {EFI_DEP_BEFORE, EFI_DEP_AFTER}) {
    Driver d(Cat({WithGuid(op, kG1), Op(EFI_DEP_END)}));
    ClassifyDepex(&d.record);
    EXPECT_FALSE(EvaluateDepex(&d.record)) << int(op);
    // Even an expression that would be true is not evaluated once flagged.
    Driver t(Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}));
    // The flags are set by hand because classification derives them from the first opcode, which
    // is TRUE here. That shows the flags alone are enough to stop evaluation.
    t.record.Before = op == EFI_DEP_BEFORE;
    t.record.After = op == EFI_DEP_AFTER;
    // The cast makes the message show a number; a UINT8 would be streamed as a character.
    EXPECT_FALSE(EvaluateDepex(&t.record)) << int(op);
  }
}

struct ClassCase {
  const char* name;
  Bytes expression;
  bool has_copy;
  bool before, after, dependent, unrequested;
  // When false, the target GUID is expected to be all zeros.
  bool target_is_g1;
};

// Derives from plain TestWithParam, so classification runs here without the memory and event
// set-up of DepexTest.
class ClassifyCases : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyCases, SetsFlagsFromFirstOpcode) {
  const ClassCase& c = GetParam();
  Driver d(c.expression);
  if (!c.has_copy) {
    d.record.DepexCopy = nullptr;
    d.record.DepexLength = 0;
  }
  // The filler tells a target that was cleared from one never written. For BeforeCutShort the
  // result must be zero: neither 0xCC nor the two 0x11 bytes that were present.
  std::memset(&d.record.OrderTargetGuid, 0xCC, sizeof(EFI_GUID));
  ClassifyDepex(&d.record);
  EXPECT_EQ(bool(d.record.Before), c.before);
  EXPECT_EQ(bool(d.record.After), c.after);
  EXPECT_EQ(bool(d.record.Dependent), c.dependent);
  EXPECT_EQ(bool(d.record.Unrequested), c.unrequested);
  const EFI_GUID zero{};
  EXPECT_TRUE(CompareGuid(&d.record.OrderTargetGuid, c.target_is_g1 ? &kG1 : &zero));
}

// The values after the expression are has_copy, before, after, dependent, unrequested and
// target_is_g1. In each row exactly one of dependent and unrequested is set; ordering expressions
// count as dependent, even when their GUID is cut short.
const ClassCase kClassCases[] = {
    {"Before", Cat({WithGuid(EFI_DEP_BEFORE, kG1), Op(EFI_DEP_END)}), true, true, false, true, false, true},
    {"After", Cat({WithGuid(EFI_DEP_AFTER, kG1), Op(EFI_DEP_END)}), true, false, true, true, false, true},
    {"BeforeCutShort", Bytes{EFI_DEP_BEFORE, 0x11, 0x11}, true, true, false, true, false, false},
    {"Sor", Cat({Op(EFI_DEP_SOR), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), true, false, false, false, true, false},
    {"Ordinary", Cat({Push(kG1), Op(EFI_DEP_END)}), true, false, false, true, false, false},
    {"NoExpression", Bytes{}, false, false, false, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Classes, ClassifyCases, ::testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ArchRuleTest : public DepexTest, public ::testing::WithParamInterface<int> {};

// Row -1: all present. Otherwise the row given is the one still missing.
TEST_P(ArchRuleTest, DriverWithoutExpressionWaitsForEveryArchProtocol) {
  // Present is written directly, with no protocol installed, so the result hangs on these flags
  // alone. Setting all rows first leaves `missing` as the sole gap.
  for (UINTN i = 0; i < kRequiredArchProtocolCount; ++i) RequiredArchProtocols[i].Present = TRUE;
  const int missing = GetParam();
  if (missing >= 0) RequiredArchProtocols[missing].Present = FALSE;
  DriverRecord d{};
  EXPECT_EQ(bool(EvaluateDepex(&d)), missing < 0);
}

// Range excludes its end, so with 13 rows the parameter runs from -1 to 12, giving 14 tests.
INSTANTIATE_TEST_SUITE_P(Rows, ArchRuleTest, ::testing::Range(-1, int(kRequiredArchProtocolCount)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // A minus sign is not allowed in a test name, so -1 needs a name of its
                           // own.
                           return info.param < 0 ? std::string("AllPresent") : "Row" + std::to_string(info.param) + "Missing";
                         });

TEST_F(DepexTest, ArchRuleCoversThirteenRows) {
  // No row present at start.
  DriverRecord d{};
  EXPECT_FALSE(EvaluateDepex(&d));
  EXPECT_EQ(kRequiredArchProtocolCount, 13u);
  // InstallAllBut in the dispatcher's shared set-up walks this table until a null ProtocolGuid, so
  // a null inside the counted rows would hide those after it.
  for (UINTN i = 0; i < kRequiredArchProtocolCount; ++i) ASSERT_NE(RequiredArchProtocols[i].ProtocolGuid, nullptr) << i;
}

struct StackCase {
  size_t values;       // TRUEs pushed after a FALSE at the bottom
  size_t capacity;     // stack entries afterwards
};

class StackGrowthTest : public DepexTest, public ::testing::WithParamInterface<StackCase> {};

// FALSE, n TRUEs, n ANDs, END: FALSE only if the bottom entry survived every growth.
TEST_P(StackGrowthTest, GrowsByBlocksAndKeepsContents) {
  // The stack peaks at n + 1 values, and each AND replaces two with one, so n of them leave a
  // single value for END.
  const size_t n = GetParam().values;
  Bytes e = Op(EFI_DEP_FALSE);
  e.insert(e.end(), n, EFI_DEP_TRUE);
  e.insert(e.end(), n, EFI_DEP_AND);
  e.push_back(EFI_DEP_END);
  Driver d(e);
  EXPECT_FALSE(EvaluateDepex(&d.record));
  // Capacity is counted in entries and remains after the evaluation ends. The expected figure thus
  // assumes that the stack was not already larger when the test began.
  EXPECT_EQ(size_t(DepexStack.End - DepexStack.Start), GetParam().capacity);
  // The same stack, reused, evaluates a true expression of the same depth.
  e[0] = EFI_DEP_TRUE;
  Driver t(e);
  EXPECT_TRUE(EvaluateDepex(&t.record));
  EXPECT_EQ(size_t(DepexStack.End - DepexStack.Start), GetParam().capacity);
}

// Growth is linear, in blocks of 4096 entries. With the bottom value, 4095 TRUEs make 4096 and
// just fit; 4096 make 4097 and need 8192; 8192 make 8193 and need 12288, where doubling would give
// 16384.
INSTANTIATE_TEST_SUITE_P(Depths, StackGrowthTest,
                         ::testing::Values(StackCase{4095, 4096}, StackCase{4096, 8192}, StackCase{5000, 8192},
                                           StackCase{8192, 12288}),
                         [](const ::testing::TestParamInfo<StackCase>& info) {
                           return "Depth" + std::to_string(info.param.values);
                         });

// TRUE at the bottom of a stack that grows for the first time in this
// process: the expression is TRUE only if the growth copied what was pushed
// before it (fresh memory for the larger stack holds zeros, read as FALSE).
TEST_F(DepexTest, AFreshStackThatGrowsKeepsTheValuesBelow) {
  const size_t n = 5000;
  Bytes e = Op(EFI_DEP_TRUE);
  e.insert(e.end(), n, EFI_DEP_TRUE);
  e.insert(e.end(), n, EFI_DEP_AND);
  e.push_back(EFI_DEP_END);
  Driver d(e);
  EXPECT_TRUE(EvaluateDepex(&d.record));
  // 5001 values cross the 4096 boundary once, so the copy under test happened in a single growth.
  EXPECT_EQ(size_t(DepexStack.End - DepexStack.Start), 8192u);
}

TEST_F(DepexTest, StackPopOnEmptyIsRefused) {
  // 7 is neither TRUE nor FALSE, so it shows whether a refused pop wrote to its output.
  BOOLEAN v = 7;
  EXPECT_EQ(PopDepexValue(&v), EFI_ACCESS_DENIED);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(PushDepexValue(TRUE), EFI_SUCCESS);
  ASSERT_EQ(PushDepexValue(FALSE), EFI_SUCCESS);
  EXPECT_EQ(PopDepexValue(&v), EFI_SUCCESS);
  EXPECT_EQ(v, FALSE);
  EXPECT_EQ(PopDepexValue(&v), EFI_SUCCESS);
  EXPECT_EQ(v, TRUE);
  EXPECT_EQ(PopDepexValue(&v), EFI_ACCESS_DENIED);
}

TEST_F(DepexTest, EveryEvaluationStartsWithAnEmptyStack) {
  // A failed evaluation leaves values behind; the next one must not see them.
  Driver junk(Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_TRUE), Op(0x0A)}));
  EXPECT_FALSE(EvaluateDepex(&junk.record));
  Driver lone(Op(EFI_DEP_END));
  EXPECT_FALSE(EvaluateDepex(&lone.record));
}

}  // namespace
