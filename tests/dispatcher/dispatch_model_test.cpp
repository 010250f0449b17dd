// The dispatcher against a model of its rules, over random volumes: two
// unnamed volumes of drivers whose names come from a small pool (so that
// BEFORE and AFTER expressions meet names in both volumes, and chains loop),
// with random expressions, malformed ones among them, and a priori lists
// with repeats and names of absent files. Every driver holds the chain
// image, which installs a protocol named by its own file GUID, so that
// starts satisfy expressions. The model is the rules written plainly, with
// recursion, sets and vectors; the order the core starts drivers in, and
// the state every record is left in, must be the model's, before and after
// every waiting SOR driver is scheduled.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "dispatcher/dispatch_env.h"
#include "dispatcher/dispatch_model.h"
#include "handle/handle_debug.h"

namespace dispatch_test {
namespace {

using dispatch_model::Model;
using dispatch_model::ModelDriver;

constexpr int kNames = 8;

EFI_GUID PoolName(int n) { return NumberedGuid(UINT32(0xC0DE0000u + UINT32(n)), 0x5E); }

Bytes GuidBytes(const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  return Bytes(p, p + 16);
}

// A random well-formed postfix expression over PUSH, TRUE, FALSE, AND, OR, NOT.
void RandomTerm(std::mt19937& rng, int depth, Bytes* out) {
  const int pick = int(rng() % (depth > 3 ? 3 : 6));
  if (pick == 0 || pick == 1) {
    out->push_back(EFI_DEP_PUSH);
    const Bytes g = GuidBytes(PoolName(int(rng() % kNames)));
    out->insert(out->end(), g.begin(), g.end());
  } else if (pick == 2) {
    out->push_back(rng() % 4 == 0 ? EFI_DEP_FALSE : EFI_DEP_TRUE);
  } else if (pick == 3) {
    RandomTerm(rng, depth + 1, out);
    out->push_back(EFI_DEP_NOT);
  } else {
    RandomTerm(rng, depth + 1, out);
    RandomTerm(rng, depth + 1, out);
    out->push_back(pick == 4 ? EFI_DEP_AND : EFI_DEP_OR);
  }
}

// An expression, or none (`*has` false).
Bytes RandomDepex(std::mt19937& rng, bool* has) {
  *has = true;
  Bytes d;
  const int kind = int(rng() % 20);
  if (kind < 2) {
    *has = false;
  } else if (kind < 11) {
    RandomTerm(rng, 0, &d);
    d.push_back(EFI_DEP_END);
  } else if (kind < 15) {
    d.push_back(kind < 13 ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
    const Bytes g = GuidBytes(PoolName(int(rng() % kNames)));
    d.insert(d.end(), g.begin(), g.end());
    d.push_back(EFI_DEP_END);
  } else if (kind < 17) {
    d.push_back(EFI_DEP_SOR);
    RandomTerm(rng, 0, &d);
    d.push_back(EFI_DEP_END);
  } else {
    // Anything: opcodes of every kind with GUIDs, cut anywhere.
    const int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      static const uint8_t kOps[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xFF};
      const uint8_t op = kOps[rng() % sizeof(kOps)];
      d.push_back(op);
      if (op <= 0x02 || op == 0xFF) {
        const Bytes g = GuidBytes(PoolName(int(rng() % kNames)));
        d.insert(d.end(), g.begin(), g.end());
      }
    }
    if (rng() % 2 == 0) d.resize(d.size() - rng() % d.size());
  }
  return d;
}

// --- The test -------------------------------------------------------------------------------

struct StartSeen {
  static inline std::vector<std::pair<EFI_HANDLE, EFI_GUID>> Starts;
  static VOID Note(DispatchNote note, const DriverRecord* d, const EFI_GUID*, EFI_STATUS) {
    if (note == DispatchNote::Starting) Starts.push_back({d->VolumeHandle, d->FileName});
  }
};

class DispatchModel : public DispatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(DispatchModel, StartOrderAndStatesAreTheModels) {
  std::mt19937 rng(unsigned(GetParam()) * 7919u + 17u);
  std::ifstream in(CHAIN_DRIVER, std::ios::binary);
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());

  Model model;
  std::vector<std::vector<EFI_GUID>> aprioris(2);
  for (int v = 0; v < 2; ++v) {
    fvtool::Volume volume;
    std::vector<int> names(kNames);
    for (int n = 0; n < kNames; ++n) names[n] = n;
    std::shuffle(names.begin(), names.end(), rng);
    const int count = 3 + int(rng() % (kNames - 2));
    for (int k = 0; k < count; ++k) {
      ModelDriver d;
      d.Volume = v;
      d.Name = PoolName(names[k]);
      d.Depex = RandomDepex(rng, &d.HasDepex);
      model.Add(d);
      fvtool::File file;
      file.Name = d.Name;
      file.Type = EFI_FV_FILETYPE_DRIVER;
      if (d.HasDepex) {
        fvtool::Section depex;
        depex.Type = EFI_SECTION_DXE_DEPEX;
        depex.Data = d.Depex;
        file.Sections.push_back(depex);
      }
      fvtool::Section pe32;
      pe32.Type = EFI_SECTION_PE32;
      pe32.Data = image;
      file.Sections.push_back(pe32);
      volume.Files.push_back(file);
    }
    // Names of this volume's drivers and of files that are no drivers, some twice.
    for (int k = int(rng() % 5); k > 0; --k) aprioris[v].push_back(PoolName(int(rng() % kNames)));
    // A name that is no driver here is a freeform file of the volume (the
    // volume tool lists only files it holds): it gets no record, and the a
    // priori list passes over it.
    for (const EFI_GUID& g : aprioris[v]) {
      bool present = false;
      for (const fvtool::File& f : volume.Files) present |= f.Name == g;
      if (present) continue;
      fvtool::File other;
      other.Name = g;
      other.Type = EFI_FV_FILETYPE_FREEFORM;
      fvtool::Section raw;
      raw.Type = EFI_SECTION_RAW;
      raw.Data = {0x5A};
      other.Sections.push_back(raw);
      volume.Files.push_back(other);
    }
    if (!aprioris[v].empty()) {
      fvtool::File apriori;
      apriori.Name = kAprioriFileGuid;
      apriori.Type = EFI_FV_FILETYPE_FREEFORM;
      fvtool::Section raw;
      raw.Type = EFI_SECTION_RAW;
      for (const EFI_GUID& g : aprioris[v]) {
        const Bytes b = GuidBytes(g);
        raw.Data.insert(raw.Data.end(), b.begin(), b.end());
      }
      apriori.Sections.push_back(raw);
      volume.Files.push_back(apriori);
    }
    Bytes built;
    std::string error;
    ASSERT_TRUE(fvtool::BuildVolume(volume, &built, &error)) << error;
    volumes_.push_back(built);
  }
  // Both volumes' records exist before the second volume's a priori list is read.
  model.Arrive(0, aprioris[0]);
  model.Arrive(1, aprioris[1]);

  StartSeen::Starts.clear();
  DispatchWatcher = &StartSeen::Note;
  Boot();
  const EFI_HANDLE handles[2] = {VolumeHandle(0), VolumeHandle(1)};

  auto compare = [&](const char* when) {
    ASSERT_EQ(StartSeen::Starts.size(), model.Started.size()) << when;
    for (size_t i = 0; i < model.Started.size(); ++i) {
      EXPECT_EQ(StartSeen::Starts[i].first, handles[model.Started[i].first]) << when << ", start " << i;
      EXPECT_EQ(StartSeen::Starts[i].second, model.Started[i].second) << when << ", start " << i;
    }
    size_t i = 0;
    for (const DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
      ASSERT_LT(i, model.Drivers.size());
      const ModelDriver& m = model.Drivers[i++];
      EXPECT_EQ(r->VolumeHandle, handles[m.Volume]) << when << ", record " << i;
      EXPECT_EQ(r->FileName, m.Name) << when << ", record " << i;
      EXPECT_EQ(bool(r->Dependent), m.Dependent) << when << ", record " << i;
      EXPECT_EQ(bool(r->Unrequested), m.Unrequested) << when << ", record " << i;
      EXPECT_EQ(bool(r->Scheduled), m.Scheduled) << when << ", record " << i;
      EXPECT_EQ(bool(r->Initialized), m.Initialized) << when << ", record " << i;
      EXPECT_FALSE(r->Untrusted || r->DepexDeferred);
    }
    EXPECT_EQ(i, model.Drivers.size());
    EXPECT_TRUE(IsListEmpty(&ReadyQueue));
    const char* why = "";
    EXPECT_TRUE(CheckDriverListInvariants(&why)) << when << ": " << why;
  };

  model.Dispatch();
  (void)RunDispatch();
  compare("first dispatch");
  EXPECT_EQ(RunDispatch(), EFI_NOT_FOUND) << "nothing is left that could start";

  // Every driver waiting for Schedule is released, then dispatched.
  for (DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    if (r->Unrequested) {
      EXPECT_EQ(DxeServicesTable.Schedule(r->VolumeHandle, &r->FileName), EFI_SUCCESS);
    }
  }
  for (int i = 0; i < int(model.Drivers.size()); ++i) {
    if (model.Drivers[i].Unrequested) model.Schedule(i);
  }
  model.Dispatch();
  (void)RunDispatch();
  compare("after Schedule");
  DispatchWatcher = nullptr;
  const char* why = "";
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DispatchModel, ::testing::Range(0, 40),
                         [](const ::testing::TestParamInfo<int>& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace dispatch_test
