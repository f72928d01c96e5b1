/*
 * Implements the GUID text forms, task memory, counted strings and wide-string helpers declared
 * alongside. GuidToString produces the braced form; StringFromGUID2 widens it, and ParseGuid reads
 * it back through the file-local hex helpers. A counted string is one malloc block whose 32-bit
 * byte count comes before the characters, so SysFreeString and SysStringLen step back to that
 * header through bstrHeader.
 */
#include "platform/com/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Maps one hex digit of either case to 0..15; -1 marks a non-digit so readHex can reject the text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `p`; false on any non-digit.
bool readHex(std::string_view text, size_t pos, int digits, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = hexValue(text[pos + static_cast<size_t>(i)]);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up by four bits: "1A" gives 0x1, then 0x1A = 26. Callers
    // check the text length first, so pos + digits stays inside the text.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// Byte length prefix of a counted string.
uint32_t* bstrHeader(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

std::string GuidToString(const GUID& g) {
  // The braced form is 38 characters plus the terminator, which fits in 40.
  char buf[40];
  // The zero-padded %X fields print upper case; Data2 and Data3 are widened to unsigned to match
  // %X.
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
           static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1],
           g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool ParseGuid(std::string_view t, GUID* guid) {
  // Length 38 and the brace and dash positions are checked before any digit is read, so readHex
  // never indexes past the end.
  if (!guid || t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' ||
      t[19] != '-' || t[24] != '-')
    return false;
  // Fields are built in a local copy, so *guid is left untouched when any digit is bad.
  GUID g{};
  uint32_t v = 0;
  if (!readHex(t, 1, 8, &v)) return false;
  g.Data1 = v;
  if (!readHex(t, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!readHex(t, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // Offsets of the two-digit byte pairs: two pairs follow the dash at 19, then six follow the dash
  // at 24, so positions 25 and 26 hold Data4[2].
  static const size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(t, kBytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *guid = g;
  return true;
}

int StringFromGUID2(const GUID& guid, LPOLESTR buffer, int capacity) {
  std::string s = GuidToString(guid);
  // The form needs 38 characters plus the terminator, so any capacity of 38 or less returns 0 and
  // writes nothing.
  if (!buffer || capacity < static_cast<int>(s.size()) + 1) return 0;
  // The braced form is ASCII, so each byte widens directly to one UTF-16 unit.
  for (size_t i = 0; i < s.size(); ++i) buffer[i] = static_cast<OLECHAR>(s[i]);
  buffer[s.size()] = 0;
  return static_cast<int>(s.size()) + 1;
}

// A zero-byte request still gets a block of one byte, because malloc(0) may return null.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(void* block) { std::free(block); }

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Caps the length so that the byte count stored in the 32-bit header and the block size cannot
  // wrap.
  if (length > (UINT32_MAX - 8) / sizeof(OLECHAR)) return nullptr;
  // Header, characters and one terminator: a length of 3 needs 4 + 4 * 2 = 12 bytes.
  size_t bytes = sizeof(uint32_t) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
  auto* block = static_cast<uint32_t*>(std::malloc(bytes));
  if (!block) return nullptr;
  // The header holds bytes, not characters; SysStringLen divides it back.
  block[0] = length * static_cast<uint32_t>(sizeof(OLECHAR));
  // The returned pointer sits one header past the block start, which SysFreeString undoes.
  BSTR s = reinterpret_cast<BSTR>(block + 1);
  if (text) {
    std::memcpy(s, text, length * sizeof(OLECHAR));
  } else {
    std::memset(s, 0, length * sizeof(OLECHAR));
  }
  // The string is terminated even when the text had no terminator within the length.
  s[length] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = WideLength(text);
  // Lengths above a quarter of the 32-bit range are refused before the length is narrowed to UINT.
  if (n > UINT32_MAX / 4) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(n));
}

void SysFreeString(BSTR text) {
  // The block began at the header, so it is freed from there; null is ignored.
  if (text) std::free(bstrHeader(text));
}

UINT SysStringLen(BSTR text) {
  // The header's byte count divided by two bytes per character: a stored 12 gives 6.
  return text ? *bstrHeader(text) / static_cast<uint32_t>(sizeof(OLECHAR)) : 0;
}

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

std::u16string WideFromAscii(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Each byte becomes one code unit of the same value; going through unsigned char keeps bytes
  // above 127 from sign-extending, so they map to U+0080..U+00FF.
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string NarrowFromWide(const WCHAR* text) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; text[i]; ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one combines into one code point; reading text[i + 1]
    // stays in the string because a high surrogate is not the terminator.
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    // UTF-8 lengths: one byte below 0x80, two below 0x800, three below 0x10000, four above; U+00E9
    // gives C3 A9.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void WideCopy(WCHAR* out, size_t capacity, const WCHAR* text) {
  // With no room even for a terminator, nothing is written.
  if (!out || capacity == 0) return;
  // The copy stops one short of capacity to leave room for the terminator; a capacity of 1 writes
  // only the terminator, and null text gives an empty string.
  size_t i = 0;
  if (text)
    for (; i + 1 < capacity && text[i]; ++i) out[i] = text[i];
  out[i] = 0;
}
