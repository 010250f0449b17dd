// The sample BDS's load options and the machine's boot command line, on the
// host: options written and read back, options that do not hold together
// refused without a read past their bytes (every case lies in a buffer of
// exactly its size, where AddressSanitizer sees any overrun), the initrd's
// path found among the further paths, and the words of the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/bds/boot_command_line.h"
#include "drivers/bds/load_option.h"

namespace {

using Bytes = std::vector<UINT8>;

void Append(Bytes& b, const void* data, size_t n) {
  const auto* p = static_cast<const UINT8*>(data);
  b.insert(b.end(), p, p + n);
}

// Builds one device path node: type, subtype, then a 16-bit length, low byte first, that counts
// the 4-byte header as well. A GUID body of 16 bytes gives length 20 (14 00), and a body of 996
// gives 1000 (E8 03).
Bytes Node(UINT8 type, UINT8 subtype, const Bytes& body) {
  Bytes n = {type, subtype, UINT8((body.size() + 4) & 0xFF), UINT8((body.size() + 4) >> 8)};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

// The end node is a bare header, so it takes 4 bytes. The edits below rely on that when they reach
// its type at size - 4 and its subtype at size - 3.
Bytes End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

Bytes GuidBytes(const EFI_GUID& g) {
  Bytes b;
  Append(b, &g, sizeof(g));
  return b;
}

constexpr EFI_GUID kVolume = MakeGuid("11111111-2222-3333-4444-555555555555");
// The command line test spells this GUID out in lower case, so the two have to change together.
constexpr EFI_GUID kKernel = MakeGuid("7D3B2A91-5C4E-4F18-B6A0-E29D41C8F357");
constexpr EFI_GUID kInitrd = MakeGuid("2A8E6D14-B3C7-4E59-9F02-6C1D7A4B8E93");

// FvVol(volume)/FvFile(file)/End
Bytes VolumeFile(const EFI_GUID& file) {
  // Two nodes of 20 bytes and the end node make 44 bytes, the size behind the numbers in the tests
  // below.
  Bytes p = Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(kVolume));
  const Bytes f = Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(file));
  p.insert(p.end(), f.begin(), f.end());
  const Bytes e = End();
  p.insert(p.end(), e.begin(), e.end());
  return p;
}

// VenMedia(initrd GUID)/FvVol/FvFile/End
Bytes InitrdPath() {
  // One vendor node of 20 bytes in front of a 44-byte path, 64 in total. The node marks the path
  // as the initrd's, and what follows it says where the file is.
  Bytes p = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, GuidBytes(LINUX_EFI_INITRD_MEDIA_GUID));
  const Bytes f = VolumeFile(kInitrd);
  p.insert(p.end(), f.begin(), f.end());
  return p;
}

const std::u16string kDescription = u"Linux";
const std::u16string kArguments = u"console=ttyS0 panic=-1";

// An option written by WriteLoadOption, in a buffer of exactly its size.
Bytes Written(const std::vector<Bytes>& paths, const std::u16string& arguments = kArguments) {
  // These point into the caller's vectors, which have to stay unchanged until the option is
  // written.
  std::vector<const EFI_DEVICE_PATH_PROTOCOL*> pointers;
  std::vector<UINTN> limits;
  for (const Bytes& p : paths) {
    pointers.push_back(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p.data()));
    limits.push_back(p.size());
  }
  // The arguments are stored with their NUL, so even an empty text takes 2 bytes of optional data.
  const UINTN data_size = (arguments.size() + 1) * sizeof(CHAR16);
  // The first call has no buffer and just measures. The second writes into a buffer of that size
  // and must report the same number.
  const UINTN size = WriteLoadOption(LOAD_OPTION_ACTIVE, reinterpret_cast<const CHAR16*>(kDescription.c_str()),
                                     pointers.data(), limits.data(), paths.size(), arguments.c_str(), data_size,
                                     nullptr, 0);
  Bytes option(size);
  EXPECT_EQ(WriteLoadOption(LOAD_OPTION_ACTIVE, reinterpret_cast<const CHAR16*>(kDescription.c_str()),
                            pointers.data(), limits.data(), paths.size(), arguments.c_str(), data_size, option.data(),
                            option.size()),
            size);
  return option;
}

// An option put together by hand: header fields, description, list, data.
Bytes Raw(UINT16 list_length, const std::u16string& description, const Bytes& list, const Bytes& data) {
  // The list length is a parameter of its own, not taken from the list, so that a case can state a
  // wrong one. The first four bytes are the attributes, with the value 1.
  Bytes b = {1, 0, 0, 0, UINT8(list_length), UINT8(list_length >> 8)};
  Append(b, description.c_str(), (description.size() + 1) * sizeof(CHAR16));
  b.insert(b.end(), list.begin(), list.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(LoadOption, WrittenOptionsReadBackWithTheirPathsDataAndInitrd) {
  const Bytes kernel = VolumeFile(kKernel), initrd = InitrdPath();
  const Bytes option = Written({kernel, initrd});
  // Header, "Linux" and its NUL, both paths, the arguments and their NUL.
  EXPECT_EQ(option.size(), 6 + 12 + kernel.size() + initrd.size() + 2 * (kArguments.size() + 1));
  LoadOptionView view{};
  ASSERT_TRUE(ParseLoadOption(option.data(), option.size(), &view));
  EXPECT_EQ(view.Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(view.Description)), kDescription);
  // The view splits the list: FilePath is the first path up to and including its end node, and
  // MorePaths is whatever follows within the list.
  ASSERT_EQ(view.FilePathSize, kernel.size());
  EXPECT_EQ(std::memcmp(view.FilePath, kernel.data(), kernel.size()), 0);
  ASSERT_EQ(view.MorePathsSize, initrd.size());
  ASSERT_EQ(view.OptionalDataSize, 2 * (kArguments.size() + 1));
  EXPECT_EQ(std::memcmp(view.OptionalData, kArguments.c_str(), view.OptionalDataSize), 0);

  const EFI_DEVICE_PATH_PROTOCOL* rest = nullptr;
  UINTN rest_size = 0;
  ASSERT_TRUE(FindVendorMediaPath(view, LINUX_EFI_INITRD_MEDIA_GUID, &rest, &rest_size));
  const Bytes expected = VolumeFile(kInitrd);
  // The 64-byte initrd path less its 20-byte vendor node leaves the 44 bytes of the file's own
  // path.
  ASSERT_EQ(rest_size, expected.size());
  EXPECT_EQ(std::memcmp(rest, expected.data(), rest_size), 0);
  // This GUID does occur in the option, but as the file node of the first path. The search must
  // match vendor nodes of the further paths and nothing else.
  EXPECT_FALSE(FindVendorMediaPath(view, kKernel, &rest, &rest_size)) << "no further path has that vendor";

  // One path and no data: nothing further, nothing optional.
  const Bytes plain = Written({kernel}, u"");
  ASSERT_TRUE(ParseLoadOption(plain.data(), plain.size(), &view));
  EXPECT_EQ(view.MorePathsSize, 0u);
  EXPECT_EQ(view.OptionalDataSize, 2u);  // the empty text's NUL
  EXPECT_FALSE(FindVendorMediaPath(view, LINUX_EFI_INITRD_MEDIA_GUID, &rest, &rest_size));
}

TEST(LoadOption, OptionsThatDoNotHoldTogetherAreRefused) {
  const Bytes kernel = VolumeFile(kKernel);
  const UINT16 list = UINT16(kernel.size());
  Bytes looping = kernel;
  // Bytes 2 and 3 of a node are its length, and the first node starts at offset 0 of the path.
  looping[2] = 0;  // a first node of length 0 would never advance
  looping[3] = 0;
  Bytes short_node = kernel;
  // The smallest valid length is 4, the header itself.
  short_node[2] = 3;
  Bytes crossing = kernel;
  // 48 in a list of 44. The case adds 8 bytes of data, so the node still ends inside the option,
  // and just the check against the list's length can refuse it.
  crossing[2] = UINT8(kernel.size() + 4);  // the first node runs past the list
  Bytes no_end = kernel;
  // Now the nodes add up exactly to the list's length, so a parser that checks lengths alone would
  // accept a path without an end.
  no_end[no_end.size() - 4] = MEDIA_DEVICE_PATH;  // the end node becomes an ordinary node
  Bytes instance_end = kernel;
  instance_end[instance_end.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;  // an instance ends, the path does not
  // Well formed; the truncated cases are cut from it. "Linux" takes 10 bytes, so cutting at 6 + 10
  // loses the whole NUL and cutting at 6 + 11 leaves half of it.
  const Bytes good = Raw(list, kDescription, kernel, {});
  struct Case {
    const char* name;
    Bytes option;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 5)},
      {"header only", Bytes(good.begin(), good.begin() + 6)},
      {"description without its NUL", Bytes(good.begin(), good.begin() + 6 + 10)},
      {"description cut inside a character", Bytes(good.begin(), good.begin() + 6 + 11)},
      {"list longer than the option", Raw(UINT16(list + 1), kDescription, kernel, {})},
      {"list longer than the option by far", Raw(0xFFFF, kDescription, kernel, {})},
      {"empty list", Raw(0, kDescription, {}, {1, 2, 3, 4})},
      {"first node of length 0", Raw(list, kDescription, looping, {})},
      {"first node shorter than its header", Raw(list, kDescription, short_node, {})},
      {"first node past the list", Raw(list, kDescription, crossing, {0, 0, 0, 0, 0, 0, 0, 0})},
      {"no end node", Raw(list, kDescription, no_end, {})},
      {"only an end of instance", Raw(list, kDescription, instance_end, {})},
      {"list cut before the end node", Raw(UINT16(list - 4), kDescription, kernel, {})},
  };
  for (const Case& c : cases) {
    // Exactly the option's bytes, so that any read behind them is an overrun.
    const Bytes exact = c.option;
    LoadOptionView view{};
    // An empty vector may return any pointer from data(), so the empty case passes null
    // explicitly.
    EXPECT_FALSE(ParseLoadOption(exact.empty() ? nullptr : exact.data(), exact.size(), &view)) << c.name;
  }
  LoadOptionView view{};
  // Guards the cases above: if Raw built something unreadable, they would be refused for the wrong
  // reason.
  EXPECT_TRUE(ParseLoadOption(good.data(), good.size(), &view)) << "the unedited option";
}

TEST(LoadOption, ABrokenFurtherPathHidesTheInitrdBehindIt) {
  const Bytes kernel = VolumeFile(kKernel), initrd = InitrdPath();
  Bytes broken = End();
  // With a length of 2 there is no telling where the next node starts, so the search has to stop
  // here instead of guessing its way to the initrd path.
  broken[2] = 2;  // a node shorter than its header
  Bytes list = kernel;
  list.insert(list.end(), broken.begin(), broken.end());
  list.insert(list.end(), initrd.begin(), initrd.end());
  const Bytes option = Raw(UINT16(list.size()), kDescription, list, {});
  LoadOptionView view{};
  // Parsing succeeds because it judges the first path alone; the further paths are checked when
  // they are searched.
  ASSERT_TRUE(ParseLoadOption(option.data(), option.size(), &view)) << "the first path is whole";
  const EFI_DEVICE_PATH_PROTOCOL* rest = nullptr;
  UINTN rest_size = 0;
  EXPECT_FALSE(FindVendorMediaPath(view, LINUX_EFI_INITRD_MEDIA_GUID, &rest, &rest_size));

  // A vendor node with nothing behind it but the end names no file.
  Bytes bare = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, GuidBytes(LINUX_EFI_INITRD_MEDIA_GUID));
  const Bytes e = End();
  bare.insert(bare.end(), e.begin(), e.end());
  Bytes list2 = kernel;
  list2.insert(list2.end(), bare.begin(), bare.end());
  const Bytes option2 = Raw(UINT16(list2.size()), kDescription, list2, {});
  ASSERT_TRUE(ParseLoadOption(option2.data(), option2.size(), &view));
  // The vendor node is found, so the call succeeds although no file follows. A caller has to look
  // at what is left before using it as a path.
  ASSERT_TRUE(FindVendorMediaPath(view, LINUX_EFI_INITRD_MEDIA_GUID, &rest, &rest_size));
  EXPECT_EQ(rest_size, 4u);
  EXPECT_TRUE(IsDevicePathEnd(rest)) << "the path left is the end alone";
}

TEST(LoadOption, WritingReportsTheSizeFirstAndRefusesPathsThatAreNotWhole) {
  const Bytes kernel = VolumeFile(kKernel);
  const EFI_DEVICE_PATH_PROTOCOL* paths[] = {reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kernel.data())};
  const UINTN limits[] = {kernel.size()};
  const UINTN size = WriteLoadOption(0, u"x", paths, limits, 1, nullptr, 0, nullptr, 0);
  // Header 6, "x" and its NUL 4, path 44: 54 bytes.
  EXPECT_EQ(size, 6 + 4 + kernel.size());
  // One byte too small and filled with a pattern, so that a partial write would show. The call
  // still returns the size needed, which is how a caller tells that nothing was written.
  Bytes small(size - 1, 0xCC);
  EXPECT_EQ(WriteLoadOption(0, u"x", paths, limits, 1, nullptr, 0, small.data(), small.size()), size);
  EXPECT_EQ(small, Bytes(size - 1, 0xCC)) << "a buffer too small is left alone";
  // A limit of 43 for a path of 44 bytes. The result 0 stands for a refusal and cannot be mistaken
  // for a size, since the header alone takes 6 bytes.
  const UINTN cut[] = {kernel.size() - 1};  // the end node does not fit its limit
  EXPECT_EQ(WriteLoadOption(0, u"x", paths, cut, 1, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(WriteLoadOption(0, u"x", paths, limits, 0, nullptr, 0, nullptr, 0), 0u) << "an option needs a path";
  // A list beyond the 16-bit length field.
  Bytes huge;
  // 70 nodes of 1000 bytes and the end node make 70004, more than the 65535 the field can hold.
  // Each node by itself is valid, so the total is the sole reason to refuse.
  for (int i = 0; i < 70; i++) {
    const Bytes n = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Bytes(996, 'a'));
    huge.insert(huge.end(), n.begin(), n.end());
  }
  const Bytes e = End();
  huge.insert(huge.end(), e.begin(), e.end());
  const EFI_DEVICE_PATH_PROTOCOL* big[] = {reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(huge.data())};
  const UINTN big_limit[] = {huge.size()};
  EXPECT_EQ(WriteLoadOption(0, u"x", big, big_limit, 1, nullptr, 0, nullptr, 0), 0u);
}

// Writes the usual form of 36 characters with upper-case digits, Data4 being split into 2 and 6
// bytes. The cases below cut and patch the text by position, so its layout matters.
std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

TEST(BootCommandLine, WordsNameTheBootFileTheInitrdAndTheLoadOptions) {
  // Mixes in words the parser has no field for, and double spaces both before and after the "--".
  const std::string text = "exit-map fault=none  boot=7d3b2a91-5c4e-4f18-b6a0-e29d41c8f357 initrd=" +
                           GuidText(kInitrd) + " --  console=ttyS0 boot=ignored  panic=-1";
  BootCommandLine line{};
  const CHAR8* reason = nullptr;
  ASSERT_TRUE(ParseBootCommandLine(text.c_str(), text.size(), &line, &reason)) << reason;
  ASSERT_TRUE(line.HasBoot);
  EXPECT_EQ(std::memcmp(&line.Boot, &kKernel, sizeof(EFI_GUID)), 0) << "lower-case digits read as upper-case";
  ASSERT_TRUE(line.HasInitrd);
  EXPECT_EQ(std::memcmp(&line.Initrd, &kInitrd, sizeof(EFI_GUID)), 0);
  ASSERT_NE(line.Options, nullptr);
  // After "--" everything is the options, boot= words included.
  EXPECT_EQ(std::string(line.Options, line.OptionsLength), "console=ttyS0 boot=ignored  panic=-1");

  const std::string none = "exit-map ticks";
  ASSERT_TRUE(ParseBootCommandLine(none.c_str(), none.size(), &line, &reason));
  // The same structure is parsed into again without being cleared, so these checks also show that
  // the first line's boot and initrd do not linger.
  EXPECT_FALSE(line.HasBoot);
  EXPECT_FALSE(line.HasInitrd);
  EXPECT_EQ(line.Options, nullptr);

  const std::string trailing = "boot=" + GuidText(kKernel) + " --";
  ASSERT_TRUE(ParseBootCommandLine(trailing.c_str(), trailing.size(), &line, &reason));
  // A "--" with nothing behind it gives empty options, which differ from the null pointer of a
  // line without "--".
  ASSERT_NE(line.Options, nullptr);
  EXPECT_EQ(line.OptionsLength, 0u);

  // The record's NUL ends the text, whatever length it was given with.
  const std::string with_nul = std::string("ticks\0boot=nonsense", 19);
  ASSERT_TRUE(ParseBootCommandLine(with_nul.c_str(), with_nul.size(), &line, &reason));
  EXPECT_FALSE(line.HasBoot);
}

TEST(BootCommandLine, GuidsThatAreNotWholeAndRepeatedWordsAreRefusedWithAReason) {
  const std::string good = GuidText(kKernel);
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case is one edit away from a valid word. For the moved dash, the one at index 8 becomes a
  // digit, so the length stays 36 and just the position is wrong.
  const Case cases[] = {
      {"a digit short", "boot=" + good.substr(0, 35)},
      {"a digit more", "boot=" + good + "0"},
      {"not hexadecimal", "boot=" + std::string("G") + good.substr(1)},
      {"a dash moved", "boot=" + good.substr(0, 8) + "0" + good.substr(9)},
      {"empty", "boot="},
      {"initrd not a GUID", "initrd=vmlinuz"},
      {"boot twice", "boot=" + good + " boot=" + good},
      {"initrd twice", "initrd=" + good + " initrd=" + good},
  };
  for (const Case& c : cases) {
    BootCommandLine line{};
    // Starts as null, so the check below proves that the parser set a reason for this very case.
    const CHAR8* reason = nullptr;
    EXPECT_FALSE(ParseBootCommandLine(c.text.c_str(), c.text.size(), &line, &reason)) << c.name;
    EXPECT_NE(reason, nullptr) << c.name;
  }
  EFI_GUID guid{};
  // The unedited text parses, so the refusals above come from the edits and not from GuidText.
  ASSERT_TRUE(ParseGuidText(good.c_str(), good.size(), &guid));
  EXPECT_EQ(std::memcmp(&guid, &kKernel, sizeof(guid)), 0);
}

}  // namespace
