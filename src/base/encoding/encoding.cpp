/*
 * Implements the Base64, base32 and hex codecs. One Base64 encoder and one decoder serve all three
 * Base64 forms, which differ only in alphabet and padding. The reverse lookup tables are built
 * from the alphabets at compile time. Every decoder stops at the first bad byte and reports its
 * offset through Illegal, whose error carries ErrInvalidEncoding. Encoders cannot fail and reserve
 * their output length up front.
 */
#include "base/encoding/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tavermoss::base::encoding {
namespace {

constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHex = "0123456789abcdef";

// A lookup value no symbol can have, since no alphabet here exceeds 64 symbols.
constexpr uint8_t kNone = 0xFF;

// Reverse lookup of an alphabet: each byte's value, or kNone.
using DecodeTable = std::array<uint8_t, 256>;
// Maps each alphabet byte to its index, so '-' decodes only through the URL table and '+' only
// through the standard one.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kNone;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr DecodeTable kBase64StdTable = MakeTable(kBase64Std);
constexpr DecodeTable kBase64URLTable = MakeTable(kBase64URL);
constexpr DecodeTable kBase32Table = MakeTable(kBase32);

// at is an offset into the whole text as given, padding included.
Error Illegal(std::string_view form, size_t at) {
  return Error::WithCode(ErrInvalidEncoding, fmt::format("encoding: illegal {} data at input byte {}", form, at));
}

uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Packs each 3 bytes into 24 bits and writes four 6-bit symbols. A 1-byte tail gives 2 symbols
// plus "==", and a 2-byte tail gives 3 symbols plus "=". For example, "fo" is 0x666F00 and becomes
// Z, m, 8 and then "=".
std::string EncodeBase64(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{Byte(in, i)} << 16) | (uint32_t{Byte(in, i + 1)} << 8) | Byte(in, i + 2);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{Byte(in, i)} << 16;
  if (rest == 2) v |= uint32_t{Byte(in, i + 1)} << 8;
  out.push_back(alphabet[(v >> 18) & 0x3F]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
  if (pad) out.append(rest == 2 ? "=" : "==");
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, const DecodeTable& table, bool padded) {
  constexpr std::string_view kForm = "base64";
  std::string_view body = text;
  if (padded) {
    // The error points at the start of the incomplete last group: "Zg=" has length 3 and reports
    // byte 0.
    if (text.size() % 4 != 0) return Illegal(kForm, text.size() / 4 * 4);
    // At most two '=' are stripped; any other '=' stays in body and fails the table lookup, as in
    // "Z===" (byte 1) or "Zg==Zm9v".
    for (int k = 0; k < 2 && !body.empty() && body.back() == '='; ++k) body.remove_suffix(1);
  }
  // 4n+1 symbols leave 6 bits, less than a byte, so no byte string encodes to that length.
  if (body.size() % 4 == 1) return Illegal(kForm, body.size() - 1);
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int held = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    uint8_t v = table[Byte(body, i)];
    if (v == kNone) return Illegal(kForm, i);
    // acc gains 6 bits per symbol; after four symbols its 24 bits split into three bytes, high
    // first.
    acc = (acc << 6) | v;
    if (++held == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      held = 0;
    }
  }
  // A final group of 2 symbols holds one byte and 4 unused bits, of 3 symbols two bytes and
  // 2 unused bits; unused bits must be zero, or several texts would decode to one value.
  if (held == 2) {
    // Worked example: "Zh" gives acc = 25*64+33 = 1633, whose low 4 bits are 0001, so it is
    // refused. "Zg" gives 1632, whose low bits are zero, and decodes to 1632>>4 = 102, the byte
    // 'f'.
    if (acc & 0x0F) return Illegal(kForm, body.size() - 1);
    out.push_back(static_cast<char>(acc >> 4));
  } else if (held == 3) {
    if (acc & 0x03) return Illegal(kForm, body.size() - 1);
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string EncodeBase64Std(std::string_view bytes) { return EncodeBase64(bytes, kBase64Std, true); }
std::string EncodeBase64RawStd(std::string_view bytes) { return EncodeBase64(bytes, kBase64Std, false); }
std::string EncodeBase64RawURL(std::string_view bytes) { return EncodeBase64(bytes, kBase64URL, false); }

Result<std::string> DecodeBase64Std(std::string_view text) { return DecodeBase64(text, kBase64StdTable, true); }
Result<std::string> DecodeBase64RawStd(std::string_view text) { return DecodeBase64(text, kBase64StdTable, false); }
Result<std::string> DecodeBase64RawURL(std::string_view text) { return DecodeBase64(text, kBase64URLTable, false); }

// Shifts each byte into acc and writes a symbol whenever 5 bits are pending. High bits shifted out
// of the 32-bit acc are never read, because the masked reads stay within the lowest 13 bits.
std::string EncodeBase32(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    acc = (acc << 8) | Byte(bytes, i);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 0x1F]);
    }
  }
  // The 1 to 4 leftover bits are shifted up and filled with zeros. For "f" = 0x66 the first symbol
  // is M from the top bits 01100, and the second is Y from 110 followed by 00.
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 0x1F]);
  return out;
}

Result<std::string> DecodeBase32(std::string_view text) {
  constexpr std::string_view kForm = "base32";
  // Symbols in a final, partial group of 8: only 2, 4, 5 and 7 are lengths that bytes
  // encode to (1, 2, 3 and 4 bytes).
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return Illegal(kForm, text.size() - 1);
    default: break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = kBase32Table[Byte(text, i)];
    if (v == kNone) return Illegal(kForm, i);
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
      // Masking keeps acc below 2^bits, so the next shift by 5 keeps every pending bit.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(kHex[Byte(bytes, i) >> 4]);
    out.push_back(kHex[Byte(bytes, i) & 0x0F]);
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  auto digit = [](uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Whole pairs are decoded first and the odd last digit is checked afterwards. So "abc" gets the
  // odd-length message, while "abg" reports byte 2.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = digit(Byte(text, i));
    if (hi < 0) return Illegal("hex", i);
    int lo = digit(Byte(text, i + 1));
    if (lo < 0) return Illegal("hex", i + 1);
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (text.size() % 2 != 0) {
    if (digit(Byte(text, text.size() - 1)) < 0) return Illegal("hex", text.size() - 1);
    return Error::WithCode(ErrInvalidEncoding, "encoding: odd length hex string");
  }
  return out;
}

}  // namespace tavermoss::base::encoding
