// The variable and variable write drivers through their images: the store's
// rules for attributes, sizes, deletion, appending and enumeration, during
// boot services and after ExitBootServices.
#include <map>
#include <set>

#include "drivers/platform_env.h"
#include "efi/variable.h"

namespace platform_test {
namespace {

// The two vendors differ in their last digit alone, so a comparison that stopped short of the full
// GUID would mix them up.
constexpr EFI_GUID kVendorA = MakeGuid("0B6B3A52-7C41-4E0C-9A55-2D31A4C7E001");
constexpr EFI_GUID kVendorB = MakeGuid("0B6B3A52-7C41-4E0C-9A55-2D31A4C7E002");
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;

// Starts both drivers, so the store accepts writes from the first line of each test. Set, Get and
// Enumerate wrap the runtime services with C++ types.
class VariableDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_VARIABLE);
    MustStart(DRIVER_VARIABLEWRITE);
    rt_ = SystemTable->RuntimeServices;
  }

  // The casts are there because the services take pointers to non-const. The size is the string's
  // length without a terminator. Empty data goes in as size 0 with a null pointer, which deletes
  // the variable, or does nothing when the append bit is set.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes, const std::string& data) {
    return rt_->SetVariable(const_cast<CHAR16*>(name.c_str()), const_cast<EFI_GUID*>(&vendor), attributes, data.size(),
                            data.empty() ? nullptr : const_cast<char*>(data.data()));
  }
  // The variable's data, or "<status>" when GetVariable fails.
  std::string Get(const std::u16string& name, const EFI_GUID& vendor, UINT32* attributes = nullptr) {
    // Twice the 32 KiB a variable can occupy, so a stored value always fits and
    // EFI_BUFFER_TOO_SMALL does not get in the way.
    char data[64 * 1024];
    UINTN size = sizeof(data);
    const EFI_STATUS status =
        rt_->GetVariable(const_cast<CHAR16*>(name.c_str()), const_cast<EFI_GUID*>(&vendor), attributes, &size, data);
    // The error bit is masked off to leave the plain code: EFI_NOT_FOUND becomes "<14>", the text
    // NotFound returns.
    if (status != EFI_SUCCESS) return "<" + std::to_string(status & ~kEfiErrorBit) + ">";
    return std::string(data, size);
  }
  static std::string NotFound() { return "<14>"; }

  // Every (name, vendor) GetNextVariableName yields, in order.
  std::vector<std::pair<std::u16string, EFI_GUID>> Enumerate() {
    std::vector<std::pair<std::u16string, EFI_GUID>> all;
    // An empty name asks for the first variable. After that, name and vendor hold the position of
    // the walk: each call reads the previous pair and overwrites it with the next, so neither may
    // be changed in between.
    CHAR16 name[512] = {0};
    EFI_GUID vendor{};
    for (;;) {
      // The size goes in as the buffer's capacity and comes back as the name's length, so it has
      // to be set anew for each call.
      UINTN size = sizeof(name);
      const EFI_STATUS status = rt_->GetNextVariableName(&size, name, &vendor);
      if (status == EFI_NOT_FOUND) break;
      EXPECT_EQ(status, EFI_SUCCESS);
      // Any other failure leaves the position where it was, and going on would repeat the same
      // call without end.
      if (status != EFI_SUCCESS) break;
      // The size is in bytes and includes the terminator: "First" gives (5 + 1) * 2 = 12.
      EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
      all.emplace_back(name, vendor);
    }
    return all;
  }

  EFI_RUNTIME_SERVICES* rt_ = nullptr;
};

// A separate fixture, because VariableDriverTest has already started the write driver by the time
// a test begins.
class VariableWriteOrderTest : public PlatformTest {};

// The first driver alone can read and publishes its protocol, while SetVariable answers
// EFI_NOT_AVAILABLE_YET. The same call succeeds once the second driver runs.
TEST_F(VariableWriteOrderTest, WritesWaitForTheWriteDriver) {
  MustStart(DRIVER_VARIABLE);
  EFI_RUNTIME_SERVICES* rt = SystemTable->RuntimeServices;
  EXPECT_NE(Locate<VOID>(EFI_VARIABLE_ARCH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Locate<VOID>(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID), nullptr);
  // No buffer is needed here: a missing name is reported as EFI_NOT_FOUND and not as a buffer that
  // is too small.
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"Nothing"), const_cast<EFI_GUID*>(&kVendorA), nullptr, &size, nullptr),
            EFI_NOT_FOUND);
  char data[] = "data";
  EXPECT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"Boot"), const_cast<EFI_GUID*>(&kVendorA), kBs, 4, data),
            EFI_NOT_AVAILABLE_YET);
  MustStart(DRIVER_VARIABLEWRITE);
  EXPECT_NE(Locate<VOID>(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"Boot"), const_cast<EFI_GUID*>(&kVendorA), kBs, 4, data), EFI_SUCCESS);
  char back[8] = {};
  // Goes in as 8, the capacity, and comes back as 4, the length of the data that was stored.
  size = sizeof(back);
  EXPECT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"Boot"), const_cast<EFI_GUID*>(&kVendorA), nullptr, &size, back),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(back, size), "data");
}

TEST_F(VariableDriverTest, GetReportsSizeAndAttributesWhenTheBufferIsTooSmall) {
  ASSERT_EQ(Set(u"Lang", kVendorA, kNvBsRt, "en-US"), EFI_SUCCESS);
  UINT32 attributes = 0;
  // Two bytes for a value of five. The call fails, but still fills in the needed size and the
  // attributes.
  UINTN size = 2;
  char small[2];
  EXPECT_EQ(rt_->GetVariable(const_cast<CHAR16*>(u"Lang"), const_cast<EFI_GUID*>(&kVendorA), &attributes, &size, small),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, kNvBsRt);
  // The usual way to ask for a size: capacity 0 and no buffer. That is not an argument error,
  // unlike the null buffer with enough capacity that follows.
  size = 0;
  EXPECT_EQ(rt_->GetVariable(const_cast<CHAR16*>(u"Lang"), const_cast<EFI_GUID*>(&kVendorA), nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  // Room enough but nowhere to put it.
  size = 5;
  EXPECT_EQ(rt_->GetVariable(const_cast<CHAR16*>(u"Lang"), const_cast<EFI_GUID*>(&kVendorA), nullptr, &size, nullptr),
            EFI_INVALID_PARAMETER);
  // The same name under another vendor is another variable.
  EXPECT_EQ(Get(u"Lang", kVendorB), NotFound());
  EXPECT_EQ(rt_->GetVariable(nullptr, const_cast<EFI_GUID*>(&kVendorA), nullptr, &size, small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(const_cast<CHAR16*>(u"Lang"), nullptr, nullptr, &size, small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(const_cast<CHAR16*>(u"Lang"), const_cast<EFI_GUID*>(&kVendorA), nullptr, nullptr, small),
            EFI_INVALID_PARAMETER);
}

// One call of SetVariable and the status it has to return. Size is given apart from the data, so a
// case can claim data and pass none.
struct SetCase {
  const char* Name;
  const char16_t* Variable;  // null: a null name pointer
  bool NullVendor;
  UINT32 Attributes;
  UINTN Size;
  bool NullData;
  EFI_STATUS Want;
};

// The cases run in order against one store. The size limit covers the name with its terminator as
// well as the data: "V" takes 4 bytes, so 32764 bytes of data make exactly 32768 and pass, and one
// byte more is refused.
TEST_F(VariableDriverTest, SetVariableRefusesBadArguments) {
  static const SetCase cases[] = {
      {"null name", nullptr, false, kBs, 4, false, EFI_INVALID_PARAMETER},
      {"empty name", u"", false, kBs, 4, false, EFI_INVALID_PARAMETER},
      {"null vendor", u"V", true, kBs, 4, false, EFI_INVALID_PARAMETER},
      {"size without data", u"V", false, kBs, 4, true, EFI_INVALID_PARAMETER},
      {"runtime without boot access", u"V", false, EFI_VARIABLE_RUNTIME_ACCESS, 4, false, EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"V", false, kBs | 0x100, 4, false, EFI_INVALID_PARAMETER},
      {"authenticated write", u"V", false, kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 4, false,
       EFI_UNSUPPORTED},
      {"time-based authentication", u"V", false, kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 4, false,
       EFI_UNSUPPORTED},
      {"hardware error record, volatile", u"V", false, kBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 4, false,
       EFI_INVALID_PARAMETER},
      {"hardware error record, wrong vendor", u"V", false, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 4, false,
       EFI_INVALID_PARAMETER},
      {"data at the size limit", u"V", false, kBs, 32 * 1024 - 4, false, EFI_SUCCESS},
      {"data past the size limit", u"W", false, kBs, 32 * 1024 - 3, false, EFI_INVALID_PARAMETER},
      {"deleting what is not there", u"X", false, kBs, 0, false, EFI_NOT_FOUND},
  };
  // Larger than any Size in the table, so each length a case claims is backed by real bytes.
  std::vector<char> data(64 * 1024, 'd');
  for (const SetCase& c : cases) {
    // EXPECT and not ASSERT, so one wrong status does not hide the cases after it; the case's name
    // tells which one failed.
    EXPECT_EQ(
        rt_->SetVariable(const_cast<CHAR16*>(c.Variable), c.NullVendor ? nullptr : const_cast<EFI_GUID*>(&kVendorA),
                         c.Attributes, c.Size, c.NullData ? nullptr : data.data()),
        c.Want)
        << c.Name;
  }
  // Only the one that fit was written.
  EXPECT_EQ(Enumerate().size(), 1u);
}

// Three variables let deletion by empty data and deletion by missing access be checked apart, with
// C left to show that its neighbours' removal does not touch it.
TEST_F(VariableDriverTest, NoDataOrNoAccessDeletesAndAttributesMustMatch) {
  ASSERT_EQ(Set(u"A", kVendorA, kBs, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"B", kVendorA, kBs, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"C", kVendorA, kBs, "3"), EFI_SUCCESS);
  // A rewrite must keep the attributes.
  EXPECT_EQ(Set(u"A", kVendorA, kBsRt, "x"), EFI_INVALID_PARAMETER);
  // The refused rewrite must not have changed anything.
  EXPECT_EQ(Get(u"A", kVendorA), "1");
  // Empty data deletes; so do attributes without access.
  EXPECT_EQ(Set(u"A", kVendorA, kBs, ""), EFI_SUCCESS);
  // The data passed here is not stored: attributes of 0 turn the call into a deletion whatever its
  // size.
  EXPECT_EQ(Set(u"B", kVendorA, 0, "ignored"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A", kVendorA), NotFound());
  EXPECT_EQ(Get(u"B", kVendorA), NotFound());
  EXPECT_EQ(Get(u"C", kVendorA), "3");
  // The variable is already gone, so a second deletion finds nothing.
  EXPECT_EQ(Set(u"A", kVendorA, kBs, ""), EFI_NOT_FOUND);
  // A new value of another size replaces the old.
  EXPECT_EQ(Set(u"C", kVendorA, kBs, "three"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"C", kVendorA), "three");
  // Growing was tried first; shrinking shows that the old tail is dropped and the new length kept.
  EXPECT_EQ(Set(u"C", kVendorA, kBs, "3"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"C", kVendorA), "3");
}

TEST_F(VariableDriverTest, AppendWriteAddsToTheEnd) {
  // The append bit is an instruction for one call. The other bits are the attributes the variable
  // is created with or has to match.
  constexpr UINT32 kAppend = kBs | EFI_VARIABLE_APPEND_WRITE;
  EXPECT_EQ(Set(u"Log", kVendorA, kAppend, "one"), EFI_SUCCESS);  // appending to nothing creates it
  EXPECT_EQ(Set(u"Log", kVendorA, kAppend, ",two"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", kVendorA, kAppend, ""), EFI_SUCCESS);  // appending nothing changes nothing
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Log", kVendorA, &attributes), "one,two");
  EXPECT_EQ(attributes, kBs);  // the append bit is not stored
  // Apart from the append bit, the attributes must equal the stored ones, just as for a rewrite.
  EXPECT_EQ(Set(u"Log", kVendorA, kBsRt | EFI_VARIABLE_APPEND_WRITE, "x"), EFI_INVALID_PARAMETER);
  // Appending past the limit (name, old and new data together) is refused
  // and leaves the value: 8 + 7 + 32754 bytes is one more than 32 KiB.
  const std::string big(32 * 1024 - 14, 'b');
  EXPECT_EQ(Set(u"Log", kVendorA, kAppend, big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Log", kVendorA), "one,two");
}

// The order is that of creation. Sorting by name would bring both First entries together, and
// sorting by vendor and name would swap the last two. The repeated name also shows that the walk
// goes by name and vendor together.
TEST_F(VariableDriverTest, GetNextVariableNameWalksEveryVariableInOrder) {
  EXPECT_TRUE(Enumerate().empty());
  ASSERT_EQ(Set(u"First", kVendorA, kBs, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Second", kVendorB, kBs, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"First", kVendorB, kBs, "3"), EFI_SUCCESS);
  const auto all = Enumerate();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, u"First");
  EXPECT_TRUE(CompareGuid(&all[0].second, &kVendorA));
  EXPECT_EQ(all[1].first, u"Second");
  EXPECT_TRUE(CompareGuid(&all[1].second, &kVendorB));
  EXPECT_EQ(all[2].first, u"First");
  EXPECT_TRUE(CompareGuid(&all[2].second, &kVendorB));
}

// The input name and vendor have to be an existing variable or an empty name for the start. Each
// step below breaks or meets one of these conditions.
TEST_F(VariableDriverTest, GetNextVariableNameChecksWhatItIsGiven) {
  ASSERT_EQ(Set(u"LongerName", kVendorA, kBs, "1"), EFI_SUCCESS);
  CHAR16 name[32] = {0};
  EFI_GUID vendor{};
  // Too small: the size it needs.
  UINTN size = 4;
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &vendor), EFI_BUFFER_TOO_SMALL);
  // Eleven units with the terminator, 22 bytes. The size of 4 passed in had room for one character
  // and its terminator.
  EXPECT_EQ(size, sizeof(u"LongerName"));
  // A name not terminated within the size given.
  std::fill(std::begin(name), std::end(name), u'z');
  size = sizeof(name);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &vendor), EFI_INVALID_PARAMETER);
  // A name and vendor that are no variable.
  std::u16string(u"Unknown").copy(reinterpret_cast<char16_t*>(name), 7);
  // copy() writes no terminator, and the buffer is still full of 'z' from the step before.
  name[7] = 0;
  size = sizeof(name);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &vendor), EFI_INVALID_PARAMETER);
  // The last one has no next.
  std::u16string(u"LongerName").copy(reinterpret_cast<char16_t*>(name), 10);
  name[10] = 0;
  // The name alone does not identify a variable. The vendor is still all zero until here, so the
  // lookup would fail with EFI_INVALID_PARAMETER and not reach the end of the list.
  vendor = kVendorA;
  size = sizeof(name);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);
  EXPECT_EQ(rt_->GetNextVariableName(nullptr, name, &vendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(&size, nullptr, &vendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

// Fills the store, checks that a refused write changes nothing, then frees one variable and writes
// another of the same size.
TEST_F(VariableDriverTest, AFullStoreRefusesWritesUntilSpaceIsFreed) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(rt_->QueryVariableInfo(kBs, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(maximum, 256u * 1024);
  // Nothing has been written yet, so all of the space is still reported as remaining.
  EXPECT_EQ(remaining, maximum);
  EXPECT_EQ(largest, 32u * 1024);
  // Just below the limit for one variable, so the store's total is what runs out: eight chunks
  // take 240 KiB of 256 KiB, and the rest cannot hold a ninth.
  const std::string chunk(30 * 1024, 'c');
  int written = 0;
  EFI_STATUS status = EFI_SUCCESS;
  // Writes ChunkA, ChunkB and so on until one is refused. The refused attempt is not counted, so
  // `written` ends at 8 with ChunkH the last stored.
  while ((status = Set(u"Chunk" + std::u16string(1, char16_t(u'A' + written)), kVendorA, kBs, chunk)) == EFI_SUCCESS) {
    written++;
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(written, 8);
  ASSERT_EQ(rt_->QueryVariableInfo(kBs, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_LT(remaining, chunk.size());
  // The largest possible variable shrinks with the remaining space and no longer stays at 32 KiB.
  EXPECT_LT(largest, chunk.size());
  // A rewrite that would need room beside the old value is refused too, and
  // the old value stays.
  EXPECT_EQ(Set(u"ChunkA", kVendorA, kBs, chunk + "more"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"ChunkA", kVendorA), chunk);
  // Frees a place between other variables. ChunkZ needs 30 KiB, more than was left before, so it
  // fits only if that place becomes usable again.
  ASSERT_EQ(Set(u"ChunkB", kVendorA, kBs, ""), EFI_SUCCESS);
  EXPECT_EQ(Set(u"ChunkZ", kVendorA, kBs, chunk), EFI_SUCCESS);
  // Eight written, one deleted, one added.
  EXPECT_EQ(Enumerate().size(), 8u);
}

// The attributes must describe a kind of variable that can exist: at least boot access, and no
// append bit, which belongs to a write. All three results are required.
TEST_F(VariableDriverTest, QueryVariableInfoChecksItsArguments) {
  UINT64 a = 0, b = 0, c = 0;
  EXPECT_EQ(rt_->QueryVariableInfo(0, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs | EFI_VARIABLE_APPEND_WRITE, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, &a, &b, &c),
            EFI_UNSUPPORTED);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, &a, nullptr, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, &a, &b, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, &a, &b, &c), EFI_SUCCESS);
}

// Creates one variable of each kind before the exit and then looks at what can still be read,
// written, deleted and queried.
TEST_F(VariableDriverTest, AfterExitBootServicesOnlyRuntimeVariablesRemain) {
  ASSERT_EQ(Set(u"BootOnly", kVendorA, kBs, "b"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Volatile", kVendorA, kBsRt, "v"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Stored", kVendorA, kNvBsRt, "s"), EFI_SUCCESS);
  ASSERT_EQ(ExitBootServicesNow(), EFI_SUCCESS);

  EXPECT_EQ(Get(u"BootOnly", kVendorA), NotFound());
  EXPECT_EQ(Get(u"Volatile", kVendorA), "v");
  EXPECT_EQ(Get(u"Stored", kVendorA), "s");
  const auto all = Enumerate();
  ASSERT_EQ(all.size(), 2u);
  // The two that remain keep their order of creation.
  EXPECT_EQ(all[0].first, u"Volatile");
  EXPECT_EQ(all[1].first, u"Stored");

  // Non-volatile runtime variables can be written and deleted; the rest is read-only.
  EXPECT_EQ(Set(u"Stored", kVendorA, kNvBsRt, "again"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Stored", kVendorA), "again");
  EXPECT_EQ(Set(u"New", kVendorA, kNvBsRt, "n"), EFI_SUCCESS);
  // The attributes match the stored ones, so the refusal comes from the variable being volatile.
  // The deletion on the next line is refused for the same reason.
  EXPECT_EQ(Set(u"Volatile", kVendorA, kBsRt, "w"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Volatile", kVendorA, kBsRt, ""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"NewBoot", kVendorA, kBs | EFI_VARIABLE_NON_VOLATILE, "n"), EFI_INVALID_PARAMETER);
  // A boot-only variable cannot be seen, so it cannot be replaced either.
  EXPECT_EQ(Set(u"BootOnly", kVendorA, kNvBsRt, "n"), EFI_INVALID_PARAMETER);
  // A variable created after the exit can also be deleted after it.
  EXPECT_EQ(Set(u"New", kVendorA, kNvBsRt, ""), EFI_SUCCESS);
  EXPECT_EQ(Get(u"New", kVendorA), NotFound());

  UINT64 a = 0, b = 0, c = 0;
  // Boot access alone describes variables that are no longer available, so the query is refused
  // where it worked before the exit.
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kNvBsRt, &a, &b, &c), EFI_SUCCESS);
}

// Random operations against a model of the store: the driver and the model
// agree on every status and on every value and name afterwards.
TEST_F(VariableDriverTest, RandomOperationsAgreeWithAModel) {
  // The vendor is kept as an index into `vendors`, because a map key needs an order and EFI_GUID
  // comes with none.
  std::map<std::pair<std::u16string, int>, std::string> model;
  const EFI_GUID vendors[2] = {kVendorA, kVendorB};
  // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  uint32_t seed = 12345;
  // A linear congruential generator that returns 0 to 65535. The lowest eight bits are dropped
  // because in such a generator they repeat after short periods, which would show in the small
  // remainders taken below.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int i = 0; i < 600; i++) {
    // Twelve names, V0 to V9 and then "V:" and "V;", with two vendors make 24 keys. With 600
    // operations each is hit again and again, so rewrites, deletions and appends meet existing
    // variables.
    const std::u16string name = u"V" + std::u16string(1, char16_t(u'0' + next() % 12));
    const int vendor = next() % 2;
    const auto key = std::make_pair(name, vendor);
    // Read before the operation, because the expected status depends on the state the operation
    // finds.
    const bool exists = model.count(key) != 0;
    switch (next() % 4) {
      case 0:
      case 1: {
        // At most 2999 bytes. Even 24 such values and 600 appends of up to 199 bytes come to about
        // 191 KB, so the 256 KiB store does not fill and success can be expected.
        const std::string value(next() % 3000, char('a' + next() % 26));
        const EFI_STATUS status = Set(name, vendors[vendor], kBs, value);
        if (value.empty()) {
          EXPECT_EQ(status, exists ? EFI_SUCCESS : EFI_NOT_FOUND);
          // Erasing a missing key does nothing, so both outcomes of the deletion share this line.
          model.erase(key);
        } else {
          EXPECT_EQ(status, EFI_SUCCESS);
          model[key] = value;
        }
        break;
      }
      case 2: {
        const std::string value(next() % 200, 'p');
        // Appending nothing changes nothing, whether or not the variable exists.
        EXPECT_EQ(Set(name, vendors[vendor], kBs | EFI_VARIABLE_APPEND_WRITE, value), EFI_SUCCESS);
        // The test for empty matters: model[key] would create an entry for a variable that the
        // driver does not have. With data, that creation is what appending to nothing does.
        if (!value.empty()) model[key] += value;
        break;
      }
      // model[key] is reached only when the key exists, so a read does not add entries to the
      // model.
      default: EXPECT_EQ(Get(name, vendors[vendor]), exists ? model[key] : NotFound());
    }
  }
  std::set<std::pair<std::u16string, int>> listed;
  for (const auto& [name, vendor] : Enumerate()) {
    // Turns the GUID back into the index the model uses. Sets are compared because the driver
    // lists in order of creation and the map in order of keys.
    listed.insert({name, CompareGuid(&vendor, &kVendorA) ? 0 : 1});
  }
  std::set<std::pair<std::u16string, int>> expected;
  for (const auto& [key, value] : model) {
    expected.insert(key);
    EXPECT_EQ(Get(key.first, vendors[key.second]), value);
  }
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace platform_test
