// Real third-party UEFI binaries from Debian packages (fetched by
// scripts/fetch-packages.sh): each is loaded and rebased at two bases, and
// every section byte and every 64-bit fixup is compared with what
// llvm-readobj reads from the file on its own. Their TE conversions load into
// the same bytes. A test skips, naming the package, when the file is absent.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "image_fixture.h"
#include "tools/te/te_convert.h"

namespace image_test {
namespace {

struct ClientImage {
  const char* name;
  const char* package;
  const char* path;  // inside DXE_PACKAGE_DIR
};

const ClientImage kClients[] = {
    {"grub", "grub-efi-amd64-bin", "grub-efi-amd64-bin/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi"},
    // One ABSOLUTE entry at page 0, in the headers, and no other fixup.
    {"shim", "shim-unsigned", "shim-unsigned/usr/lib/shim/shimx64.efi"},
    // Section and file alignment 0x20, a mapped debug directory, a .bss.
    {"ipxe", "ipxe", "ipxe/boot/ipxe.efi"},
    // Section alignment 0x200; raw sizes that reach into the next section.
    {"systemd_boot", "systemd-boot-efi", "systemd-boot-efi/usr/lib/systemd/boot/efi/systemd-bootx64.efi"},
    {"systemd_stub", "systemd-boot-efi", "systemd-boot-efi/usr/lib/systemd/boot/efi/linuxx64.efi.stub"},
};

// What llvm-readobj says about a file.
struct Reading {
  struct Section {
    std::string name;
    uint64_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_pointer = 0;
  };
  uint64_t image_base = 0;
  std::vector<Section> sections;
  std::vector<uint64_t> dir64;  // addresses of the 64-bit fixups, in directory order
  int other_fixups = 0;         // neither ABSOLUTE nor DIR64
};

std::string Run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

// "Key: value" lines; numbers are 0x-prefixed hexadecimal or decimal.
Reading Read(const std::string& file) {
  Reading r;
  std::istringstream lines(
      Run(std::string(DXE_LLVM_READOBJ) + " --file-headers --sections --coff-basereloc '" + file + "'"));
  std::string line;
  std::string pending_type;
  auto number = [](const std::string& text) { return std::stoull(text, nullptr, 0); };
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    const std::string value = line.substr(colon + 2);
    if (key == "ImageBase") {
      r.image_base = number(value);
    } else if (key == "Name" && value.find('(') != std::string::npos) {
      r.sections.push_back({value.substr(0, value.find(' '))});
    } else if (key == "VirtualSize" && !r.sections.empty()) {
      r.sections.back().virtual_size = number(value);
    } else if (key == "VirtualAddress" && !r.sections.empty()) {
      r.sections.back().virtual_address = number(value);
    } else if (key == "RawDataSize" && !r.sections.empty()) {
      r.sections.back().raw_size = number(value);
    } else if (key == "PointerToRawData" && !r.sections.empty()) {
      r.sections.back().raw_pointer = number(value);
    } else if (key == "Type") {
      pending_type = value;
    } else if (key == "Address" && !pending_type.empty()) {
      if (pending_type == "DIR64") {
        r.dir64.push_back(number(value));
      } else if (pending_type != "ABSOLUTE") {
        ++r.other_fixups;
      }
      pending_type.clear();
    }
  }
  return r;
}

class ClientImages : public ArenaTest, public ::testing::WithParamInterface<ClientImage> {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    path_ = std::string(DXE_PACKAGE_DIR) + "/" + GetParam().path;
    if (!std::filesystem::exists(path_))
      GTEST_SKIP() << path_ << " is missing: the Debian package " << GetParam().package
                   << " could not be fetched (scripts/fetch-packages.sh " << GetParam().package << ")";
    file_bytes_ = ReadFileBytes(path_);
    reading_ = Read(path_);
    ASSERT_FALSE(reading_.sections.empty()) << "llvm-readobj read no sections of " << path_;
  }

  // The image as a loader must place it at `base`, built from the reading
  // alone: each section's bytes up to VirtualSize (all of the raw size when
  // VirtualSize is 0 or larger), zeros to VirtualSize, and every 64-bit
  // fixup plus the distance from the file's ImageBase.
  std::vector<uint8_t> Expected(uint64_t size, uint64_t base) const {
    std::vector<uint8_t> image(size, 0);
    for (const auto& s : reading_.sections) {
      const uint64_t n = (s.virtual_size == 0 || s.virtual_size > s.raw_size) ? s.raw_size : s.virtual_size;
      EXPECT_LE(s.virtual_address + std::max(n, s.virtual_size), size) << s.name;
      EXPECT_LE(s.raw_pointer + n, file_bytes_.size()) << s.name;
      if (s.virtual_address + n > size || s.raw_pointer + n > file_bytes_.size()) continue;
      std::memcpy(image.data() + s.virtual_address, file_bytes_.data() + s.raw_pointer, n);
    }
    for (const uint64_t at : reading_.dir64) {
      EXPECT_LE(at + 8, size);
      if (at + 8 > size) continue;
      StoreField<uint64_t>(image.data() + at, LoadField<uint64_t>(image.data() + at) + (base - reading_.image_base));
    }
    return image;
  }

  // Every byte of every section in `memory` equals the expected image.
  void ExpectSectionsAsRead(const uint8_t* memory, const std::vector<uint8_t>& expected) const {
    for (const auto& s : reading_.sections) {
      const uint64_t n = (s.virtual_size == 0 || s.virtual_size > s.raw_size) ? s.raw_size : s.virtual_size;
      const uint64_t end = std::min<uint64_t>(s.virtual_address + std::max(n, s.virtual_size), expected.size());
      uint64_t differ = 0, first = 0;
      for (uint64_t at = s.virtual_address; at < end; ++at) {
        if (memory[at] != expected[at] && differ++ == 0) first = at;
      }
      EXPECT_EQ(differ, 0u) << "section " << s.name << " differs first at RVA 0x" << std::hex << first;
    }
  }

  std::string path_;
  std::vector<uint8_t> file_bytes_;
  Reading reading_;
};

TEST_P(ClientImages, LoadAtTwoBasesMatchesAnIndependentReading) {
  const ImageBytes f{file_bytes_};
  EXPECT_EQ(reading_.other_fixups, 0) << "only ABSOLUTE and DIR64 fixups are compared";
  // Two bases whose distance has bits in every 16-bit group below 4 GiB; the
  // first is rebased without a fixup log (the path of boot-time loads), the
  // second with one.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{0x123000}}) {
    const bool with_log = offset != 0;
    SCOPED_TRACE(testing::Message() << "base offset 0x" << std::hex << offset << (with_log ? " with" : " without")
                                    << " a fixup log");
    ResetGuards();
    LoaderContext ctx;
    ASSERT_EQ(Query(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
    ASSERT_EQ(ctx.NoRelocations, 0);
    ASSERT_LE(ctx.ImageSize + offset, kDestinationSpan);
    const uint64_t base = DestinationAddress() + offset;
    ctx.LoadAddress = base;
    ASSERT_EQ(LoadImageSections(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    std::vector<uint64_t> log(ctx.FixupLogSize / 8 + 1, 0);
    if (with_log) ctx.FixupLog = log.data();
    ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;

    const std::vector<uint8_t> expected = Expected(ctx.ImageSize, base);
    ExpectSectionsAsRead(Destination() + offset, expected);
    EXPECT_TRUE(GuardsIntact(offset + ctx.ImageSize));
    // The log holds the new value of every 64-bit fixup, in directory order.
    if (!with_log) continue;
    ASSERT_GE(log.size(), reading_.dir64.size());
    for (size_t i = 0; i < reading_.dir64.size(); ++i) {
      ASSERT_EQ(log[i], LoadField<uint64_t>(expected.data() + reading_.dir64[i])) << "fixup " << i;
    }
  }
}

TEST_P(ClientImages, TeConversionLoadsLikeThePeImage) {
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(te::ConvertPeToTe(file_bytes_, &out, &error)) << error;
  ExpectTeLoadsLikePe(ImageBytes{file_bytes_}, ImageBytes{out});
}

std::string ClientName(const ::testing::TestParamInfo<ClientImage>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Debian, ClientImages, ::testing::ValuesIn(kClients), ClientName);

}  // namespace
}  // namespace image_test
