// Manifest reader: a small block-structured text format (docs/fvtool.md).
#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <map>

#include "tools/file_io/file_io.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {
namespace {

// One word, brace or string. Quoted keeps a string such as "}" from being taken for a brace or
// keyword by Peek. Line is where the token starts and is used in error messages.
struct Token {
  std::string Text;
  bool Quoted = false;
  int Line = 0;
};

// Splits the text in one pass, dropping blanks and # comments. ${NAME} in a string is replaced
// after the string has been cut out, so a value holding spaces, quotes or braces stays inside its
// one token. On failure *out keeps the tokens read so far.
bool Tokenize(const std::string& text, const std::map<std::string, std::string>& defines, std::vector<Token>* out,
              std::string* error) {
  int line = 1;
  size_t i = 0;
  auto expand = [&](std::string s, int at) -> bool {
    // With A=x, "${A}/y" has p = 0 and e = 3: four characters give way to "x" and p moves to 1,
    // just past the value. A value that itself contains ${ is therefore not expanded again, and
    // the loop cannot run on forever. An unclosed ${ stays as literal text.
    for (size_t p = s.find("${"); p != std::string::npos; p = s.find("${", p)) {
      size_t e = s.find('}', p);
      if (e == std::string::npos) break;
      std::string name = s.substr(p + 2, e - p - 2);
      auto d = defines.find(name);
      if (d == defines.end()) {
        *error = "line " + std::to_string(at) + ": ${" + name + "} is not defined";
        return false;
      }
      s.replace(p, e - p + 1, d->second);
      p += d->second.size();
    }
    out->back().Text = s;
    return true;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(uint8_t(c))) {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '{' || c == '}') {
      out->push_back({std::string(1, c), false, line});
      ++i;
    } else if (c == '"') {
      // A string is reported at the line where it starts, however many it spans.
      const int start = line;
      std::string s;
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash makes the next character literal: \" is a quote and \n is the letter n. The
        // newline test follows the skip, so an escaped line break is still counted.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        if (text[i] == '\n') ++line;
        s += text[i++];
      }
      if (i >= text.size()) {
        *error = "line " + std::to_string(start) + ": unterminated string";
        return false;
      }
      ++i;
      // expand stores its result in out->back(), so the token has to be pushed first.
      out->push_back({"", true, start});
      if (!expand(s, start)) return false;
    } else {
      std::string s;
      while (i < text.size() && !std::isspace(uint8_t(text[i])) && text[i] != '{' && text[i] != '}' &&
             text[i] != '#' && text[i] != '"')
        s += text[i++];
      out->push_back({"", false, line});
      if (!expand(s, line)) return false;
    }
  }
  return true;
}

// Widens each byte to a 16-bit unit, low byte first, with a zero high byte. "A" with the
// terminator becomes 41 00 00 00.
std::vector<uint8_t> Utf16(const std::string& s, bool terminate) {
  std::vector<uint8_t> out;
  for (unsigned char c : s) {
    out.push_back(c);
    out.push_back(0);
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

// Built on the first call and shared from then on. A type without a name here can still be given
// by number, which ParseFile handles.
const std::map<std::string, uint8_t>& FileTypes() {
  static const std::map<std::string, uint8_t> t = {
      {"raw", EFI_FV_FILETYPE_RAW},
      {"freeform", EFI_FV_FILETYPE_FREEFORM},
      {"security-core", EFI_FV_FILETYPE_SECURITY_CORE},
      {"pei-core", EFI_FV_FILETYPE_PEI_CORE},
      {"dxe-core", EFI_FV_FILETYPE_DXE_CORE},
      {"peim", EFI_FV_FILETYPE_PEIM},
      {"driver", EFI_FV_FILETYPE_DRIVER},
      {"combined-peim-driver", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
      {"application", EFI_FV_FILETYPE_APPLICATION},
      {"mm", EFI_FV_FILETYPE_MM},
      {"fv-image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
      {"combined-mm-dxe", EFI_FV_FILETYPE_COMBINED_MM_DXE},
      {"mm-core", EFI_FV_FILETYPE_MM_CORE},
      {"pad", EFI_FV_FILETYPE_FFS_PAD},
  };
  return t;
}

// Recursive descent over the token list, with at_ as the shared cursor. A parsing step that
// returns false has already stored its message through error_, and its callers pass the false up
// at once, so the first error is the one reported. A section of kind volume calls ParseVolumeBody
// again, which is how volumes nest.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string baseDir) : t_(std::move(tokens)), base_(std::move(baseDir)) {}

  bool ParseTop(Volume* v, std::string* error) {
    // The failure helpers write through error_, so it is set before the first token is examined.
    error_ = error;
    v->Line = NextLine();
    if (!Expect("volume") || !ParseVolumeBody(v)) return false;
    if (at_ != t_.size()) return FailNext("text after the volume block");
    return true;
  }

 private:
  // Errors name the line of the word that is wrong: Fail the one just read,
  // FailNext the one about to be read (or the end of the manifest).
  bool FailAtLine(int line, const std::string& m) {
    *error_ = "line " + std::to_string(line) + ": " + m;
    return false;
  }
  // The cursor has already moved past the word just read, hence at_ - 1.
  bool Fail(const std::string& m) { return FailAtLine(at_ > 0 ? t_[at_ - 1].Line : 1, m); }
  bool FailNext(const std::string& m) {
    if (at_ < t_.size()) return FailAtLine(t_[at_].Line, m);
    return FailAtLine(t_.empty() ? 1 : t_.back().Line, m + " at the end of the manifest");
  }
  bool More() const { return at_ < t_.size(); }
  // A quoted token never matches, so the string "align" is not read as the align option.
  bool Peek(const char* word) const { return More() && !t_[at_].Quoted && t_[at_].Text == word; }
  int NextLine() const { return More() ? t_[at_].Line : (t_.empty() ? 1 : t_.back().Line); }
  bool Expect(const char* word) {
    if (!Peek(word)) return FailNext(std::string("expected '") + word + "'");
    ++at_;
    return true;
  }
  // Takes quoted tokens and braces as well; callers that insist on a string use Quoted instead.
  bool Word(std::string* w) {
    if (!More()) return FailNext("unexpected end");
    *w = t_[at_++].Text;
    return true;
  }
  // Decimal, or hexadecimal after 0x; nothing else (a leading 0 is no octal
  // prefix), and at most `max`.
  bool Number(uint64_t* v, uint64_t max = ~uint64_t{0}, const char* what = nullptr) {
    std::string w;
    if (!Word(&w)) return false;
    // "0x" alone is too short to count as hexadecimal, so it is read as decimal and refused at the
    // x.
    const bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
    const size_t from = hex ? 2 : 0;
    const uint64_t base = hex ? 16 : 10;
    uint64_t n = 0;
    bool ok = w.size() > from;
    for (size_t i = from; ok && i < w.size(); ++i) {
      const char c = w[i];
      uint64_t digit;
      if (c >= '0' && c <= '9') {
        digit = uint64_t(c - '0');
      } else if (hex && std::isxdigit(uint8_t(c))) {
        digit = uint64_t(std::tolower(uint8_t(c)) - 'a' + 10);
      } else {
        ok = false;
        break;
      }
      // Tests before multiplying, because the product could wrap. For 18446744073709551616 the
      // last step has n = 1844674407370955161 and digit 6; the limit is then 1844674407370955160,
      // so it is refused. With a final 5 the limit equals n and the largest 64-bit value is
      // accepted.
      if (n > (~uint64_t{0} - digit) / base) return Fail("'" + w + "' is too large a number");
      n = n * base + digit;
    }
    if (!ok) return Fail("'" + w + "' is not a number (decimal, or hexadecimal after 0x)");
    if (n > max) {
      return Fail("'" + w + "' does not fit" + (what ? std::string(" ") + what : std::string()) + " (at most " +
                  std::to_string(max) + ")");
    }
    *v = n;
    return true;
  }
  bool Guid(EFI_GUID* g) {
    std::string w;
    if (!Word(&w)) return false;
    if (!ParseGuid(w, g)) return Fail("'" + w + "' is not a GUID");
    return true;
  }
  bool Quoted(std::string* s) {
    if (!More() || !t_[at_].Quoted) return FailNext("expected a quoted string");
    *s = t_[at_++].Text;
    return true;
  }
  bool PowerOfTwo(uint32_t* out) {
    uint64_t v;
    if (!Number(&v)) return false;
    // v & (v - 1) clears the lowest set bit: 16 & 15 is 0, while 24 & 23 leaves 16. Zero would
    // pass that test, so it has its own.
    if (v == 0 || (v & (v - 1)) != 0 || v > 65536) return Fail("alignment must be a power of two up to 65536");
    *out = uint32_t(v);
    return true;
  }

  // file "path" | hex "00 11" | text "abc" | zeros N | fill N BYTE
  bool Source(std::vector<uint8_t>* out) {
    std::string kind;
    if (!Word(&kind)) return false;
    out->clear();
    if (kind == "file") {
      std::string path, error;
      if (!Quoted(&path)) return false;
      // Relative paths are joined to base_, so "a.bin" with base_ "fw" is read from "fw/a.bin".
      // Absolute paths are used as they are.
      if (!path.empty() && path[0] != '/') path = base_ + "/" + path;
      if (!tools::ReadWholeFile(path, out, &error)) return Fail(error);
    } else if (kind == "hex") {
      std::string h;
      if (!Quoted(&h)) return false;
      std::string digits;
      // Blanks are dropped before the digits are paired, so "0 011" gives the bytes 00 11.
      for (char c : h)
        if (!std::isspace(uint8_t(c))) digits += c;
      if (digits.size() % 2) return Fail("odd number of hex digits");
      for (size_t i = 0; i < digits.size(); i += 2) {
        // strtoul would accept a pair such as "+1", so both characters are checked first.
        if (!std::isxdigit(uint8_t(digits[i])) || !std::isxdigit(uint8_t(digits[i + 1]))) return Fail("bad hex");
        out->push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
      }
    } else if (kind == "text") {
      std::string s;
      if (!Quoted(&s)) return false;
      out->assign(s.begin(), s.end());
    } else if (kind == "zeros" || kind == "fill") {
      uint64_t n, b = 0;
      // The 2^31 cap bounds the allocation below. For zeros, b keeps its initial 0.
      if (!Number(&n, uint64_t(1) << 31, "in a data source")) return false;
      if (kind == "fill" && !Number(&b, 0xFF, "in a byte")) return false;
      out->assign(size_t(n), uint8_t(b));
    } else {
      return Fail("expected a data source (file, hex, text, zeros, fill)");
    }
    return true;
  }

  // Trailing options of a section: align N, large.
  bool SectionOptions(Section* s) {
    // Takes options in any order and stops at the first other word without consuming it, so the
    // caller goes on from there. A repeated align keeps the last value.
    while (true) {
      if (Peek("align")) {
        ++at_;
        if (!PowerOfTwo(&s->Align)) return false;
        // Sections start on 4-byte boundaries and this header is 9 bytes (13
        // large), so no start puts the data on any boundary above 1.
        if (s->Type == EFI_SECTION_COMPRESSION && s->Align > 1) {
          return Fail("the data of a compression section cannot be aligned: its header keeps it off every boundary");
        }
      } else if (Peek("large")) {
        ++at_;
        s->Large = true;
      } else {
        return true;
      }
    }
  }

  bool SectionList(std::vector<Section>* list) {
    if (!Expect("{")) return false;
    while (!Peek("}")) {
      // Peek is also false once the tokens run out, so this test is what gives an unclosed block
      // its own message.
      if (!More()) return FailNext("missing '}'");
      Section s;
      if (!ParseSection(&s)) return false;
      list->push_back(std::move(s));
    }
    ++at_;
    return true;
  }

  // Reads the kind word, then the body that kind calls for: compress and guided fill Children,
  // volume fills Nested, and the other kinds fill Data. Type is set before SectionOptions runs,
  // because the align option is checked against it.
  bool ParseSection(Section* s) {
    std::string kind;
    s->Line = NextLine();
    if (!Word(&kind)) return false;
    static const std::map<std::string, uint8_t> leaves = {{"pe32", EFI_SECTION_PE32},
                                                          {"te", EFI_SECTION_TE},
                                                          {"raw", EFI_SECTION_RAW},
                                                          {"pic", EFI_SECTION_PIC},
                                                          {"fv", EFI_SECTION_FIRMWARE_VOLUME_IMAGE},
                                                          {"compat16", EFI_SECTION_COMPATIBILITY16}};
    if (auto l = leaves.find(kind); l != leaves.end()) {
      s->Type = l->second;
      return Source(&s->Data) && SectionOptions(s);
    }
    if (kind == "depex") {
      std::string text, err;
      s->Type = EFI_SECTION_DXE_DEPEX;
      if (!Quoted(&text)) return false;
      if (!CompileDepex(text, &s->Data, &err)) return Fail(err);
      return SectionOptions(s);
    }
    if (kind == "ui") {
      std::string text;
      s->Type = EFI_SECTION_USER_INTERFACE;
      if (!Quoted(&text)) return false;
      s->Data = Utf16(text, true);
      return SectionOptions(s);
    }
    if (kind == "version") {
      uint64_t build;
      std::string text;
      s->Type = EFI_SECTION_VERSION;
      if (!Number(&build, 0xFFFF, "in a build number") || !Quoted(&text)) return false;
      s->BuildNumber = uint16_t(build);
      // The build number comes before the text, low byte first: 0x0102 is stored as 02 01,
      // followed by the UTF-16 string.
      s->Data = {uint8_t(build), uint8_t(build >> 8)};
      std::vector<uint8_t> u = Utf16(text, true);
      s->Data.insert(s->Data.end(), u.begin(), u.end());
      return SectionOptions(s);
    }
    if (kind == "freeform") {
      EFI_GUID g;
      s->Type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
      std::vector<uint8_t> payload;
      if (!Guid(&g) || !Source(&payload)) return false;
      // The GUID's 16 bytes are copied as they lie in memory and precede the payload in Data.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
      s->Data.assign(p, p + 16);
      s->Data.insert(s->Data.end(), payload.begin(), payload.end());
      return SectionOptions(s);
    }
    if (kind == "volume") {
      s->Type = EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
      s->Nested = std::make_shared<Volume>();
      // ParseVolumeBody does not set Line, so the nested volume gets the line of its section here.
      s->Nested->Line = s->Line;
      return ParseVolumeBody(s->Nested.get()) && SectionOptions(s);
    }
    if (kind == "compress") {
      s->Type = EFI_SECTION_COMPRESSION;
      // Standard compression applies when neither word follows; writing "standard" merely states
      // the default.
      s->CompressionType = EFI_STANDARD_COMPRESSION;
      if (Peek("none")) {
        ++at_;
        s->CompressionType = EFI_NOT_COMPRESSED;
      } else if (Peek("standard")) {
        ++at_;
      }
      // Options are accepted on both sides of the child block. The second call leaves the earlier
      // settings alone unless it names them again.
      return SectionOptions(s) && SectionList(&s->Children) && SectionOptions(s);
    }
    if (kind == "guided") {
      s->Type = EFI_SECTION_GUID_DEFINED;
      if (Peek("lzma")) {
        ++at_;
        s->Guid = kLzmaCustomDecompressGuid;
      } else if (!Guid(&s->Guid)) {
        return false;
      }
      // Explicit attributes win for LZMA and other GUIDs alike. LZMA without them keeps the value
      // a new Section starts with.
      if (Peek("attributes")) {
        uint64_t a;
        ++at_;
        if (!Number(&a, 0xFFFF, "in the 16-bit attributes")) return false;
        s->GuidAttributes = uint16_t(a);
      } else if (!CompareGuid(&s->Guid, &kLzmaCustomDecompressGuid)) {
        s->GuidAttributes = 0;  // another GUID: data in place unless told otherwise
      }
      return SectionOptions(s) && SectionList(&s->Children) && SectionOptions(s);
    }
    return Fail("unknown section kind '" + kind + "'");
  }

  // The caller has consumed the word "file" and passes its line in. The type is a name from
  // FileTypes or a number up to 0xFF. The file is built locally and moved into v->Files once its
  // closing brace is found, so Files keeps the manifest's order.
  bool ParseFile(Volume* v, int line) {
    File f;
    f.Line = line;
    auto known = More() ? FileTypes().find(t_[at_].Text) : FileTypes().end();
    if (known != FileTypes().end()) {
      ++at_;
      f.Type = known->second;
    } else {
      // Indexing an empty string at 0 yields '\0', which is not a digit, so an empty token ends in
      // the error as well.
      if (!More() || !(std::isdigit(uint8_t(t_[at_].Text[0])))) {
        return FailNext("unknown file type '" + (More() ? t_[at_].Text : std::string()) + "'");
      }
      uint64_t n;
      if (!Number(&n, 0xFF, "in a file type")) return false;
      f.Type = uint8_t(n);
    }
    if (!Guid(&f.Name) || !Expect("{")) return false;
    // Decides whether the loop below takes data or sections. It depends on the type value, so a
    // type given by number follows the same rule as a named one.
    f.HasSections = f.Type != EFI_FV_FILETYPE_RAW && f.Type != EFI_FV_FILETYPE_FFS_PAD;
    while (!Peek("}")) {
      if (!More()) return FailNext("missing '}'");
      if (Peek("align")) {
        ++at_;
        if (!PowerOfTwo(&f.Align)) return false;
      } else if (Peek("checksum")) {
        ++at_;
        std::string onoff;
        if (!Word(&onoff)) return false;
        if (onoff != "on" && onoff != "off") return Fail("checksum takes on or off");
        f.Checksum = onoff == "on";
      } else if (Peek("fixed")) {
        ++at_;
        f.Fixed = true;
      } else if (Peek("large")) {
        ++at_;
        f.Large = true;
      } else if (Peek("data")) {
        ++at_;
        if (f.HasSections) return Fail("only raw and pad files hold plain data");
        std::vector<uint8_t> d;
        if (!Source(&d)) return false;
        // Repeated data entries are joined in the order written.
        f.RawData.insert(f.RawData.end(), d.begin(), d.end());
      } else {
        if (!f.HasSections) return FailNext("raw and pad files have no sections");
        Section s;
        if (!ParseSection(&s)) return false;
        f.Sections.push_back(std::move(s));
      }
    }
    ++at_;
    v->Files.push_back(std::move(f));
    return true;
  }

  // Serves the top volume and nested ones alike. Settings may come in any order, so the size,
  // which can depend on both blocks and block-size, is worked out after the closing brace. A
  // repeated scalar setting overwrites the earlier one, while block-map, apriori and file entries
  // add up.
  bool ParseVolumeBody(Volume* v) {
    if (!Expect("{")) return false;
    // Token lines start at 1, so a line of 0 means the setting was not given.
    int sizeLine = 0, blocksLine = 0;
    uint64_t blockCount = 0;
    while (!Peek("}")) {
      if (!More()) return FailNext("missing '}'");
      std::string key;
      uint64_t n;
      const int line = NextLine();
      if (!Word(&key)) return false;
      if (key == "filesystem") {
        std::string fs;
        if (!Word(&fs)) return false;
        if (fs != "ffs2" && fs != "ffs3") return Fail("file system is ffs2 or ffs3");
        v->Ffs3 = fs == "ffs3";
      } else if (key == "name") {
        if (!Guid(&v->Name)) return false;
        v->HasName = true;
      } else if (key == "erase-polarity") {
        if (!Number(&n, 1, "in erase-polarity, which is 0 or 1")) return false;
        v->ErasePolarity = uint8_t(n);
      } else if (key == "alignment") {
        uint32_t a = 1;
        if (!PowerOfTwo(&a)) return false;
        // The exponent of a power of two is its number of trailing zero bits: 16 becomes 4 and
        // 65536 becomes 16. PowerOfTwo refuses 0, for which the builtin has no defined result.
        v->AlignmentExponent = uint32_t(__builtin_ctz(a));
      } else if (key == "attributes") {
        if (!Number(&n, 0xFFFFFFFFu, "in the 32-bit attributes")) return false;
        v->ExtraAttributes = uint32_t(n);
      } else if (key == "block-size") {
        if (!Number(&n, 0xFFFFFFFFu, "in a block size")) return false;
        // BlockSize is a divisor in the check after the loop.
        if (n == 0) return Fail("the block size cannot be 0");
        v->BlockSize = n;
      } else if (key == "blocks") {
        if (!Number(&blockCount, 0xFFFFFFFFu, "in a block count")) return false;
        blocksLine = line;
      } else if (key == "size") {
        if (!Number(&v->Size)) return false;
        sizeLine = line;
      } else if (key == "block-map") {
        uint64_t count, length;
        if (!Number(&count, 0xFFFFFFFFu, "in a block count") || !Number(&length, 0xFFFFFFFFu, "in a block length")) {
          return false;
        }
        if (count == 0 || length == 0) return Fail("block-map entries need a count and a length");
        v->Blocks.push_back({uint32_t(count), uint32_t(length)});
      } else if (key == "apriori") {
        // The list becomes an ordinary freeform file with a single raw section, placed in Files
        // where the setting stands. The GUIDs are packed in the order written, 16 bytes each, so
        // three of them give 48 bytes of data.
        File f;
        f.Name = kAprioriFileGuid;
        f.Type = EFI_FV_FILETYPE_FREEFORM;
        f.Line = line;
        Section raw;
        raw.Type = EFI_SECTION_RAW;
        raw.Line = line;
        EFI_GUID g;
        // No braces enclose the list. It ends at the first token ParseGuid refuses, which is left
        // unread for the outer loop.
        while (More() && ParseGuid(t_[at_].Text, &g)) {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
          raw.Data.insert(raw.Data.end(), p, p + 16);
          ++at_;
        }
        f.Sections.push_back(std::move(raw));
        v->Files.push_back(std::move(f));
      } else if (key == "file") {
        if (!ParseFile(v, line)) return false;
      } else {
        return Fail("unknown volume setting '" + key + "'");
      }
    }
    ++at_;
    if (blocksLine != 0) {
      if (blockCount > ~uint64_t{0} / v->BlockSize) return FailAtLine(blocksLine, "blocks times block-size is too large");
      // With block-size 0x1000, blocks 16 gives a size of 0x10000, and an explicit size must equal
      // that. The error names the later of the two lines, where the conflict becomes visible.
      if (sizeLine != 0 && v->Size != blockCount * v->BlockSize) {
        return FailAtLine(std::max(sizeLine, blocksLine), "size and blocks disagree");
      }
      v->Size = blockCount * v->BlockSize;
    }
    return true;
  }

  std::vector<Token> t_;
  std::string base_;
  // Index of the next unread token; it equals t_.size() once the manifest is used up.
  size_t at_ = 0;
  // Points at the string passed to ParseTop; the parser does not own it.
  std::string* error_ = nullptr;
};

}  // namespace

// error must not be null, since failures write through it unchecked. *volume is reset after
// tokenizing, so a tokenizer error leaves it untouched while a later error leaves it partly
// filled. An empty baseDir becomes ".".
bool ParseManifest(const std::string& text, const std::string& baseDir,
                   const std::map<std::string, std::string>& defines, Volume* volume, std::string* error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, defines, &tokens, error)) return false;
  Parser p(std::move(tokens), baseDir.empty() ? "." : baseDir);
  *volume = Volume();
  return p.ParseTop(volume, error);
}

}  // namespace fvtool
