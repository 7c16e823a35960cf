// How zelk-host words mistakes on its command line: one line that says
// what was wrong, a close spelling when there is one, and a pointer to the
// command's --help. CLI11 parses; this turns what it leaves over or throws
// into the tool's own words.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::tool {

// The help's wording (COMMAND, Commands) and the parsing every command
// shares: what CLI11 does not recognise is left over for mistakeAfterParsing() to
// word, rather than refused in CLI11's words, and an option or flag of one
// value given twice is a mistake. Called once every command is registered.
void prepareCommandLine(CLI::App& app);

// Mistakes seen before CLI11 parses: no command, an unknown one, an
// option given as `--name=` with nothing after the `=`, a flag given a
// value (`--quiet=no`, `-h=1`, `--version=`) or given twice, the tool's
// own (`--version`, `--help`) as each command's. Returns the message
// (without the pointer), or nothing.
std::optional<std::string> mistakeBeforeParsing(const CLI::App& app, const std::vector<std::string>& args);

// What is wrong once CLI11 has parsed without throwing: anything left over
// (an unknown option, an argument too many, an option before the command),
// an option given an empty value. Returns the message, or nothing.
// `args` are the arguments after the tool's name.
std::optional<std::string> mistakeAfterParsing(const CLI::App& app, const std::vector<std::string>& args);

// A CLI11 error in the tool's words.
std::string describeParseError(const CLI::App& app, const CLI::ParseError& error);

// The command that was chosen (or the first argument, when it names one),
// for the pointer; "" for the tool itself.
std::string chosenCommand(const CLI::App& app, const std::vector<std::string>& args);

// A message with the control characters it may hold from file names and
// arguments (an escape sequence in a file's name) shown as \x1b, so that
// a message cannot drive the terminal; everything else as it is.
std::string terminalSafe(const std::string& message);

// The pointer that ends every usage message: "try 'zelk-host process --help'".
std::string helpPointer(const std::string& command);

// The candidate closest to `word` when it is a likely misspelling (one or
// two letters off, or the start of just one), else "".
std::string closestSpelling(const std::string& word, const std::vector<std::string>& candidates);

// A whole number from `least` to `most` for the option `what`, refused in
// words that say the range (a minus sign, a fraction, letters). Throws
// UsageError.
std::uint64_t parseCount(const std::string& text, const std::string& what, std::uint64_t least,
                         std::uint64_t most);

}  // namespace zelk::tool
