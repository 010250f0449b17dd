// Fuzzes the platform drivers' parsers of what another party wrote: load
// options (Boot#### variables), the machine's boot command line, the bytes a
// terminal sends, MetaiMatch patterns and the fw_cfg file directory. The
// first input byte picks the parser; the rest lies in a buffer of exactly
// its length, so that any read past it is caught. Where a parser has a
// simple independent model, the result is held against it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/bare/fw_cfg.h"
#include "drivers/bds/boot_command_line.h"
#include "drivers/bds/load_option.h"
#include "drivers/console/key_decoder.h"
#include "drivers/unicode_collation/collation.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A parsed option's parts lie inside it and add up to it; writing them back
// gives the same bytes when the first path is the whole list.
void LoadOptions(const UINT8* data, size_t size) {
  LoadOptionView view{};
  if (!ParseLoadOption(data, size, &view)) return;
  const auto* begin = data;
  const auto* end = data + size;
  const auto* path = reinterpret_cast<const UINT8*>(view.FilePath);
  Check(path >= begin && path + view.FilePathSize <= end);
  Check(view.MorePaths == path + view.FilePathSize && view.MorePaths + view.MorePathsSize <= end);
  Check(view.OptionalData == view.MorePaths + view.MorePathsSize && view.OptionalData + view.OptionalDataSize == end);
  Check(DevicePathSizeWithin(view.FilePath, view.FilePathSize) == view.FilePathSize);
  const EFI_DEVICE_PATH_PROTOCOL* rest = nullptr;
  UINTN rest_size = 0;
  if (FindVendorMediaPath(view, LINUX_EFI_INITRD_MEDIA_GUID, &rest, &rest_size)) {
    const auto* r = reinterpret_cast<const UINT8*>(rest);
    Check(r >= view.MorePaths && r + rest_size <= view.MorePaths + view.MorePathsSize);
    Check(DevicePathSizeWithin(rest, rest_size) == rest_size);
  }
  if (view.MorePathsSize != 0) return;
  // The description, copied to aligned memory with its NUL.
  std::u16string description;
  for (const UINT8* c = data + 6;; c += 2) {
    const char16_t ch = char16_t(c[0] | c[1] << 8);
    if (ch == 0) break;
    description.push_back(ch);
  }
  const EFI_DEVICE_PATH_PROTOCOL* paths[] = {view.FilePath};
  const UINTN limits[] = {view.FilePathSize};
  std::vector<UINT8> again(size);
  Check(WriteLoadOption(view.Attributes, reinterpret_cast<const CHAR16*>(description.c_str()), paths, limits, 1,
                        view.OptionalData, view.OptionalDataSize, again.data(), again.size()) == size);
  Check(std::memcmp(again.data(), data, size) == 0);
}

void CommandLine(const UINT8* data, size_t size) {
  BootCommandLine line{};
  const CHAR8* reason = nullptr;
  const auto* text = reinterpret_cast<const CHAR8*>(data);
  if (!ParseBootCommandLine(text, size, &line, &reason)) {
    Check(reason != nullptr);
    return;
  }
  if (line.Options != nullptr) Check(line.Options >= text && line.Options + line.OptionsLength <= text + size);
}

// Every byte completes at most the keys the decoder promises, and each key
// is either a scan code or a character.
void Terminal(const UINT8* data, size_t size) {
  KeyDecoder decoder;
  EFI_INPUT_KEY keys[KeyDecoder::kMaximumKeysPerByte];
  for (size_t i = 0; i < size; i++) {
    // 0xFF stands for a look at the terminal that found nothing.
    const UINTN n = data[i] == 0xFF ? decoder.Idle(keys) : decoder.Feed(data[i], keys);
    Check(n <= KeyDecoder::kMaximumKeysPerByte);
    for (UINTN k = 0; k < n; k++) Check((keys[k].ScanCode == SCAN_NULL) != (keys[k].UnicodeChar == CHAR_NULL));
  }
}

// --- MetaiMatch against a model: the pattern cut into one-character tokens,
// then matched by dynamic programming.
struct Token {
  enum Kind { Star, Any, Literal, Set } kind;
  CHAR16 c = 0;
  std::vector<std::pair<CHAR16, CHAR16>> ranges;  // inclusive, upper case
};

bool Tokens(const std::u16string& p, std::vector<Token>* out) {
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == u'*') {
      out->push_back({Token::Star});
    } else if (p[i] == u'?') {
      out->push_back({Token::Any});
    } else if (p[i] == u'[') {
      Token t{Token::Set};
      size_t j = i + 1;
      bool single_before = false;
      for (; j < p.size() && p[j] != u']'; j++) {
        if (p[j] == u'-' && single_before && j + 1 < p.size() && p[j + 1] != u']') {
          // A range from the single character before to the one after; the
          // character before stays a member on its own.
          t.ranges.push_back({t.ranges.back().first, ToUpper(p[j + 1])});
          single_before = false;
          j++;
          continue;
        }
        t.ranges.push_back({ToUpper(p[j]), ToUpper(p[j])});
        single_before = true;
      }
      if (j == p.size()) return false;  // never closed: no text can use the whole pattern
      out->push_back(t);
      i = j;
    } else {
      out->push_back({Token::Literal, ToUpper(p[i])});
    }
  }
  return true;
}

bool TokenTakes(const Token& t, CHAR16 c) {
  const CHAR16 u = ToUpper(c);
  switch (t.kind) {
    case Token::Any: return true;
    case Token::Literal: return t.c == u;
    case Token::Set:
      for (const auto& [lo, hi] : t.ranges)
        if (u >= lo && u <= hi) return true;
      return false;
    case Token::Star: return false;
  }
  return false;
}

bool ModelMatch(const std::u16string& text, const std::u16string& pattern) {
  std::vector<Token> tokens;
  if (!Tokens(pattern, &tokens)) return false;
  // can[i][j]: text from i on matches tokens from j on.
  const size_t n = text.size(), m = tokens.size();
  std::vector<std::vector<bool>> can(n + 1, std::vector<bool>(m + 1, false));
  can[n][m] = true;
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (tokens[j].kind == Token::Star) {
        can[i][j] = can[i][j + 1] || (i < n && can[i + 1][j]);
      } else {
        can[i][j] = i < n && TokenTakes(tokens[j], text[i]) && can[i + 1][j + 1];
      }
    }
  }
  return can[0][0];
}

// The input, as 16-bit characters: text, a NUL, the pattern. Characters are
// drawn from a small alphabet so that matches happen.
void Patterns(const UINT8* data, size_t size) {
  static constexpr char16_t kAlphabet[] = u"aAbB*?[]-z\u00e9\u00c9";
  std::u16string text, pattern;
  std::u16string* into = &text;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0xFF && into == &text) {
      into = &pattern;
      continue;
    }
    into->push_back(kAlphabet[data[i] % (sizeof(kAlphabet) / sizeof(kAlphabet[0]) - 1)]);
  }
  if (text.size() > 64 || pattern.size() > 64) return;
  const bool got = MatchPattern(reinterpret_cast<const CHAR16*>(text.c_str()),
                                reinterpret_cast<const CHAR16*>(pattern.c_str()));
  Check(got == ModelMatch(text, pattern));
}

// --- The fw_cfg directory: a stream that gives zeros past its end.
struct Stream {
  const UINT8* data;
  size_t size;
  size_t at;
};

void ReadStream(VOID* context, VOID* buffer, UINT32 length) {
  auto* s = static_cast<Stream*>(context);
  auto* out = static_cast<UINT8*>(buffer);
  for (UINT32 i = 0; i < length; i++, s->at++) out[i] = s->at < s->size ? s->data[s->at] : 0;
}

void FwCfgDirectory(const UINT8* data, size_t size) {
  if (size == 0) return;
  // The first byte: the length of the wanted name, drawn from what follows.
  const size_t name_length = data[0] % 64;
  if (size < 1 + name_length) return;
  std::string name(reinterpret_cast<const char*>(data + 1), name_length);
  name = name.c_str();  // up to its first NUL
  Stream stream{data + 1 + name_length, size - 1 - name_length, 0};
  FwCfgFile file{};
  const bool found = FwCfgFindInDirectory({ReadStream, &stream}, name.c_str(), &file);
  Check(stream.at <= 4 + size_t(kFwCfgMaximumFiles) * 64);
  if (found) Check(!name.empty() && name.size() < kFwCfgNameSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  // An exact copy of the rest, so that a read past it is caught.
  std::vector<UINT8> rest(data + 1, data + size);
  UINT8* bytes = rest.empty() ? nullptr : rest.data();
  switch (which) {
    case 0:
      if (bytes != nullptr) LoadOptions(bytes, rest.size());
      break;
    case 1: CommandLine(bytes != nullptr ? bytes : reinterpret_cast<const UINT8*>(""), rest.size()); break;
    case 2: Terminal(bytes, rest.size()); break;
    case 3: Patterns(bytes, rest.size()); break;
    case 4: FwCfgDirectory(bytes, rest.size()); break;
  }
  return 0;
}
