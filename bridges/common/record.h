// The record a bundle keeps of what it was made from: which channel layouts
// it offers, whether the module may work in place, and a fingerprint of the
// module's descriptor (name and parameter table, from which every port is
// derived). `zelk-host bundle` writes it; its presence marks a bundle as
// one that the command may replace; the bridges read it, offer only its
// layouts, and refuse a module beside them that no longer matches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridges/common/naming.h"
#include "host/contract.h"

namespace zelk::bridge {

// The record's file name: in the LV2 bundle folder M.lv2/, and in the
// LADSPA library's folder M_ladspa/.
inline constexpr const char* kRecordFileName = "zelk-bundle.txt";

struct BundleRecord {
    std::string format;  // "lv2" or "ladspa"
    std::string stem;    // the module file's stem, any bytes
    std::vector<const Layout*> layouts;
    bool inPlaceSafe = false;
    std::uint64_t descriptorPrint = 0;
    // The 64-bit FNV-1a hash of the module file's bytes, which the layouts
    // and in-place safety were tried on (0 and absent in older records).
    std::uint64_t moduleHash = 0;
    bool haveModuleHash = false;
    std::string fileName;  // the module file's name it was made from, any bytes; may be empty
};

// 64-bit FNV-1a over `size` bytes.
std::uint64_t bytesHash(const void* data, std::size_t size);

// bytesHash of the file at `path`; throws std::runtime_error naming it
// when it cannot be read ("module not found: PATH" when it cannot be opened).
std::uint64_t fileHash(const std::string& path);

// 64-bit FNV-1a over the descriptor's name and, per parameter row, its
// bounds and default (as bits), name, label and description.
std::uint64_t descriptorPrint(const DSPDescriptionEx& descriptor);

// The record as text: the lines the bridges read, then for people the
// plugins' identities and the parameter table.
std::string recordText(const BundleRecord& record, const DSPDescriptionEx& descriptor);

// The record in `text`; throws std::runtime_error when it is not one.
BundleRecord parseRecord(const std::string& text);

// The record in the file at `path`; throws std::runtime_error naming it
// when it is missing or not a record.
BundleRecord readRecord(const std::string& path);

// Whether the module's descriptor is the one the record was made from.
bool matches(const BundleRecord& record, const DSPDescriptionEx& descriptor);

// Whether the module file at `path` is byte for byte the one the record
// was made from (so its layouts and in-place safety hold for it); false
// for a record without the module's hash.
bool matchesFile(const BundleRecord& record, const std::string& path);

}  // namespace zelk::bridge
