// Randomized sequences of add, allocate, free, remove and set operations on
// both maps, against a reference model that keeps one cell per unit of a
// window. Sentinel records owned by an image the sequence never uses fence
// the window, so the map's records inside it are exactly the model's runs of
// equal cells.
#include <gtest/gtest.h>

#include <random>

#include "tests/memory_gcd/gcd_fixture.h"

using namespace gcdtest;

namespace {

constexpr int kUnits = 48;
EFI_HANDLE const kSentinel = reinterpret_cast<EFI_HANDLE>(0x5E5E);
EFI_HANDLE const kImages[] = {reinterpret_cast<EFI_HANDLE>(0xA1), reinterpret_cast<EFI_HANDLE>(0xA2)};
EFI_HANDLE const kDevices[] = {nullptr, reinterpret_cast<EFI_HANDLE>(0xD1)};
// No entry holds both RP and XP, so the RP and XP attribute pair can be accepted only after the
// capabilities step has added XP to the last entry.
const uint64_t kCaps[] = {0, EFI_MEMORY_UC, EFI_MEMORY_WB | EFI_MEMORY_XP, EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RP};
const uint64_t kAttrs[] = {0, EFI_MEMORY_XP, EFI_MEMORY_UC, EFI_MEMORY_WB, EFI_MEMORY_RP | EFI_MEMORY_XP,
                           EFI_MEMORY_RUNTIME};

// Model of one unit. Type 0 with no image is the state that add requires. Equality covers all five
// fields, so a difference in any of them ends a run.
struct Cell {
  uint32_t type = 0;
  uint64_t caps = 0, attrs = 0;
  EFI_HANDLE image = nullptr, device = nullptr;
  bool operator==(const Cell&) const = default;
};

// One window of either map. At(kUnits) is valid too and gives the first address past the window.
struct Space {
  bool memory;
  uint64_t base, unit;
  Cell cells[kUnits];
  uint64_t At(int u) const { return base + uint64_t(u) * unit; }
  bool Usable(int u, uint32_t type) const { return cells[u].image == nullptr && cells[u].type == type; }
  // First unit of the run holding u.
  int RunStart(int u) const {
    while (u > 0 && cells[u - 1] == cells[u]) --u;
    return u;
  }
  // Stops at the window edge, as RunStart does. If only units 3 to 5 are equal, RunStart(5) is 3
  // and RunEnd(3) is 5.
  int RunEnd(int u) const {
    while (u + 1 < kUnits && cells[u + 1] == cells[u]) ++u;
    return u;
  }
};

class GcdRandom : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    BringUpDefaultMachine();
    mem_.memory = true;
    // The base must stay a multiple of two units, because the model tests alignment on unit
    // numbers and not on addresses. This window runs from 0x100100000 up to, but not including,
    // 0x100130000.
    mem_.base = kFarBase + 0x100000;
    mem_.unit = 0x1000;
    io_.memory = false;
    io_.base = 0x2000;
    io_.unit = 0x10;
    Fence(mem_);
    Fence(io_);
    cpu_.Install();
  }
  // cpu_ is destroyed with the fixture, so the global pointer to its Protocol must be cleared
  // first.
  void TearDown() override { CpuArch = nullptr; }

  // Claims one unit on each side of the window, for I/O at 0x1ff0 and 0x2300. Without these owned
  // records, an edge run could merge with equal space outside, and its base or length would no
  // longer match the model.
  void Fence(const Space& s) {
    for (uint64_t at : {s.base - s.unit, s.base + kUnits * s.unit}) {
      EFI_PHYSICAL_ADDRESS where = at;
      if (s.memory) {
        ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, at, s.unit, 0), EFI_SUCCESS);
        ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, s.unit, &where, kSentinel,
                                      nullptr),
                  EFI_SUCCESS);
      } else {
        ASSERT_EQ(AddIoSpace(EfiGcdIoTypeReserved, at, s.unit), EFI_SUCCESS);
        ASSERT_EQ(AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeReserved, 0, s.unit, &where, kSentinel, nullptr),
                  EFI_SUCCESS);
      }
    }
  }

  // Compares every unit's record with the model's cell and run.
  void Compare(const Space& s, const std::string& what) {
    const char* why = "";
    ASSERT_TRUE(CheckGcdInvariants(&why)) << what << ": " << why;
    for (int u = 0; u < kUnits; ++u) {
      const Cell& c = s.cells[u];
      uint64_t base, length;
      uint32_t type;
      EFI_HANDLE image, device;
      // I/O descriptors supply neither value, so both stay zero, as they do in the I/O cells.
      uint64_t caps = 0, attrs = 0;
      if (s.memory) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
        ASSERT_EQ(GetMemorySpaceDescriptor(s.At(u), &d), EFI_SUCCESS);
        base = d.BaseAddress, length = d.Length, type = d.GcdMemoryType, image = d.ImageHandle;
        device = d.DeviceHandle, caps = d.Capabilities, attrs = d.Attributes;
      } else {
        EFI_GCD_IO_SPACE_DESCRIPTOR d{};
        ASSERT_EQ(GetIoSpaceDescriptor(s.At(u), &d), EFI_SUCCESS);
        base = d.BaseAddress, length = d.Length, type = d.GcdIoType, image = d.ImageHandle, device = d.DeviceHandle;
      }
      ASSERT_EQ(type, c.type) << what << " unit " << u;
      ASSERT_EQ(caps, c.caps) << what << " unit " << u;
      ASSERT_EQ(attrs, c.attrs) << what << " unit " << u;
      ASSERT_EQ(image, c.image) << what << " unit " << u;
      ASSERT_EQ(device, c.device) << what << " unit " << u;
      // A lookup returns the whole record, so each unit of a run must report the same base and
      // end. For a run that reaches unit 47, the expected end is the start of the upper sentinel.
      ASSERT_EQ(base, s.At(s.RunStart(u))) << what << " unit " << u;
      ASSERT_EQ(base + length, s.At(s.RunEnd(u) + 1)) << what << " unit " << u;
    }
  }

  // The address the search of `kind` must find, or -1 when none fits. Top-down
  // searches only consider ranges that end in a record whose start leaves room
  // for the whole length below the limit.
  int64_t Predict(const Space& s, EFI_GCD_ALLOCATE_TYPE kind, uint32_t type, uint64_t align_units, int n,
                  int limit_unit /* last unit allowed */) {
    auto fits = [&](int a) {
      if (a % align_units != 0 || a + n - 1 > limit_unit) return false;
      for (int u = a; u < a + n; ++u) {
        if (!s.Usable(u, type)) return false;
      }
      return true;
    };
    const bool top_down = kind == EfiGcdAllocateAnySearchTopDown || kind == EfiGcdAllocateMaxAddressSearchTopDown;
    if (!top_down) {
      for (int a = 0; a + n <= kUnits; ++a) {
        if (fits(a)) return a;
      }
      return -1;
    }
    for (int a = kUnits - n; a >= 0; --a) {
      if (!fits(a)) continue;
      // Example with n 3, limit 10 and usable runs 5 to 8 and 9 to 12: starts 8 and 7 fit, but
      // both end in the record that starts at 9, and 9 + 2 exceeds 10. Start 6 ends in the record
      // that starts at 5, and 5 + 2 passes, so 6 is the answer.
      const int end_record_start = s.RunStart(a + n - 1);
      if (end_record_start + n - 1 > limit_unit) continue;
      return a;
    }
    return -1;
  }

  void Step(std::mt19937& rng, Space& s, int step) {
    // The draws alone decide the sequence, so a seed replays exactly. Adding, dropping or moving a
    // draw changes all the steps after it.
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const int u0 = pick(kUnits);
    // Between 1 and 8 units, cut so that the range stays in the window: u0 of 44 allows at most 4,
    // and 47 allows only 1.
    const int n = 1 + pick(Min(8, kUnits - u0));
    const uint64_t base = s.At(u0), length = uint64_t(n) * s.unit;
    // An exclusive bound: add draws types 1 to 5 for memory and 1 to 2 for I/O.
    const uint32_t max_type = s.memory ? 6 : 3;
    const int op = pick(6);
    std::string what = "seed " + std::to_string(GetParam()) + " step " + std::to_string(step) + " op " +
                       std::to_string(op) + (s.memory ? " mem" : " io") + " u" + std::to_string(u0) + "+" +
                       std::to_string(n);
    EFI_STATUS status, expected = EFI_SUCCESS;
    switch (op) {
      case 0: {  // add
        const uint32_t type = 1 + pick(int(max_type) - 1);
        const uint64_t caps = kCaps[pick(4)];
        // The owner is tested as well as the type, because allocation by address can claim units
        // of type 0.
        for (int u = u0; u < u0 + n && expected == EFI_SUCCESS; ++u) {
          if (s.cells[u].type != 0 || s.cells[u].image != nullptr) expected = EFI_ACCESS_DENIED;
        }
        if (s.memory) {
          status = ChangeSpaceRange(kGcdAddMemory, type, 0, base, length, caps, 0);
        } else {
          status = AddIoSpace(type, base, length);
        }
        if (expected == EFI_SUCCESS) {
          for (int u = u0; u < u0 + n; ++u) {
            s.cells[u].type = type;
            if (s.memory) {
              // Added memory gains RUNTIME beyond the capabilities asked for, so a RUNTIME
              // attribute is accepted straight after an add.
              s.cells[u].caps =
                  caps | EFI_MEMORY_RUNTIME | (type == EfiGcdMemoryTypeMemoryMappedIo ? EFI_MEMORY_ISA_VALID : 0);
            }
          }
        }
        break;
      }
      case 1: {  // allocate
        const EFI_GCD_ALLOCATE_TYPE kind = EFI_GCD_ALLOCATE_TYPE(pick(5));
        const uint32_t type = kind == EfiGcdAllocateAddress ? uint32_t(pick(int(max_type))) : 1 + pick(int(max_type) - 1);
        const UINTN shifts[] = {0, s.memory ? 12u : 4u, s.memory ? 13u : 5u};
        const UINTN alignment = shifts[pick(3)];
        // A shift of 0 or of one unit lets a range start anywhere. A shift of 13 for memory or 5
        // for I/O means two units, so only even unit numbers qualify.
        const uint64_t align_units = alignment <= (s.memory ? 12u : 4u) ? 1 : 2;
        // Align the window base for the model: both bases are multiples of 2 units.
        EFI_HANDLE image = kImages[pick(2)], device = kDevices[pick(2)];
        int64_t where = -1;
        int limit_unit = kUnits - 1;
        EFI_PHYSICAL_ADDRESS address = base;
        if (kind == EfiGcdAllocateAddress) {
          bool ok = u0 % int(align_units) == 0;
          for (int u = u0; u < u0 + n && ok; ++u) ok = s.Usable(u, type);
          where = ok ? u0 : -1;
        } else {
          if (kind == EfiGcdAllocateMaxAddressSearchBottomUp || kind == EfiGcdAllocateMaxAddressSearchTopDown) {
            limit_unit = pick(kUnits);
            // The limit is the last byte allowed, not the first one beyond: for memory, limit_unit
            // 10 gives 0x10010afff.
            address = s.At(limit_unit + 1) - 1;
          }
          where = Predict(s, kind, type, align_units, n, limit_unit);
        }
        what += " allocate kind " + std::to_string(kind) + " type " + std::to_string(type) + " align " +
                std::to_string(alignment);
        if (s.memory) {
          status = AllocateMemorySpace(kind, type, alignment, length, &address, image, device);
        } else {
          status = AllocateIoSpace(kind, type, alignment, length, &address, image, device);
        }
        // The model knows only the window, so -1 can stand for EFI_NOT_FOUND only while no free
        // range of this type fits elsewhere in the map.
        expected = where < 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
        if (where >= 0 && status == EFI_SUCCESS) {
          ASSERT_EQ(address, s.At(int(where))) << what;
          for (int u = int(where); u < int(where) + n; ++u) {
            s.cells[u].image = image;
            s.cells[u].device = device;
          }
        }
        break;
      }
      case 2: {  // free
        // Only ownership counts, not which image owns a unit. A range may therefore span several
        // allocations or cut one: freeing unit 4 of an allocation of 3 to 5 leaves 3 and 5 owned.
        for (int u = u0; u < u0 + n && expected == EFI_SUCCESS; ++u) {
          if (s.cells[u].image == nullptr) expected = EFI_NOT_FOUND;
        }
        status = s.memory ? FreeMemorySpace(base, length) : FreeIoSpace(base, length);
        if (expected == EFI_SUCCESS) {
          for (int u = u0; u < u0 + n; ++u) s.cells[u].image = s.cells[u].device = nullptr;
        }
        break;
      }
      case 3: {  // remove
        // The lowest failing unit decides the status. An owned unit followed by one of type 0
        // gives EFI_ACCESS_DENIED, and the reverse order gives EFI_NOT_FOUND.
        for (int u = u0; u < u0 + n && expected == EFI_SUCCESS; ++u) {
          if (s.cells[u].type == 0) expected = EFI_NOT_FOUND;
          else if (s.cells[u].image != nullptr) expected = EFI_ACCESS_DENIED;
        }
        status = s.memory ? RemoveMemorySpace(base, length) : RemoveIoSpace(base, length);
        if (expected == EFI_SUCCESS) {
          // Attributes are kept, so a removed unit that had some does not join a run of units
          // without any.
          for (int u = u0; u < u0 + n; ++u) s.cells[u].type = 0, s.cells[u].caps = 0;
        }
        break;
      }
      case 4: {  // set attributes
        if (!s.memory) return;
        const uint64_t attrs = kAttrs[pick(6)];
        for (int u = u0; u < u0 + n && expected == EFI_SUCCESS; ++u) {
          if ((s.cells[u].caps & attrs) != attrs) expected = EFI_UNSUPPORTED;
        }
        const size_t calls = cpu_.calls.size();
        status = SetMemorySpaceAttributes(base, length, attrs);
        // The processor is expected to be called once for an accepted change that includes UC or
        // WB, and not at all for a refused change or for one with only XP, RP or RUNTIME.
        const bool cache = (attrs & (EFI_MEMORY_UC | EFI_MEMORY_WB)) != 0;
        EXPECT_EQ(cpu_.calls.size(), calls + (expected == EFI_SUCCESS && cache ? 1 : 0)) << what;
        if (expected == EFI_SUCCESS) {
          for (int u = u0; u < u0 + n; ++u) s.cells[u].attrs = attrs;
        }
        break;
      }
      default: {  // set capabilities
        if (!s.memory) return;
        // These values replace the old capabilities and never contain RUNTIME, so a unit with the
        // RUNTIME attribute refuses the change until its attributes are set to something else.
        const uint64_t caps = kCaps[pick(4)] | (pick(2) ? EFI_MEMORY_XP : 0);
        for (int u = u0; u < u0 + n && expected == EFI_SUCCESS; ++u) {
          if ((caps & s.cells[u].attrs) != s.cells[u].attrs) expected = EFI_UNSUPPORTED;
        }
        status = SetMemorySpaceCapabilities(base, length, caps);
        if (expected == EFI_SUCCESS) {
          for (int u = u0; u < u0 + n; ++u) s.cells[u].caps = caps;
        }
        break;
      }
    }
    ASSERT_EQ(status, expected) << what;
    // Runs after refused operations too, which shows that a failure left the map unchanged.
    Compare(s, what);
  }

  // Zeroed cells match a window in which nothing has been added yet.
  Space mem_{}, io_{};
  FakeCpu cpu_;
};

TEST_P(GcdRandom, BothMapsFollowTheModel) {
  std::mt19937 rng(GetParam());
  for (int step = 0; step < 600; ++step) {
    Step(rng, (rng() & 1) ? mem_ : io_, step);
    // A fatal assertion leaves only Step, so the loop must stop here; later steps would compare
    // against a model that no longer matches the map.
    if (HasFatalFailure()) return;
  }
}

// The seed becomes part of the test name, so a failing sequence can be run again by itself.
INSTANTIATE_TEST_SUITE_P(Seeds, GcdRandom, ::testing::Values(1u, 2u, 3u, 7u, 42u, 1234u),
                         ::testing::PrintToStringParamName());

}  // namespace
