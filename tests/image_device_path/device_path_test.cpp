// Validity, size, copy and join of device paths, and the pool resize.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/machine.h"
#include "image/device_path.h"
#include "memory/memory.h"
#include "memory/memory_init.h"

namespace {

using Bytes = std::vector<UINT8>;

class DevicePaths : public ::testing::Test {
 protected:
  // The copy, join and resize functions under test allocate from the pool, so memory is brought up
  // before each test. A fatal assertion here makes googletest skip the test body, which would
  // otherwise run without a working pool.
  void SetUp() override {
    host::Machine machine;
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    ASSERT_EQ(BringUpMemory(machine.Finish(), &base, &length), EFI_SUCCESS);
  }
};

// Views the bytes in place without a copy, so the vector must outlive the pointer and must not be
// resized meanwhile.
const EFI_DEVICE_PATH_PROTOCOL* P(const Bytes& b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }

// Builds one node with its length stored little-endian in bytes 2 and 3 and a filler body. Node(1,
// 1, 20) gives 01 01 14 00 and then 16 bytes of 0xEE. A length below 4 is stored as given, but the
// four header bytes are still present.
Bytes Node(UINT8 type, UINT8 sub, UINT16 length) {
  Bytes n(length < 4 ? 4 : length, 0xEE);
  n[0] = type;
  n[1] = sub;
  n[2] = UINT8(length);
  n[3] = UINT8(length >> 8);
  return n;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The node that ends a whole path. Subtype 0x01 of the same type ends only one instance, and a
// walk continues behind it.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};

struct PathCase {
  const char* name;
  Bytes path;
  // 0 means no limit, and only then is the measured size compared. A 20-byte node plus the 4-byte
  // end node passes with a limit of 24 and fails with 23.
  UINT64 max_size;
  bool valid;
  UINT64 measured;  // with no limit
};

class PathTable : public DevicePaths, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTable, CheckAndMeasure) {
  const PathCase& c = GetParam();
  // The buffer is exactly as long as the bytes given: a walk past them is
  // caught by the sanitizer.
  EXPECT_EQ(CheckDevicePath(P(c.path), c.max_size), c.valid ? TRUE : FALSE);
  if (c.max_size == 0) {  // with a limit the bytes past it may not exist
    EXPECT_EQ(MeasureDevicePath(P(c.path)), c.measured);
    EFI_DEVICE_PATH_PROTOCOL* copy = CopyDevicePath(P(c.path));
    // A malformed path measures 0 and must yield no copy, so the two results have to agree on
    // every row without a limit.
    EXPECT_EQ(copy != nullptr, c.measured != 0);
    if (copy != nullptr) {
      EXPECT_EQ(std::memcmp(copy, c.path.data(), c.measured), 0);
      EXPECT_EQ(FreePool(copy), EFI_SUCCESS);
    }
  }
}

// The rows cover three rules. An end node must have length 4 exactly. Any other node must be at
// least as long as its 4-byte header, since a length of 0 would keep a walk on the same node. The
// end node must lie wholly within the limit: the two 8-byte nodes of truncated_by_limit use up all
// 16 bytes without reaching one. An instance end counts like any other node, so that row measures
// 6 + 4 + 8 + 4 = 22.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTable,
    ::testing::Values(
        PathCase{"lone_end", kEnd, 0, true, 4}, PathCase{"lone_end_limit_4", kEnd, 4, true, 4},
        PathCase{"lone_end_limit_3", kEnd, 3, false, 4}, PathCase{"lone_end_limit_1", kEnd, 1, false, 4},
        PathCase{"node_and_end", Cat({Node(1, 1, 20), kEnd}), 0, true, 24},
        PathCase{"node_and_end_limit_4", Cat({Node(1, 1, 20), kEnd}), 4, false, 24},
        PathCase{"node_and_end_limit_exact", Cat({Node(1, 1, 20), kEnd}), 24, true, 24},
        PathCase{"node_and_end_limit_short", Cat({Node(1, 1, 20), kEnd}), 23, false, 24},
        PathCase{"instance_end_is_ordinary", Cat({Node(1, 1, 6), Node(0x7F, 0x01, 4), Node(2, 1, 8), kEnd}), 0, true,
                 22},
        PathCase{"end_length_5", Bytes{0x7F, 0xFF, 5, 0, 0}, 0, false, 0},
        PathCase{"node_length_3", Cat({Node(1, 1, 8), Bytes{1, 1, 3, 0}, kEnd}), 0, false, 0},
        PathCase{"node_length_0", Cat({Bytes{1, 1, 0, 0}, kEnd}), 0, false, 0},
        PathCase{"truncated_by_limit", Cat({Node(1, 1, 8), Node(1, 1, 8)}), 16, false, 0},
        PathCase{"unterminated_within_limit", Cat({Node(1, 1, 8), Node(3, 1, 8), Node(3, 1, 4)}), 20, false, 0},
        PathCase{"node_longer_than_limit", Cat({Node(1, 1, 40), kEnd}), 12, false, 44}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Here null is an invalid path, not an empty one. JoinDevicePaths differs: it accepts a null half.
TEST_F(DevicePaths, MissingPathsMeasureZero) {
  EXPECT_EQ(CheckDevicePath(nullptr, 0), FALSE);
  EXPECT_EQ(MeasureDevicePath(nullptr), 0u);
  EXPECT_EQ(CopyDevicePath(nullptr), nullptr);
}

// The end node of the first path is dropped and that of the second closes the result, so the size
// is 20 + 6 + 4 = 30 and not 34. The result is a pool buffer that the caller frees.
TEST_F(DevicePaths, JoinReplacesTheFirstEndNode) {
  const Bytes first = Cat({Node(1, 1, 20), kEnd});
  const Bytes second = Cat({Node(4, 4, 6), kEnd});
  EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(P(first), P(second));
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(MeasureDevicePath(joined), 30u);
  const Bytes expect = Cat({Node(1, 1, 20), Node(4, 4, 6), kEnd});
  EXPECT_EQ(std::memcmp(joined, expect.data(), expect.size()), 0);
  EXPECT_EQ(FreePool(joined), EFI_SUCCESS);
}

// A null half counts as an empty path: two of them give a lone end node of 4 bytes, and one leaves
// the other path at 8 + 4 = 12. An invalid half makes the whole join fail, even when the other
// half is null.
TEST_F(DevicePaths, JoinWithMissingOrInvalidHalves) {
  const Bytes path = Cat({Node(1, 1, 8), kEnd});
  // The first node declares 2 bytes, less than its own header.
  const Bytes bad = Cat({Bytes{1, 1, 2, 0}, kEnd});
  struct Case {
    const char* name;
    const EFI_DEVICE_PATH_PROTOCOL* first;
    const EFI_DEVICE_PATH_PROTOCOL* second;
    UINT64 size;  // 0: none
  };
  const Case cases[] = {
      {"both missing", nullptr, nullptr, 4},   {"first missing", nullptr, P(path), 12},
      {"second missing", P(path), nullptr, 12}, {"bad first", P(bad), P(path), 0},
      {"bad second", P(path), P(bad), 0},       {"missing and bad", nullptr, P(bad), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(c.first, c.second);
    // Measuring null gives 0, so this one comparison also covers the rows where no path may be
    // returned.
    EXPECT_EQ(MeasureDevicePath(joined), c.size);
    if (joined != nullptr) {
      EXPECT_EQ(FreePool(joined), EFI_SUCCESS);
    }
  }
}

// The arguments are the old size, the new size and the old buffer. The test treats the old buffer
// as given up once a resize succeeds, and so frees only the last buffer of the chain old, grown,
// shrunk.
TEST_F(DevicePaths, GrowPoolBufferKeepsThePrefixAndZeroesTheRest) {
  auto* old = static_cast<UINT8*>(AllocateBootPool(8));
  ASSERT_NE(old, nullptr);
  std::memset(old, 0x5A, 8);
  auto* grown = static_cast<UINT8*>(GrowPoolBuffer(8, 16, old));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grown[i], 0x5A);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(grown[i], 0);
  // When shrinking, only the new size is kept, so index 3 is the last byte that still exists.
  auto* shrunk = static_cast<UINT8*>(GrowPoolBuffer(16, 4, grown));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk[3], 0x5A);
  // With no old buffer the call acts as a plain zeroed allocation.
  auto* fresh = static_cast<UINT8*>(GrowPoolBuffer(0, 4, nullptr));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[0], 0);
  EXPECT_EQ(FreePool(shrunk), EFI_SUCCESS);
  EXPECT_EQ(FreePool(fresh), EFI_SUCCESS);
  // A size no pool can hold fails and leaves the old buffer alone.
  auto* keep = static_cast<UINT8*>(AllocateBootPool(4));
  ASSERT_NE(keep, nullptr);
  keep[0] = 9;
  EXPECT_EQ(GrowPoolBuffer(4, UINTN(1) << 40, keep), nullptr);
  EXPECT_EQ(keep[0], 9);
  // After the failed resize the caller still owns the buffer and has to free it.
  EXPECT_EQ(FreePool(keep), EFI_SUCCESS);
}

}  // namespace
