// The functions and objects a module file exports, read from its ELF
// dynamic symbol table.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelk::validate {

// Names of the defined, globally visible dynamic symbols of a 64-bit ELF
// file. Throws std::runtime_error when the file is not one.
std::vector<std::string> exportedSymbols(const std::filesystem::path& path);

}  // namespace zelk::validate
