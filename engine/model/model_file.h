#pragma once
// Binary model file: magic "FWKM", version, header text, body, bin-mapper section and a trailing
// checksum. Version 5 is written for tiers 0 to 3 and version 4 for tier 5; versions 2 to 5 are
// read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/model/model.h"

namespace ferrowick {

// Reflected table-driven CRC-32 with the constant 0xEDB88420 ("abc" -> 0x87554568).
uint32_t ModelCrc32(const uint8_t* bytes, size_t length);

// Writes the whole file with one write. Throws IOError when the path exists and is not a regular
// file, or when the file cannot be opened or written.
void WriteModelFile(const Model& model, const std::string& path);

// Reads and checks a file: a path that is not a regular file is refused before it is opened, the
// stored configuration must pass the ranges of Config::Validate, records must keep within the
// limits that prediction's arrays rely on and hold finite values, and a tier-5 body must describe
// a model that a validated configuration could train, within the bytes the file holds. Every format failure throws
// IOError; an unreadable header number throws std::invalid_argument or std::out_of_range (see
// StoiOrZero / StodOrZero).
Model ReadModelFile(const std::string& path);

// Raw text of `key` in the header: what follows the first "key": up to the next ',' or '}' (or the
// end). Empty when the key is absent. String values keep their quotes.
std::string HeaderValue(const std::string& header, const std::string& key);

// 0 for an empty text, else the decimal int32 at its start (leading blanks skipped, trailing text
// ignored). Throws std::invalid_argument "invalid stoi argument" / std::out_of_range
// "stoi argument out of range".
int32_t StoiOrZero(const std::string& text);

// The same for a double: "invalid stod argument" / "stod argument out of range".
double StodOrZero(const std::string& text);

// The version-5 header line built from a configuration; doubles with six significant digits.
std::string BuildModelHeader(const Config& config);

}  // namespace ferrowick
