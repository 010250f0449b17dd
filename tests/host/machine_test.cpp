// The machine the host lays out in its arena: blocks it cannot hold are
// refused with a message, never placed outside the arena.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/arena.h"
#include "host/machine.h"

namespace {

// Checks the downward allocator of the machine's arena: blocks come off the free top, and the
// space ends just above the HOB list. One test carves until nothing is left. The others run a
// request that must fail inside a death test, since refusal ends the process with status 2.
constexpr uint64_t kArenaSize = 16ull << 20;

host::MachineOptions Small() {
  host::MachineOptions options;
  options.arena_size = kArenaSize;
  return options;
}

TEST(Machine, CarvedBlocksStayInsideTheArena) {
  host::Machine m(Small());
  const uint64_t floor = m.HobListAddress() + host::Machine::kHobListCapacity;
  const uint64_t top = m.FreeTop();
  const uint64_t a = m.Carve(0x1234, 0x1000);
  // The size comes off first, then the address rounds down: a top of 0x1000000 would give
  // 0xFFEDCC, then 0xFFE000.
  EXPECT_EQ(a, (top - 0x1234) & ~uint64_t{0xFFF});
  const uint64_t b = m.Carve(0x10, 0x10000);
  EXPECT_EQ(b % 0x10000, 0u);
  EXPECT_LT(b, a);
  // Everything that is left, in one block, still fits.
  const uint64_t rest = m.FreeTop() - floor;
  // Alignment 1 allows no padding, so the block must begin exactly at the floor.
  EXPECT_EQ(m.Carve(rest, 1), floor);
  EXPECT_TRUE(host::InArena(floor, 1));
}

struct RefusedCase {
  const char* name;
  uint64_t size;
  uint64_t align;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class MachineRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MachineRefuses, WithAMessageAndStatus2) {
  const RefusedCase& c = GetParam();
  // Should Carve return, the child prints the address and exits with 0, which fails the
  // expectation.
  EXPECT_EXIT(
      {
        host::Machine m(Small());
        const uint64_t at = m.Carve(c.size, c.align);
        std::fprintf(stderr, "carved at 0x%llx\n", static_cast<unsigned long long>(at));
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), c.message);
}

// In WrapsAroundZero, top minus the size wraps to top + 0x11, a plausible address, so the size
// must be checked before subtracting. Zero needs its own check because x & (x - 1) is 0 for it
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineRefuses,
    ::testing::Values(RefusedCase{"LargerThanTheArena", kArenaSize + 0x1000, 0x1000, "the arena is too small for"},
                      RefusedCase{"WrapsAroundZero", ~uint64_t{0} - 0x10, 0x1000, "the arena is too small for"},
                      RefusedCase{"AlignmentNotAPowerOfTwo", 0x1000, 0x3000, "not a power of two"},
                      RefusedCase{"AlignmentZero", 0x1000, 0, "not a power of two"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern expects a decimal size starting with 1, which holds while at least 10,000,000 of the
// 16,777,216 bytes are free.
TEST(Machine, OneByteMoreThanIsFreeIsRefused) {
  EXPECT_EXIT(
      {
        host::Machine m(Small());
        m.Carve(m.FreeTop() - (m.HobListAddress() + host::Machine::kHobListCapacity) + 1, 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "the arena is too small for 1[0-9]+ more bytes");
}

TEST(Machine, PlacingMoreThanTheArenaHoldsIsRefused) {
  EXPECT_EXIT(
      {
        host::Machine m(Small());
        std::vector<uint8_t> data(kArenaSize);
        m.Place(data.data(), data.size());
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "the arena is too small for");
}

}  // namespace
