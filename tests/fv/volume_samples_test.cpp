// The fvtool samples, published from the hand-off list at start-up and read
// back through the file protocol, against what `fvtool inspect` reports of
// the same volume files: every file, its type and size, its sections and
// its bytes. dxehost's --volumes printout is the comparison's text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fv/volume_env.h"
#include "host/volume_dump.h"

namespace fvtest {
namespace {

Bytes ReadFileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

// What the file protocol can tell of the volume: inspect's tree without the
// pad files (never listed) and without the words of a file line that the
// protocol does not report (data checksum, large header).
std::vector<std::string> ExpectedTree(const Bytes& image) {
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(image.data(), image.size(), &tree, &faults);
  EXPECT_TRUE(faults.empty()) << faults.front();
  std::vector<std::string> kept;
  bool in_pad = false;
  for (std::string line : Lines(tree)) {
    if (Indent(line) == 2) {
      in_pad = line.find(" pad size ") != std::string::npos;
      for (const char* word : {" checksum", " large"}) {
        const size_t at = line.find(word);
        if (at != std::string::npos) line.erase(at, std::strlen(word));
      }
    } else if (in_pad && Indent(line) > 2) {
      continue;
    }
    if (!in_pad) kept.push_back(line);
  }
  return kept;
}

class VolumeSamples : public VolumeTest {
 protected:
  void SetUp() override {
    ffs2_ = ReadFileBytes(SAMPLE_FFS2);
    ffs3_ = ReadFileBytes(SAMPLE_FFS3);
    WithArena(160ull << 20);  // the FFS3 sample holds a 16 MiB file
    WithHandOffVolume(ffs2_);
    WithHandOffVolume(ffs3_);
    Boot();
  }
  Bytes ffs2_;
  Bytes ffs3_;
};

TEST_F(VolumeSamples, EveryFileReadsBackAsFvtoolInspectReportsIt) {
  char* text = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  host::PrintVolumes(out);
  std::fclose(out);
  const std::vector<std::string> printed = Lines(std::string(text, length));
  std::free(text);

  // "volumes: 3", then per volume a handle line and the volume's tree: the
  // two of the hand-off list, then the one inside the FFS3 sample's volume
  // image file, which the dispatcher publishes as that volume arrives (the
  // file has no dependency expression).
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0], "volumes: 3");
  std::vector<std::vector<std::string>> volumes;
  for (size_t i = 1; i < printed.size(); ++i) {
    if (printed[i].rfind("handle ", 0) == 0) {
      volumes.emplace_back();
      continue;
    }
    ASSERT_FALSE(volumes.empty()) << printed[i];
    volumes.back().push_back(printed[i]);
  }
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0], ExpectedTree(ffs2_));
  EXPECT_EQ(volumes[1], ExpectedTree(ffs3_));
}

TEST_F(VolumeSamples, EveryFilesDataIsTheBytesBehindItsHeaderInTheImage) {
  const Bytes* images[] = {&ffs2_, &ffs3_};
  for (size_t v = 0; v < 2; ++v) {
    const Bytes& image = *images[v];
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolAt(hand_off_at_[v]);
    ASSERT_NE(fv, nullptr);
    const std::vector<Listed> files = ListFiles(fv);
    EXPECT_EQ(files.size(), v == 0 ? 5u : 4u);
    for (const Listed& f : files) {
      const size_t at = FileOffset(image, f.Name);
      const auto* header = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(&image[at]);
      EXPECT_EQ(f.Type, header->Type);
      const size_t data_at = at + FfsFileHeaderSize(header);
      ASSERT_EQ(f.Size, FfsFileSize(header) - FfsFileHeaderSize(header));
      EXPECT_TRUE(ReadWhole(fv, f.Name) == Bytes(image.begin() + data_at, image.begin() + data_at + f.Size))
          << fvtool::GuidToString(f.Name);
    }
    ExpectSound(fv);
  }
}

}  // namespace
}  // namespace fvtest
