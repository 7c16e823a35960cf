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

// Entries of the file's start-up tables (.init_array, .preinit_array and
// .ctors): functions the loader runs when it loads the file.
std::size_t startupEntries(const std::filesystem::path& path);

// The libraries the file needs at load time (DT_NEEDED), by name.
std::vector<std::string> neededLibraries(const std::filesystem::path& path);

}  // namespace zelk::validate
