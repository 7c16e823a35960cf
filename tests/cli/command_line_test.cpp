// zelk-host's command line as people type it: options in any order, file
// names that look like options, misspellings, empty and repeated options.
// Each line gives its exit status, the first words of its one line on
// stderr (a usage mistake ends with a pointer to the command's --help),
// and the files it leaves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// The scratch folder as the working folder for the scope, so that file
// names can be relative (and start with a dash).
class InFolder {
public:
    // The old folder is saved before the body changes to the new one. If dir can't be entered,
    // current_path throws, the destructor doesn't run, and the process stays where it was.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Sorting lets two listings be compared with == whatever order entries() gives. The expected list
// in the test below has to be sorted in the same way.
std::vector<std::string> sortedEntries(const ScratchDir& dir) {
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    return names;
}

// The command a line names, for the pointer its mistakes end with.
std::string findCommandIn(const std::vector<std::string>& args) {
    // Only whole arguments count, and the first match wins: "--module x.so info" gives "info",
    // while the misspelt "proces" gives nothing. A new line in the table must therefore not have a
    // file name or option value equal to a command ahead of its real command.
    for (const std::string& arg : args) {
        for (const char* command : {"info", "process", "response", "validate", "list", "bundle"}) {
            if (arg == command) return arg;
        }
    }
    // An empty result makes the caller expect the tool's own pointer, 'zelk-host --help'.
    return "";
}

// In the table, status 0 goes with an empty message, 1 with a file that can't be read or written,
// and 2 with a usage mistake.
struct Line {
    std::vector<std::string> args;
    int status;
    // Matched as a prefix, so a line may stop in the middle of a sentence.
    std::string message;  // what stderr starts with after "zelk-host: "; "" for none
    // The default lets lines that fail leave this out, which then means that no new file may
    // appear, not even a partial one.
    std::vector<std::string> made = {};  // files made beside in.wav and old.wav
};

TEST(ToolCommandLine, EachLineGivesItsStatusItsWordsAndItsFiles) {
    ScratchDir dir;
    // Declared after dir, so it is destroyed first and the process has left the scratch folder by
    // the time dir goes.
    const InFolder here(dir.path());
    // The files are written after the change of folder, so their relative names land in the
    // scratch folder, and before the listing that each line is compared with.
    writeAudio("in.wav", noise(48000, 2, 300));
    // These three bytes serve twice: as an input that is not audio, and as content that must
    // survive each line. The temporary stream closes at the end of the statement, so the bytes are
    // on disk before the tool runs.
    std::ofstream("old.wav") << "old";
    // The file has to exist: two lines read it, through "--" and through "./", and the line that
    // gives it bare must still be refused as an option.
    writeAudio("-x.wav", noise(48000, 1, 100));  // a file named like an option
    const std::string pass = "try 'zelk-host process --help'";
    // Repeats are counted by what an argument resolves to, not by its spelling: "cutoff=800" and
    // "cut=900" both name 'Cutoff freq' and clash, as do "cutoff=0:100,1:200" and "0=300", or
    // "--block=64" and "--block 64". A value may start with a dash, so "--block -5" is a number
    // out of range and not an unknown option. The bytes \xc2\x9b are valid UTF-8 but encode a
    // control character, so they are expected escaped too.
    const Line lines[] = {
        // Options before, between and after the file names.
        {{"process", "--param", "cutoff=800", "in.wav", "a.wav", "--quiet"}, 0, "", {"a.wav"}},
        {{"process", "--quiet", "in.wav", "--param", "cutoff=800", "a.wav", "--block", "64"}, 0, "", {"a.wav"}},
        {{"process", "in.wav", "a.wav", "--automate", "cutoff=0:100,1:200", "--param", "0=300", "--quiet"},
         2, "parameter 'Cutoff freq' is both set with --param and automated"},
        {{"process", "--param", "cutoff=800", "--param", "cut=900", "in.wav", "a.wav"},
         2, "parameter 'Cutoff freq' is given more than once"},
        {{"process", "in.wav", "a.wav", "--param", "cutoff=100", "q=3"},
         2, "unexpected argument 'q=3' (process takes INPUT OUTPUT and options); each --param takes one"},
        // "--" ends the options; names that look like options.
        {{"process", "--quiet", "--", "in.wav", "--json"}, 0, "", {"--json"}},
        {{"process", "--quiet", "--", "-x.wav", "b.wav"}, 0, "", {"b.wav"}},
        {{"process", "--quiet", "./-x.wav", "b.wav"}, 0, "", {"b.wav"}},
        {{"process", "-x.wav", "b.wav"}, 2, "unknown option '-x.wav' (for the file of that name write ./-x.wav"},
        {{"process", "--quiet", "--", "in.wav", "a.wav", "--quiet"}, 2, "unexpected argument '--quiet'"},
        // Misspelt and unknown commands and options.
        {{"--versio"}, 2, "unknown option '--versio' (did you mean '--version'?); try 'zelk-host --help'"},
        {{"proces", "in.wav", "a.wav"}, 2, "unknown command 'proces' (did you mean 'process'?)"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate' (commands: info, process,"},
        {{"info", "--jsn"}, 2, "unknown option '--jsn' (did you mean '--json'?)"},
        {{"info", "-j"}, 2, "unknown option '-j' (did you mean '--json'?)"},
        {{"info", "--", "--json"}, 2, "unexpected argument '--json' (info takes options only)"},
        {{"info", "--bogus"}, 2, "unknown option '--bogus'; try 'zelk-host info --help'"},
        {{"process", "in.wav", "a.wav", "--qiuet"}, 2, "unknown option '--qiuet' (did you mean '--quiet'?)"},
        {{"process", "in.wav", "--quite", "a.wav"}, 2, "unknown option '--quite' (did you mean '--quiet'?)"},
        {{"info", "--rate", "8000"}, 2, "unknown option '--rate' for info (it is an option of response)"},
        {{"info", "--version"}, 2, "unknown option '--version' for info (it is the tool's own"},
        {{"--module", "x.so", "info"}, 2, "option '--module' comes before the command"},
        {{"list", "extra"}, 2, "unexpected argument 'extra' (list takes options only)"},
        {{"process", "in.wav"}, 2, "missing OUTPUT (process takes INPUT OUTPUT)"},
        {{"process", "in.wav", "a.wav", "b.wav"}, 2, "unexpected argument 'b.wav'"},
        // Values: missing, empty, repeated, out of range.
        {{"process", "in.wav", "a.wav", "--param"}, 2, "--param needs a value (NAME=VALUE) after it; " + pass},
        {{"process", "in.wav", "a.wav", "--block="}, 2, "--block needs a value, and none follows the '='"},
        {{"process", "in.wav", "a.wav", "--block", ""}, 2, "--block needs a value (FRAMES), not an empty one"},
        {{"process", "in.wav", "a.wav", "--param", ""}, 2, "--param needs a value (NAME=VALUE), not an empty one"},
        {{"info", "--module", ""}, 2, "--module: an empty module name (leave --module out for the default)"},
        {{"process", "in.wav", "a.wav", "--block", "64", "--block", "128"}, 2, "--block is given more than once"},
        {{"process", "in.wav", "a.wav", "--quiet", "--quiet"}, 2, "--quiet is given more than once"},
        {{"process", "in.wav", "a.wav", "--json", "--block", "64", "--json"}, 2, "--json is given more than once"},
        {{"process", "in.wav", "a.wav", "--block=64", "--block", "64"}, 2, "--block is given more than once"},
        {{"info", "--json", "--json"}, 2, "--json is given more than once"},
        {{"info", "--module", "a.so", "--module", "b.so"}, 2, "--module is given more than once"},
        {{"validate", "--list", "--list"}, 2, "--list is given more than once"},
        {{"bundle", "--force", "--force"}, 2, "--force is given more than once"},
        {{"process", "in.wav", "a.wav", "--quiet=no"}, 2, "--quiet takes no value, not '=no'"},
        {{"process", "in.wav", "a.wav", "--json="}, 2, "--json takes no value, not '='"},
        // The tool's own flags follow the same rules.
        {{"--version", "--version"}, 2, "--version is given more than once; try 'zelk-host --help'"},
        {{"--version=1"}, 2, "--version takes no value, not '=1'"},
        {{"--version="}, 2, "--version takes no value, not '='"},
        {{"--help=x"}, 2, "--help takes no value, not '=x'"},
        {{"-h=1"}, 2, "-h takes no value, not '=1'"},
        {{"-h", "--help"}, 2, "--help is given more than once"},
        {{"info", "--help", "--help"}, 2, "--help is given more than once; try 'zelk-host info --help'"},
        {{"process", "in.wav", "a.wav", "-h=1"}, 2, "-h takes no value, not '=1'"},
        {{"process", "in.wav", "a.wav", "--quiet", "--automate", "cutoff=0:100", "--block=64"}, 0, "", {"a.wav"}},
        {{"process", "in.wav", "a.wav", "--block", "-5"}, 2, "--block takes a whole number from 1 to 1048576, not '-5'"},
        {{"process", "in.wav", "a.wav", "--block", "99999999999999999999999"}, 2,
         "--block takes a whole number from 1 to 1048576, not 99999999999999999999999"},
        {{"process", "in.wav", "a.wav", "--bits", "0"}, 2, "--bits takes a whole number from 1 to 64, not 0"},
        {{"process", "in.wav", std::string(5000, 'n') + ".wav"}, 1, "cannot write nnnnnnnn"},
        {{"process", "in.wav", "a.wav", "--param", "cutoff=" + std::string(100000, '9')}, 2,
         std::string(100000, '9') + " for 'Cutoff freq' is beyond the range of a 32-bit float"},
        {{"process", "in.wav", "a.wav", "--block", "0x40", "--quiet"}, 0, "", {"a.wav"}},
        {{"help"}, 2, "unknown command 'help' (did you mean '--help'?)"},
        // Arguments that are not UTF-8 or hold control characters are shown escaped.
        {{"process", "in.wav", "a.wav", "--\xff\x1b[2J"}, 2, "unknown option '--\\xff\\x1b[2J'"},
        {{"process", "\x1b[2J\xc2\x9b.wav", "a.wav"}, 1, "cannot read \\x1b[2J\\xc2\\x9b.wav: No such file"},
        // Inputs that are not audio, in the tool's words.
        {{"process", ".", "a.wav"}, 1, ". is a folder, not an audio file"},
        {{"process", "old.wav", "a.wav"}, 1, "cannot read old.wav: not an audio file this tool reads"},
        {{"process", "none.wav", "a.wav"}, 1, "cannot read none.wav: No such file or directory"},
    };
    // Taken once, for all lines. Only the files a line lists are removed after it, so an
    // unexpected leftover fails that line and the ones after it.
    const std::vector<std::string> before = sortedEntries(dir);
    for (const Line& line : lines) {
        std::string where;
        // Long arguments are cut for the trace: the value with 100000 nines shows as its first 40
        // characters and "...".
        for (const std::string& arg : line.args) where += (arg.size() > 40 ? arg.substr(0, 40) + "..." : arg) + " ";
        SCOPED_TRACE(where);
        const ToolRun run = runTool(line.args);
        // The checks in this loop are EXPECT and not ASSERT, so a failing line still reaches the
        // removal at the end and doesn't spoil the next one.
        EXPECT_EQ(run.status, line.status) << run.err;
        // The lines that succeed each pass --quiet, so nothing at all may appear on stderr.
        if (line.message.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            // Failure output is limited to 300 characters because the message about the long
            // number repeats all its digits.
            EXPECT_TRUE(run.err.starts_with("zelk-host: " + line.message)) << run.err.substr(0, 300);
            // Exactly one newline also shows that no argument or system error text breaks the
            // message over several lines.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
        }
        // File errors, with status 1, are not checked for a pointer.
        if (line.status == 2) {
            const std::string command = findCommandIn(line.args);
            // For "process" this gives "; try 'zelk-host process --help'" and a newline; for
            // "frobnicate", where no command is found, "; try 'zelk-host --help'" and a newline.
            const std::string pointer = "; try 'zelk-host " + (command.empty() ? "" : command + " ") + "--help'\n";
            EXPECT_TRUE(run.err.ends_with(pointer)) << run.err.substr(0, 300);
        }
        // Made files are appended and then sorted into place: "a.wav" starts out after "old.wav"
        // but belongs between "-x.wav" and "in.wav".
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), line.made.begin(), line.made.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sortedEntries(dir), expected);
        // The listing compares names only, so an overwritten old.wav would go unnoticed without
        // this.
        EXPECT_EQ(slurp("old.wav"), "old");
        // Each line must start without the output of an earlier one. For a file that was not made,
        // remove returns false and doesn't throw, so the loop goes on.
        for (const std::string& made : line.made) fs::remove(made);
    }
}

// The help says COMMAND as the usage line does, and every option's value.
TEST(ToolCommandLine, HelpNamesCommandsAndValuesInOneWording) {
    const ToolRun top = runTool({"--help"});
    EXPECT_EQ(top.status, 0) << top.err;
    // The newline in the searched text pins the end of the usage line, so nothing may follow
    // [COMMAND].
    EXPECT_NE(top.out.find("Usage: zelk-host [OPTIONS] [COMMAND]\n"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("\nCommands:\n"), std::string::npos) << top.out;
    // The search is case-sensitive, hence one check for each spelling.
    EXPECT_EQ(top.out.find("SUBCOMMAND"), std::string::npos) << top.out;
    EXPECT_EQ(top.out.find("Subcommands"), std::string::npos) << top.out;
    const ToolRun process = runTool({"process", "--help"});
    EXPECT_EQ(process.status, 0) << process.err;
    // Each text holds the option and its value's name with a single space between, so padding them
    // into separate columns would fail here.
    for (const char* shown : {"--param NAME=VALUE", "--automate NAME=T:V,...", "--block FRAMES", "--input-rate HZ"}) {
        EXPECT_NE(process.out.find(shown), std::string::npos) << shown << " in\n" << process.out;
    }
}

// The module's version has one shape in every command's JSON.
TEST(ToolCommandLine, JsonGivesTheVersionInOneShape) {
    const ToolRun info = runTool({"info", "--json"});
    // ASSERT, because parsing the output of a failed run would throw and hide the tool's own
    // message.
    ASSERT_EQ(info.status, 0) << info.err;
    const auto described = nlohmann::json::parse(info.out);
    // The module's name is the key that links the two outputs: list reports an array, and the
    // entry to compare is the one with this name.
    const std::string module = described["module"];
    const ToolRun list = runTool({"list", "--json"}, nullptr);
    ASSERT_EQ(list.status, 0) << list.err;
    const auto listed = nlohmann::json::parse(list.out);
    const auto same = std::find_if(listed.begin(), listed.end(), [&](const auto& m) { return m["module"] == module; });
    // This has to stop the test, since the checks below dereference the iterator.
    ASSERT_NE(same, listed.end()) << list.out;
    EXPECT_EQ(described["version"], "1.1.0");
    // The number carries 1.1.0 as one byte for each part: 1 * 65536 + 1 * 256 + 0 = 65792, which
    // is how it reads in the JSON.
    EXPECT_EQ(described["version_number"], 0x00010100);
    // Compared as JSON values, so the types must agree as well: the number 65792 would not equal
    // the string "65792".
    EXPECT_EQ((*same)["version"], described["version"]);
    EXPECT_EQ((*same)["version_number"], described["version_number"]);
}

}  // namespace
}  // namespace zelk::test
