// Typed reading of board-file values with errors that name the JSON path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board/BoardSection.h"
#include "sim/inspect/Guid.h"
#include "uefi/Base.h"

namespace sim::board {

using nlohmann::json;

// Throws BoardError unless every key of object is in allowed.
void CheckKeys(const json& object, const std::string& path, std::initializer_list<const char*> allowed);
void CheckKeys(const json& object, const std::string& path, const std::vector<std::string>& allowed);

const json& RequireObject(const json& value, const std::string& path);
const json& RequireArray(const json& value, const std::string& path);
const json* Find(const json& object, const char* key);

std::string GetString(const json& object, const std::string& path, const char* key);
std::string GetString(const json& object, const std::string& path, const char* key, const std::string& fallback);
bool GetBool(const json& object, const std::string& path, const char* key, bool fallback);
// Accepts a JSON number or a string in decimal or 0x-hex; range-checked against max.
uint64_t GetUint(const json& object, const std::string& path, const char* key, uint64_t max);
uint64_t GetUint(const json& object, const std::string& path, const char* key, uint64_t max, uint64_t fallback);
uint64_t ToUint(const json& value, const std::string& path, uint64_t max);

// "7739F24C-93D7-11D4-9A3A-0090273FC14D" (braces optional) or a well-known name.
EFI_GUID ParseGuid(const std::string& text, const std::string& path);
EFI_GUID GetGuid(const json& object, const std::string& path, const char* key);

// Hex bytes, whitespace allowed between bytes: "EF 40 17", "ef4017".
std::vector<uint8_t> ParseHex(const std::string& text, const std::string& path);
std::string ToHex(const void* data, size_t size);

// Variable or table data given as exactly one of: "hex", "utf16" (NUL added), "ascii",
// "u8"/"u16"/"u32"/"u64" (little-endian integers), "bytes" (array of numbers).
std::vector<uint8_t> GetData(const json& object, const std::string& path);

std::u16string ToUtf16(const std::string& text);
std::string FromUtf16(const char16_t* text, size_t max_chars);

std::string StatusName(EFI_STATUS status);

}  // namespace sim::board
