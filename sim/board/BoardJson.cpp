/*
 * Turns values from a parsed board file into C++ types and throws a BoardError with the JSON path
 * at the first value that does not fit. Callers pass an object together with its own path; the
 * getters look up a key, append it to that path for messages and hand the value to a converter
 * such as ToUint or ParseGuid. A few helpers go the other way and format bytes, UTF-16 text and
 * status codes for output. Apart from constant tables, nothing is kept between calls.
 */
#include "sim/board/BoardJson.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "uefi/SystemTable.h"

namespace sim::board {

static std::string TypeName(const json& v) { return v.type_name(); }

// Stops at the first key that is not allowed, so a misspelt optional key is reported instead of
// quietly leaving its fallback in force. The object check comes first because items() would also
// walk an array, using its indexes as keys.
void CheckKeys(const json& object, const std::string& path, const std::vector<std::string>& allowed) {
  RequireObject(object, path);
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      std::string known;
      for (const auto& a : allowed) known += (known.empty() ? "" : ", ") + a;
      throw BoardError(path + "/" + key, "unknown key (expected one of: " + known + ")");
    }
  }
}

void CheckKeys(const json& object, const std::string& path, std::initializer_list<const char*> allowed) {
  CheckKeys(object, path, std::vector<std::string>(allowed.begin(), allowed.end()));
}

// Returns its argument, so a check can wrap an element access in one expression. The result refers
// to the caller's value and lives only as long as that does.
const json& RequireObject(const json& value, const std::string& path) {
  if (!value.is_object()) throw BoardError(path, "expected an object, found " + TypeName(value));
  return value;
}

const json& RequireArray(const json& value, const std::string& path) {
  if (!value.is_array()) throw BoardError(path, "expected an array, found " + TypeName(value));
  return value;
}

// The pointer refers into object and is valid while object lives unchanged. A key whose value is
// null counts as present, so the typed getters reject it rather than use a fallback.
const json* Find(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string GetString(const json& object, const std::string& path, const char* key) {
  const json* v = Find(object, key);
  if (v == nullptr) throw BoardError(path + "/" + key, "missing");
  if (!v->is_string()) throw BoardError(path + "/" + key, "expected a string, found " + TypeName(*v));
  return v->get<std::string>();
}

std::string GetString(const json& object, const std::string& path, const char* key, const std::string& fallback) {
  // The lookup only decides whether the key exists; the three-argument overload then does the type
  // check, so a number under this key throws.
  return Find(object, key) ? GetString(object, path, key) : fallback;
}

bool GetBool(const json& object, const std::string& path, const char* key, bool fallback) {
  const json* v = Find(object, key);
  if (v == nullptr) return fallback;
  // Only JSON booleans pass; 0, 1 and "true" are refused.
  if (!v->is_boolean()) throw BoardError(path + "/" + key, "expected true or false, found " + TypeName(*v));
  return v->get<bool>();
}

// Takes the value itself rather than a key, so array elements can be read too, with a path such as
// "/bytes/3". Every accepted form ends at the same check against max, which is inclusive.
uint64_t ToUint(const json& v, const std::string& path, uint64_t max) {
  uint64_t value = 0;
  // Unsigned must be tested first: is_number_integer() is also true for unsigned values, and those
  // above the int64_t range would turn negative in the next branch.
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) throw BoardError(path, "must not be negative");
    value = (uint64_t)v.get<int64_t>();
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    char* end = nullptr;
    errno = 0;
    // The base is chosen here rather than by strtoull's base 0, which would read a leading zero as
    // octal: "010" gives 10 and "0x10" gives 16.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // A leading minus is refused because strtoull would accept it and wrap the result to a huge
    // value. A bare "0x" fails on its last character.
    if (s.empty() || s[0] == '-' || !std::isxdigit((unsigned char)s.back()))
      throw BoardError(path, "expected a number, found \"" + s + "\"");
    value = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    // errno, cleared above, catches values beyond 64 bits, and the end pointer catches leftovers:
    // "1F" passes the last-character test, but base 10 stops at the F.
    if (errno != 0 || end == nullptr || *end != 0) throw BoardError(path, "expected a number, found \"" + s + "\"");
  } else if (v.is_number_float()) {
    throw BoardError(path, "expected a whole number, found " + v.dump());
  } else {
    throw BoardError(path, "expected a number, found " + TypeName(v));
  }
  if (value > max) {
    char text[64];
    snprintf(text, sizeof text, "out of range (at most 0x%llx)", (unsigned long long)max);
    throw BoardError(path, text);
  }
  return value;
}

uint64_t GetUint(const json& object, const std::string& path, const char* key, uint64_t max) {
  const json* v = Find(object, key);
  if (v == nullptr) throw BoardError(path + "/" + key, "missing");
  return ToUint(*v, path + "/" + key, max);
}

uint64_t GetUint(const json& object, const std::string& path, const char* key, uint64_t max, uint64_t fallback) {
  // The fallback is returned as given, without a check against max.
  return Find(object, key) ? GetUint(object, path, key, max) : fallback;
}

static const std::map<std::string, EFI_GUID>& KnownGuids() {
  // Built on the first call, not during static initialisation, so the copied GUID globals need not
  // be set up before this table.
  static const std::map<std::string, EFI_GUID> known = {
      {"EfiGlobalVariable", gEfiGlobalVariableGuid},
      {"EfiHobList", gEfiHobListGuid},
      {"Setup", {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}}},
      {"SaSetup", {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}}},
      {"EfiHardwareErrorVariable", {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}}},
  };
  return known;
}

EFI_GUID ParseGuid(const std::string& input, const std::string& path) {
  // Names are tried before the GUID form and must match exactly, including case.
  if (auto it = KnownGuids().find(input); it != KnownGuids().end()) return it->second;
  std::string text = input;
  // 38 characters are the 36 of the plain form plus two braces; a lone brace leaves the length
  // wrong and fails below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  static const int kDash[] = {8, 13, 18, 23};
  bool ok = text.size() == 36;
  for (size_t i = 0; ok && i < text.size(); ++i) {
    bool dash = std::find(std::begin(kDash), std::end(kDash), (int)i) != std::end(kDash);
    ok = dash ? text[i] == '-' : std::isxdigit((unsigned char)text[i]) != 0;
  }
  if (!ok) throw BoardError(path, "not a GUID: \"" + input + "\" (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  // Every position has been checked by now, so stoull sees only hex digits and cannot throw.
  auto hex = [&](size_t at, size_t n) { return (uint64_t)std::stoull(text.substr(at, n), nullptr, 16); };
  EFI_GUID g{};
  g.Data1 = (UINT32)hex(0, 8);
  g.Data2 = (UINT16)hex(9, 4);
  g.Data3 = (UINT16)hex(14, 4);
  // The first three groups are read as whole numbers, Data4 byte by byte in text order:
  // "9A3A-0090273FC14D" gives 9A 3A 00 90 27 3F C1 4D.
  g.Data4[0] = (UINT8)hex(19, 2);
  g.Data4[1] = (UINT8)hex(21, 2);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = (UINT8)hex(24 + 2 * i, 2);
  return g;
}

EFI_GUID GetGuid(const json& object, const std::string& path, const char* key) {
  return ParseGuid(GetString(object, path, key), path + "/" + key);
}

std::vector<uint8_t> ParseHex(const std::string& text, const std::string& path) {
  std::vector<uint8_t> out;
  // Holds the high digit of a half-read byte. -1 means none, since 0 is a valid digit.
  int pending = -1;
  for (char c : text) {
    if (std::isspace((unsigned char)c)) {
      // Whitespace may separate bytes but not split one: "EF 40" is read, "E F4" throws.
      if (pending >= 0) throw BoardError(path, "odd number of hex digits in a byte");
      continue;
    }
    if (!std::isxdigit((unsigned char)c)) throw BoardError(path, std::string("not a hex digit: '") + c + "'");
    int v = std::isdigit((unsigned char)c) ? c - '0' : (std::tolower((unsigned char)c) - 'a' + 10);
    if (pending < 0) {
      pending = v;
    } else {
      // For "EF", pending is 14 and v is 15, giving 0xEF.
      out.push_back((uint8_t)(pending << 4 | v));
      pending = -1;
    }
  }
  if (pending >= 0) throw BoardError(path, "odd number of hex digits");
  return out;
}

// Writes lower-case digits without separators, a form ParseHex reads back.
std::string ToHex(const void* data, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = (unsigned char)text[i];
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else { cp = '?'; n = 1; }
    // Each continuation byte adds six bits: C3 A9 starts with cp 3 and becomes 3 << 6 | 0x29 =
    // 0xE9. The size test keeps a sequence cut off at the end from reading past the text.
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | ((unsigned char)text[i + k] & 0x3F);
    out.push_back((char16_t)cp);
    i += n;
  }
  return out;
}

std::string FromUtf16(const char16_t* text, size_t max_chars) {
  std::string out;
  // max_chars is tested before the element is read, so a full buffer without a terminator is not
  // overrun.
  for (size_t i = 0; i < max_chars && text[i] != 0; ++i) {
    char16_t c = text[i];
    if (c < 0x80) {
      out.push_back((char)c);
    } else if (c < 0x800) {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      out.push_back((char)(0xE0 | (c >> 12)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::vector<uint8_t> GetData(const json& object, const std::string& path) {
  static const char* const kKinds[] = {"hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"};
  const char* kind = nullptr;
  // Goes through all kinds even after a match, so that two data keys in one object are an error
  // instead of one silently winning.
  for (const char* k : kKinds) {
    if (object.contains(k)) {
      if (kind != nullptr) throw BoardError(path, std::string("both \"") + kind + "\" and \"" + k + "\" given");
      kind = k;
    }
  }
  if (kind == nullptr) throw BoardError(path, "no data (give one of hex, utf16, ascii, u8, u16, u32, u64, bytes)");
  const std::string at = path + "/" + kind;
  std::string k = kind;
  std::vector<uint8_t> out;
  if (k == "hex") return ParseHex(GetString(object, path, kind), at);
  if (k == "utf16") {
    std::u16string s = ToUtf16(GetString(object, path, kind));
    // The terminator is part of the data and its size: "AB" gives six bytes. The ascii kind below
    // adds none.
    s.push_back(0);
    out.resize(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
  }
  if (k == "ascii") {
    std::string s = GetString(object, path, kind);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  if (k == "bytes") {
    const json& a = RequireArray(object[kind], at);
    for (size_t i = 0; i < a.size(); ++i) out.push_back((uint8_t)ToUint(a[i], at + "/" + std::to_string(i), 0xFF));
    return out;
  }
  const int width = k == "u8" ? 1 : k == "u16" ? 2 : k == "u32" ? 4 : 8;
  // 64 bits need their own case because shifting a 64-bit value by 64 is undefined. For u16 the
  // limit is (1 << 16) - 1 = 0xFFFF.
  uint64_t v = GetUint(object, path, kind, width == 8 ? ~0ull : (1ull << (8 * width)) - 1);
  out.resize(width);
  // Copies the low bytes of v, which come first on a little-endian host: u16 0x1234 gives 34 12.
  std::memcpy(out.data(), &v, width);
  return out;
}

std::string StatusName(EFI_STATUS status) {
  // The index is the status code without its error bit, so order matters and unassigned codes 29
  // and 30 need their nullptr. With the error bit set, code 14 gives EFI_NOT_FOUND.
  static const char* const kErrors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL",  "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES",  "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",        "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",  "EFI_ABORTED",           "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",     nullptr,                 nullptr,                 "EFI_END_OF_FILE",
      "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA",  "EFI_IP_ADDRESS_CONFLICT", "EFI_HTTP_ERROR"};
  static const char* const kWarnings[] = {nullptr, "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                          "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                          "EFI_WARN_STALE_DATA", "EFI_WARN_FILE_SYSTEM", "EFI_WARN_RESET_REQUIRED"};
  const uint64_t code = status & ~EFI_ERROR_BIT;
  const char* name = nullptr;
  if (status == EFI_SUCCESS) name = kErrors[0];
  else if (EFI_ERROR(status) && code > 0 && code < std::size(kErrors)) name = kErrors[code];
  else if (!EFI_ERROR(status) && code < std::size(kWarnings)) name = kWarnings[code];
  // Codes outside the tables and the nullptr gaps both end up as 16 hex digits.
  if (name != nullptr) return name;
  char text[32];
  snprintf(text, sizeof text, "0x%016llX", (unsigned long long)status);
  return text;
}

}  // namespace sim::board
