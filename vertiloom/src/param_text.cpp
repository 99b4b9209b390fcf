/*
 * Turns the camera's stitching-parameter text into one lens's values and then into a mesh.
 * BuildFromParameterText drops an optional "TK" header and builds an AES cipher from the loaded
 * key text, wiping that text at once. ParseLensRecord then decrypts the text when it has no
 * separators, splits it into ';' records and ',' tokens, and hands the chosen record's tokens to
 * ParseToken. ParseToken stores each tagged number, read by ReadDecimal, in its LensValues slot.
 * The four-lens layout is applied to the parsed values before MeshGenerator::Build runs.
 */
#include "param_text.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "key_setting.h"
#include "log.h"

namespace vertiloom {
namespace {

// The letter that tags each of the 22 values; L, O, Q and W carry none.
float* Slot(LensValues* v, char letter) {
  // A null result makes ParseToken skip the letter, so tags without a field are ignored.
  switch (letter) {
    case 'V': return &v->V;
    case 'A': return &v->A;
    case 'B': return &v->B;
    case 'C': return &v->C;
    case 'D': return &v->D;
    case 'E': return &v->E;
    case 'Y': return &v->Y;
    case 'P': return &v->P;
    case 'R': return &v->R;
    case 'S': return &v->S;
    case 'T': return &v->T;
    case 'F': return &v->F;
    case 'G': return &v->G;
    case 'H': return &v->H;
    case 'I': return &v->I;
    case 'J': return &v->J;
    case 'K': return &v->K;
    case 'X': return &v->X;
    case 'U': return &v->U;
    case 'Z': return &v->Z;
    case 'M': return &v->M;
    case 'N': return &v->N;
    default: return nullptr;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The C locale for number conversion, made once (the C runtime's own
// locale objects: newlocale here, _create_locale on Windows).
#ifdef _WIN32
using NumberLocale = _locale_t;
NumberLocale CLocale() {
  static NumberLocale c = _create_locale(LC_ALL, "C");
  return c;
}
double ToDouble(const char* text, NumberLocale c) { return _strtod_l(text, nullptr, c); }
#else
using NumberLocale = locale_t;
NumberLocale CLocale() {
  static NumberLocale c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}
double ToDouble(const char* text, NumberLocale c) { return strtod_l(text, nullptr, c); }
#endif

// DecodeHex combines these values without checking them, so the -1 for a non-hex character flows
// into the byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pieces between separators, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
  // "a;;b" gives "a", "" and "b". A trailing separator adds an empty last piece, and an empty text
  // gives one empty piece.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

void ParseToken(const std::string& token, LensValues* values) {
  // A token of one character or none cannot hold a letter followed by a number.
  if (token.size() <= 1) return;
  // Every upper-case letter of the token reads the number after the first
  // occurrence of that letter, so each letter is read once per token.
  size_t first[26];
  for (size_t& f : first) f = std::string::npos;
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c >= 'A' && c <= 'Z' && first[c - 'A'] == std::string::npos) first[c - 'A'] = i;
  }
  const char* end = token.data() + token.size();
  for (int k = 0; k < 26; ++k) {
    if (first[k] == std::string::npos) continue;
    const char letter = static_cast<char>('A' + k);
    float* slot = Slot(values, letter);
    if (!slot) continue;
    // Reading stops at the first character that cannot continue the number, so "V204.5Y3" gives V
    // = 204.5 and Y = 3.
    const double value = ReadDecimal(token.data() + first[k] + 1, end);
    // A number beyond float (1e39, 400 digits) would become infinite and
    // stall the lens maths: it is refused like an unreadable field.
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
      Log("stitching text: the value of %c is beyond the range of float; read as 0", letter);
      *slot = 0.0f;
      continue;
    }
    *slot = static_cast<float>(value);
  }
}

}  // namespace

double ReadDecimal(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  const char* start = p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* digitsStart = p;
  while (p < end && IsDigit(*p)) ++p;
  // Digits are counted over both the whole and the fractional part, so "-.5" reads -0.5 while "-"
  // or "." alone reads 0.
  size_t digits = static_cast<size_t>(p - digitsStart);
  if (p < end && *p == '.') {
    ++p;
    const char* fraction = p;
    while (p < end && IsDigit(*p)) ++p;
    digits += static_cast<size_t>(p - fraction);
  }
  if (digits == 0) return 0.0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    const char* exponent = q;
    while (q < end && IsDigit(*q)) ++q;
    // An 'e' with no exponent digits is left out of the number, so "2e" reads 2.
    if (q > exponent) p = q;
  }
  // The validated prefix alone goes to the C-locale converter, so neither
  // the process locale nor hexadecimal or "inf" spellings change the value.
  const std::string number(start, p);
  NumberLocale c = CLocale();
  // When the C locale could not be created, the process locale's strtod is used instead.
  if (!c) return std::strtod(number.c_str(), nullptr);
  return ToDouble(number.c_str(), c);
}

std::vector<unsigned char> DecodeHex(const std::string& text) {
  std::vector<unsigned char> bytes(text.size() / 2);
  for (size_t k = 0; k < bytes.size(); ++k) {
    // For "0g", 16 * 0 + (-1) is -1, which the mask turns into 0xFF.
    const int value = 16 * HexValue(text[2 * k]) + HexValue(text[2 * k + 1]);
    bytes[k] = static_cast<unsigned char>(value & 0xFF);
  }
  return bytes;
}

bool ParseLensRecord(const std::string& input, int lensIndex, const AES& cipher, LensValues* values) {
  if (lensIndex < 0) return false;
  std::string plain;
  const std::string* text = &input;
  if (input.find(';') == std::string::npos && input.find(',') == std::string::npos) {
    std::vector<unsigned char> bytes = DecodeHex(input);
    // The ciphertext is cut to whole cipher blocks; with 16-byte blocks, 40 bytes keep 32.
    bytes.resize(bytes.size() / AES::kBlockBytes * AES::kBlockBytes);
    if (!cipher.Decrypt(bytes.data(), bytes.size())) return false;
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    plain.assign(reinterpret_cast<const char*>(bytes.data()), n);
    text = &plain;
  }
  const std::vector<std::string> records = Split(*text, ';');
  // In this case *values is left as the caller passed it.
  if (static_cast<size_t>(lensIndex) >= records.size()) return false;
  for (const std::string& token : Split(records[static_cast<size_t>(lensIndex)], ',')) ParseToken(token, values);
  return true;
}

void ApplyFourLensLayout(int lensIndex, LensValues* v) {
  // The original angles are copied first because each case reads all three while it overwrites
  // them.
  const float y = v->Y, p = v->P, r = v->R;
  // S and T are set for every index, including indices that match no case and keep their angles.
  v->S = 100.0f;
  v->T = 0.0f;
  switch (lensIndex) {
    case 0: v->Y = r; v->P = p - 90.0f; v->R = y; break;
    case 1: v->Y = 90.0f - p; v->P = y - 90.0f; v->R = r - 90.0f; break;
    case 2: v->Y = 180.0f - r; v->P = p + 90.0f; v->R = 180.0f + y; break;
    case 3: v->Y = 270.0f + p; v->P = 270.0f - y; v->R = r + 90.0f; break;
    default: break;
  }
}

int BuildFromParameterText(MeshGenerator* generator, int blendMode, int lensIndex, float fovAdjust, const char* text,
                           const std::vector<float>& depth, int* vertexCount, int* indexCount) {
  if (!text) return 1;
  std::string body = text;
  // A text that is 16 characters or shorter becomes empty once the header is dropped.
  if (body.size() >= 2 && body[0] == 'T' && body[1] == 'K') body = body.size() > 16 ? body.substr(16) : std::string();

  LensValues values;
  bool parsed;
  {
    // The cipher and key text live only for the parse, and the key text is wiped as soon as the
    // cipher has been built from it.
    std::string keyText = LoadKeyText();
    AES cipher(keyText);
    WipeKeyText(&keyText);
    parsed = ParseLensRecord(body, lensIndex, cipher, &values);
  }
  if (!parsed) return 1;
  // lensIndex picks both the record and the four-lens rotation, so it must mean the same lens in
  // both.
  if (generator->FourLens()) ApplyFourLensLayout(lensIndex, &values);
  return generator->Build(blendMode, fovAdjust, values, depth, vertexCount, indexCount);
}

}  // namespace vertiloom
