// GUID text, dependency expressions and the LZMA payload.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/fvtool/fvtool.h"

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

namespace fvtool {

// The text has 36 characters plus the terminator, so it fits the buffer. Its hex digits are upper
// case, the same case Words gives to the text it splits.
std::string GuidToString(const EFI_GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Takes exactly the 36-character form with dashes at 8, 13, 18 and 23, in either case and without
// braces. `g` is written only after every character has passed, so a refused text leaves it
// unchanged.
bool ParseGuid(const std::string& text, EFI_GUID* g) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  // The 36 characters less the 4 dashes are 32 digits, so the fixed positions checked above make
  // `k` end at exactly 32.
  uint8_t nibbles[32];
  size_t k = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    char c = text[i];
    if (!std::isxdigit(uint8_t(c))) return false;
    nibbles[k++] = uint8_t(std::isdigit(uint8_t(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  // Joins digits with the most significant first. Data1 to Data3 are read as numbers, Data4 as
  // single bytes: Data4[3], for example, comes from nibbles 22 and 23.
  auto hex = [&](size_t from, size_t digits) {
    uint64_t v = 0;
    for (size_t i = 0; i < digits; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  g->Data1 = uint32_t(hex(0, 8));
  g->Data2 = uint16_t(hex(8, 4));
  g->Data3 = uint16_t(hex(12, 4));
  for (size_t i = 0; i < 8; ++i) g->Data4[i] = uint8_t(hex(16 + 2 * i, 2));
  return true;
}

// ---------------------------------------------------------------------------
// Dependency expressions
//
// Readable form: operands `PUSH <guid>` (or a bare GUID), TRUE, FALSE;
// operators NOT, AND, OR (in falling precedence) and parentheses. A whole
// expression may instead be `BEFORE <guid>` or `AFTER <guid>`, and may start
// with SOR. Text that contains END is taken as opcodes in postfix order.
// ---------------------------------------------------------------------------
namespace {

// Splits at white space and makes each parenthesis a word of its own, so "not(true)" becomes NOT,
// (, TRUE, ). Upper-casing lets the parsers compare keywords directly; GUIDs survive it because
// ParseGuid takes both cases.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '(' || c == ')') {
      if (!cur.empty()) out.push_back(cur), cur.clear();
      out.push_back(std::string(1, c));
    } else if (std::isspace(uint8_t(c))) {
      if (!cur.empty()) out.push_back(cur), cur.clear();
    } else {
      cur += char(std::toupper(uint8_t(c)));
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Appends the 16 bytes as they lie in memory, which is the form DescribeDepex copies back into an
// EFI_GUID.
void PutGuid(std::vector<uint8_t>* out, const EFI_GUID& g) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
  out->insert(out->end(), p, p + 16);
}

// Deepest nesting of parentheses and NOTs that the readable form of an
// expression may have. The parser recurses once per level, so the limit
// keeps a hostile text from running it out of stack; the reader falls back
// to the opcode list for anything deeper, so that its text always compiles.
constexpr size_t kMaxDepexNesting = 256;

// Recursive-descent parser with one method per precedence level: Or calls And, And calls Not, and
// Not calls Primary. Each operator is emitted after its operands, which gives postfix order
// without building a tree. "TRUE OR FALSE AND NOT TRUE" becomes TRUE FALSE TRUE NOT AND OR. The
// word list is held by reference and must outlive the parser.
class InfixParser {
 public:
  InfixParser(const std::vector<std::string>& w, size_t at, std::vector<uint8_t>* out) : w_(w), at_(at), out_(out) {}
  bool Parse(std::string* error) {
    if (!Or(error)) return false;
    // Or stops at the first word it cannot use, so leftovers such as the ')' in "TRUE )" have to
    // be refused here.
    if (at_ != w_.size()) return Fail(error, "unexpected '" + w_[at_] + "'");
    return true;
  }

 private:
  bool Fail(std::string* error, const std::string& m) {
    *error = m;
    return false;
  }
  bool Or(std::string* e) {
    if (!And(e)) return false;
    // Emitting inside the loop groups from the left: A OR B OR C becomes A B OR C OR.
    while (at_ < w_.size() && w_[at_] == "OR") {
      ++at_;
      if (!And(e)) return false;
      out_->push_back(EFI_DEP_OR);
    }
    return true;
  }
  bool And(std::string* e) {
    if (!Not(e)) return false;
    while (at_ < w_.size() && w_[at_] == "AND") {
      ++at_;
      if (!Not(e)) return false;
      out_->push_back(EFI_DEP_AND);
    }
    return true;
  }
  bool Not(std::string* e) {
    if (at_ < w_.size() && w_[at_] == "NOT") {
      ++at_;
      // The level is given back once the operand is parsed, so the limit applies to nesting and
      // not to the number of NOTs in the text. An error path need not give it back, as a failure
      // ends the whole parse.
      if (++depth_ > kMaxDepexNesting) return Fail(e, "expression nested too deeply");
      if (!Not(e)) return false;
      --depth_;
      out_->push_back(EFI_DEP_NOT);
      return true;
    }
    return Primary(e);
  }
  bool Primary(std::string* e) {
    if (at_ >= w_.size()) return Fail(e, "expression ends early");
    // The word is consumed before it is examined; the reference stays valid because the list does
    // not change during the parse.
    const std::string& t = w_[at_++];
    EFI_GUID g;
    if (t == "(") {
      if (++depth_ > kMaxDepexNesting) return Fail(e, "expression nested too deeply");
      if (!Or(e)) return false;
      if (at_ >= w_.size() || w_[at_] != ")") return Fail(e, "missing ')'");
      ++at_;
      --depth_;
      return true;
    }
    if (t == "TRUE" || t == "FALSE") {
      out_->push_back(t == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
      return true;
    }
    // PUSH is optional: with or without it, the GUID ends up as the same push opcode and 16 bytes.
    // An operator found where an operand belongs fails ParseGuid and is reported as unexpected.
    if (t == "PUSH") {
      if (at_ >= w_.size() || !ParseGuid(w_[at_], &g)) return Fail(e, "PUSH needs a GUID");
      ++at_;
    } else if (!ParseGuid(t, &g)) {
      return Fail(e, "unexpected '" + t + "'");
    }
    out_->push_back(EFI_DEP_PUSH);
    PutGuid(out_, g);
    return true;
  }

  const std::vector<std::string>& w_;
  size_t at_;
  std::vector<uint8_t>* out_;
  size_t depth_ = 0;
};

// Text to opcodes, without the check that the result evaluates.
bool CompileDepexText(const std::string& text, std::vector<uint8_t>* out, std::string* error);

}  // namespace

// Returns an empty string for an expression that evaluates, otherwise the first problem found. It
// runs the opcodes while counting the values on the stack, without looking at what they are.
// CompileDepex and DescribeDepex both decide by this result.
std::string DepexProblem(const uint8_t* data, size_t size) {
  auto at = [](size_t i) { return " at byte " + std::to_string(i); };
  if (size == 0) return "the expression is empty";
  size_t values = 0;  // on the evaluator's stack
  for (size_t i = 0; i < size;) {
    const uint8_t op = data[i];
    switch (op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER: {
        const char* name = op == EFI_DEP_BEFORE ? "BEFORE" : "AFTER";
        if (i != 0) return std::string(name) + at(i) + " is allowed only as the whole expression";
        if (size < 17) return std::string(name) + at(i) + " has no complete GUID";
        // The full form is 1 opcode byte, 16 GUID bytes and END, 18 in all, so END sits at index
        // 17. The size test comes first to keep that read inside the buffer.
        if (size < 18 || data[17] != EFI_DEP_END) return std::string(name) + " <guid> must be followed by END";
        if (size > 18) return std::to_string(size - 18) + " bytes follow END";
        return "";
      }
      case EFI_DEP_SOR:
        if (i != 0) return "SOR" + at(i) + " is allowed only as the first opcode";
        i += 1;
        break;
      case EFI_DEP_PUSH:
      case 0xFF:
        // An operand takes 17 bytes, the opcode and its GUID. Comparing with the bytes that remain
        // keeps `i` from stepping past `size`.
        if (size - i < 17) return "PUSH" + at(i) + " has no complete GUID";
        ++values;
        i += 17;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        ++values;
        i += 1;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (values < 2) {
          return std::string(op == EFI_DEP_AND ? "AND" : "OR") + at(i) + " needs two values, the stack holds " +
                 std::to_string(values);
        }
        // Two values are taken and one result is put back, a net loss of one. The check above
        // keeps the unsigned count from wrapping. NOT replaces its value, so it leaves the count
        // alone.
        --values;
        i += 1;
        break;
      case EFI_DEP_NOT:
        if (values < 1) return "NOT" + at(i) + " needs a value, the stack is empty";
        i += 1;
        break;
      case EFI_DEP_END:
        // Exactly one value must remain as the result, and END must be the last byte.
        if (values == 0) return "END" + at(i) + " has no value to return";
        if (values > 1) return "END" + at(i) + " leaves " + std::to_string(values) + " values, not one";
        if (i + 1 < size) return std::to_string(size - i - 1) + " bytes follow END";
        return "";
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", op);
        return std::string("unknown opcode ") + hex + at(i);
      }
    }
  }
  // Reached when the opcodes run out before END, for example with a lone TRUE.
  return "the expression has no END";
}

bool CompileDepex(const std::string& text, std::vector<uint8_t>* out, std::string* error) {
  if (!CompileDepexText(text, out, error)) return false;
  // Opcode lists are taken as written; only what evaluates is written out.
  const std::string problem = DepexProblem(out->data(), out->size());
  // Clearing keeps a refused opcode list from being left in `out`.
  if (!problem.empty()) {
    out->clear();
    *error = "the dependency expression does not evaluate: " + problem;
    return false;
  }
  return true;
}

namespace {

bool CompileDepexText(const std::string& text, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  std::vector<std::string> w = Words(text);
  if (w.empty()) {
    *error = "empty dependency expression";
    return false;
  }
  bool postfix = false;
  // A single END anywhere switches the whole text to the opcode list, since the readable form has
  // no such word.
  for (const std::string& t : w) postfix |= t == "END";
  if (postfix) {
    static const std::map<std::string, uint8_t> plain = {
        {"AND", EFI_DEP_AND}, {"OR", EFI_DEP_OR},   {"NOT", EFI_DEP_NOT}, {"TRUE", EFI_DEP_TRUE},
        {"FALSE", EFI_DEP_FALSE}, {"END", EFI_DEP_END}, {"SOR", EFI_DEP_SOR}};
    static const std::map<std::string, uint8_t> withGuid = {
        {"PUSH", EFI_DEP_PUSH}, {"BEFORE", EFI_DEP_BEFORE}, {"AFTER", EFI_DEP_AFTER}};
    for (size_t i = 0; i < w.size(); ++i) {
      EFI_GUID g;
      if (auto p = plain.find(w[i]); p != plain.end()) {
        out->push_back(p->second);
      } else if (auto q = withGuid.find(w[i]); q != withGuid.end() && i + 1 < w.size() && ParseGuid(w[i + 1], &g)) {
        out->push_back(q->second);
        PutGuid(out, g);
        ++i;
      } else {
        *error = "unknown opcode '" + w[i] + "'";
        return false;
      }
    }
    return true;
  }
  // Index of the first word for the infix parser; it becomes 1 when SOR has been emitted ahead of
  // the expression.
  size_t at = 0;
  if (w[0] == "BEFORE" || w[0] == "AFTER") {
    EFI_GUID g;
    if (w.size() != 2 || !ParseGuid(w[1], &g)) {
      *error = w[0] + " takes exactly one GUID";
      return false;
    }
    out->push_back(w[0] == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
    PutGuid(out, g);
    out->push_back(EFI_DEP_END);
    return true;
  }
  if (w[0] == "SOR") {
    out->push_back(EFI_DEP_SOR);
    at = 1;
  }
  InfixParser parser(w, at, out);
  if (!parser.Parse(error)) return false;
  // The readable form carries no END, so it is added here; DepexProblem would refuse the result
  // without it.
  out->push_back(EFI_DEP_END);
  return true;
}

}  // namespace

std::string DescribeDepex(const uint8_t* data, size_t size, bool* wellFormed) {
  // Rebuild the readable form with a stack of texts and their nesting; any
  // fault, or nesting deeper than the parser takes, falls back to the opcode
  // list. Past that depth no text is built, which also keeps long
  // expressions from costing time quadratic in their length.
  std::vector<std::string> stack;
  // Runs parallel to `stack`: entry n is the nesting of text n, so both must be pushed and popped
  // together.
  std::vector<size_t> depth;
  std::string opcodes, prefix;
  bool ok = true, ended = false, readable = true;
  // Deepest nesting among the operands the current operator has popped. Operators reset it to 0
  // before popping and push their result one level deeper: TRUE AND FALSE has nesting 1, and a NOT
  // around it has 2.
  size_t popped = 0;
  auto pop = [&](std::string* s) {
    if (stack.empty()) return false;
    *s = std::move(stack.back());
    popped = std::max(popped, depth.back());
    stack.pop_back();
    depth.pop_back();
    return true;
  };
  auto push = [&](std::string s, size_t nesting) {
    // Once cleared, `readable` stays false, so every later text is empty, while the depths go on
    // being tracked.
    if (nesting > kMaxDepexNesting) readable = false;
    stack.push_back(readable ? std::move(s) : std::string());
    depth.push_back(nesting);
  };
  size_t i = 0;
  for (; i < size && ok && !ended; ++i) {
    uint8_t op = data[i];
    // Leaves `i` on the last byte of the GUID, so that the loop's own increment lands on the next
    // opcode.
    auto guidAt = [&](std::string* s) {
      if (size - i - 1 < 16) return false;
      EFI_GUID g;
      std::memcpy(&g, data + i + 1, 16);
      *s = GuidToString(g);
      i += 16;
      return true;
    };
    std::string a, b, g;
    switch (op) {
      // guidAt has to run before END is looked up, because it moves `i` from 0 to 16 and so makes
      // i + 1 the index 17.
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        // The whole expression: the opcode, its GUID and END.
        if (i != 0 || !guidAt(&g) || i + 1 >= size || data[i + 1] != EFI_DEP_END) {
          ok = false;
          break;
        }
        opcodes += (op == EFI_DEP_BEFORE ? "BEFORE " : "AFTER ") + g + " ";
        push((op == EFI_DEP_BEFORE ? "BEFORE " : "AFTER ") + g, 0);
        break;
      case EFI_DEP_SOR:
        if (i != 0) ok = false;
        opcodes += "SOR ";
        // SOR yields no value, so it is kept off the stack and put in front of the finished text.
        prefix = "SOR ";
        break;
      case EFI_DEP_PUSH:
      // 0xFF is shown as PUSH, so compiling the text again gives EFI_DEP_PUSH in its place.
      case 0xFF:
        if (!guidAt(&g)) {
          ok = false;
          break;
        }
        opcodes += "PUSH " + g + " ";
        push("PUSH " + g, 0);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        popped = 0;
        // The first pop gives the right operand and the second the left. Writing `b` before `a`
        // keeps the order of the opcodes: TRUE FALSE AND gives "(TRUE AND FALSE)".
        if (!pop(&a) || !pop(&b)) {
          ok = false;
          break;
        }
        opcodes += op == EFI_DEP_AND ? "AND " : "OR ";
        push(readable ? "(" + b + (op == EFI_DEP_AND ? " AND " : " OR ") + a + ")" : std::string(), popped + 1);
        break;
      case EFI_DEP_NOT:
        popped = 0;
        if (!pop(&a)) {
          ok = false;
          break;
        }
        opcodes += "NOT ";
        push(readable ? "NOT " + a : std::string(), popped + 1);
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        opcodes += op == EFI_DEP_TRUE ? "TRUE " : "FALSE ";
        push(op == EFI_DEP_TRUE ? "TRUE" : "FALSE", 0);
        break;
      case EFI_DEP_END:
        opcodes += "END";
        ended = true;
        break;
      default:
        ok = false;
    }
  }
  // The walk above only builds text; whether the expression evaluates is
  // DepexProblem's decision, the same rule the compiler applies.
  *wellFormed = DepexProblem(data, size).empty();
  // The opcode list reaches only as far as the walk got. Past this line the expression is well
  // formed, so the stack holds exactly one text and back() is valid.
  if (!*wellFormed || !ok || !readable) return "opcodes: " + opcodes + (*wellFormed ? "" : " (malformed)");
  std::string s = stack.back();
  // Only AND and OR produce a text that starts with '(', and they wrap all of it, so the first and
  // last characters are a matching pair and can go.
  if (s.size() > 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  return prefix + s;
}

// ---------------------------------------------------------------------------
// LZMA
// ---------------------------------------------------------------------------
namespace {
void* AllocFn(void*, size_t size) { return std::malloc(size); }
void FreeFn(void*, void* p) { std::free(p); }
// Passed to both the encoder and the decoder; the callbacks ignore their first argument, so no
// state is shared through it.
ISzAlloc g_alloc = {AllocFn, FreeFn};
}  // namespace

// The result is 5 property bytes, the decoded length as 8 little-endian bytes, then the LZMA
// stream, which is the layout LzmaDecompress reads.
std::vector<uint8_t> LzmaCompress(const std::vector<uint8_t>& input, const LzmaOptions& options) {
  CLzmaEncProps props;
  // Has to come first, as it resets every field to its default; the settings below then replace
  // some of them.
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.lc = int(options.Lc);
  props.lp = int(options.Lp);
  props.pb = int(options.Pb);
  props.dictSize = 1u << 22;
  props.numThreads = 1;
  props.writeEndMark = options.EndMarker ? 1 : 0;
  // Room for input that does not shrink: 3000 bytes get 3000 + 1000 + 256 = 4256, and empty input
  // still gets 256. LzmaEncode replaces the value with the length it wrote.
  SizeT destLen = input.size() + input.size() / 3 + 256;
  std::vector<uint8_t> out(kLzmaDataHeaderSize + destLen);
  Byte encodedProps[LZMA_PROPS_SIZE];
  SizeT propsSize = LZMA_PROPS_SIZE;
  // An empty vector may return a null data(), so the encoder gets a real address together with
  // length 0.
  static const Byte empty = 0;
  SRes r = LzmaEncode(out.data() + kLzmaDataHeaderSize, &destLen, input.empty() ? &empty : input.data(), input.size(),
                      &props, encodedProps, &propsSize, 0, nullptr, &g_alloc, &g_alloc);
  // There is no error return: a refused setting, such as an out-of-range lc, or a failed
  // allocation ends the process.
  if (r != SZ_OK) std::abort();
  std::memcpy(out.data(), encodedProps, LZMA_PROPS_SIZE);
  uint64_t decoded = input.size();
  // A length of 300, 0x12C, is stored as 2C 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out[5 + i] = uint8_t(decoded >> (8 * i));
  out.resize(kLzmaDataHeaderSize + destLen);
  return out;
}

// Callers must go by the return value: after a failed decode `out` still has the size the header
// announced.
bool LzmaDecompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  out->clear();
  // An LZMA stream starts with 5 bytes that set up the range decoder, so anything shorter cannot
  // be decoded.
  if (size < kLzmaDataHeaderSize + 5) return false;
  uint64_t decoded = 0;
  for (int i = 7; i >= 0; --i) decoded = (decoded << 8) | data[5 + i];
  // Checked before the resize, so a damaged length cannot ask for a huge buffer. It also refuses
  // the all-ones length that LZMA files use for an unknown size.
  if (decoded > (uint64_t(1) << 31)) return false;
  out->resize(size_t(decoded));
  SizeT destLen = SizeT(decoded);
  SizeT srcLen = size - kLzmaDataHeaderSize;
  ELzmaStatus status;
  Byte dummy;
  // LZMA_FINISH_END requires the stream to end where the output is full. For a decoded length of 0
  // the output pointer is `dummy`, because data() may be null.
  SRes r = LzmaDecode(decoded ? out->data() : &dummy, &destLen, data + kLzmaDataHeaderSize, &srcLen, data,
                      LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &g_alloc);
  // Both end states count, since the stream may be written with or without an end marker. The
  // length test refuses a stream that ends before the announced size.
  return r == SZ_OK && destLen == decoded &&
         (status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
}

}  // namespace fvtool
