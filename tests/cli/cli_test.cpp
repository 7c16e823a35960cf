// zelk-host as a user meets it beyond the main paths: stand-in modules
// that are hostile or whose callbacks fail, the module search path, list,
// --version, and the wording of usage mistakes.
#include <elf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

std::string fake(const std::string& kind) {
    return std::string(ZELK_FAKE_DIR) + "/fake_module_" + kind + ".so";
}

// Counts newline characters, not pieces of text, so a last line without its newline is not
// counted: "a\nb" gives 1. The checks for one line therefore also require that the message ends in
// a newline.
std::size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// ZELK_MODULE_PATH set for the scope's runs of the tool, then restored.
class ModulePath {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    explicit ModulePath(const std::string& value) {
        if (const char* old = std::getenv("ZELK_MODULE_PATH")) old_ = old;
        setenv("ZELK_MODULE_PATH", value.c_str(), 1);
    }
    // Scopes may nest: they are destroyed in reverse order, so an inner one gives back the outer
    // one's value before the outer one restores what the process started with.
    ~ModulePath() {
        if (old_) {
            setenv("ZELK_MODULE_PATH", old_->c_str(), 1);
        } else {
            // A variable that was absent has to be removed again; setting it to "" would leave it
            // present in the environment.
            unsetenv("ZELK_MODULE_PATH");
        }
    }

private:
    // Empty when the variable was not set at all, which is kept apart from being set to an empty
    // string.
    std::optional<std::string> old_;
};

// A short stereo file to process.
std::string smallInput(const ScratchDir& dir, int channels = 2) {
    // The name is fixed because tests rely on it: some look for "in.wav" as the one file left in
    // the folder, and one opens it again by name for a second run.
    const std::string in = dir / "in.wav";
    writeAudio(in, noise(48000, channels, 300));
    return in;
}

// One run that must fail. `extra` goes after the module and file arguments, and `error` is
// compared in full, not as a fragment.
struct Refusal {
    std::string kind;     // the stand-in module
    std::string command;  // info, process or response
    std::vector<std::string> extra;
    std::string error;  // the one line on stderr, after "zelk-host: module PATH: "
};

// Each stand-in gives its one-line error, exit status 1, no crash, and
// leaves the folder as it was.
TEST(ToolHostileModules, EachGivesItsOneLineErrorAndWritesNothing) {
    std::vector<Refusal> refusals;
    // Faults in the descriptor itself. They are expected from every command in the loop below with
    // the same words, so the 8 rows become 24 runs.
    const std::pair<const char*, const char*> descriptors[] = {
        {"huge_unit", "unit size 2147483647 is beyond the host's limit of 67108864 bytes"},
        {"huge_count", "parameter count 100000000 is outside the host's limits of 0 to 4096"},
        {"bad_table", "parameter table at 0x10 (2 rows of 56 bytes) is not readable"},
        {"bad_description", "parameter 1's description at 0x1 is not readable"},
        {"bad_descriptor", "the descriptor at 0x1 is not readable"},
        {"unterminated_name", "the name is not NUL-terminated within its 32 bytes"},
        {"unterminated_parameter", "parameter 1's name is not NUL-terminated within its 16 bytes"},
        {"bad_callback", "reset callback at 0x8 is not in readable memory"},
    };
    for (const auto& [kind, error] : descriptors) {
        for (const char* command : {"info", "process", "response"}) {
            refusals.push_back({kind, command, {}, error});
        }
    }
    // Parameter 0 set to 100, shared by the two rows in which a `--param` option has to reach the
    // failing set-parameter callback.
    const std::vector<std::string> set{"--param", "0=100"};
    // Faults in callbacks are listed per command, since a callback's failure shows only where the
    // command calls it. The set_fails rows pass a value by --param or --automate to provoke the
    // call, and get_fails must still be reported under --quiet. These 10 rows bring the total to
    // 34.
    refusals.insert(refusals.end(), {
        {"create_fails", "process", {}, "create returned -3"},
        {"create_fails", "response", {}, "create returned -3"},
        {"set_fails", "process", set, "set-parameter returned -1"},
        {"set_fails", "process", {"--automate", "0=0:100,1:200"}, "set-parameter returned -1"},
        {"set_fails", "response", set, "set-parameter returned -1"},
        {"get_fails", "process", {"--quiet"}, "get-parameter returned -1 for parameter 0"},
        {"reset_fails", "response", {}, "reset returned -1"},
        {"read_fails", "process", {}, "read returned -1 at frame 0"},
        {"read_fails", "response", {}, "read returned -1 at frame 0"},
        {"memory_fails", "process", {}, "memory-used returned -1"},
    });
    for (const Refusal& r : refusals) {
        // A fresh folder for each run, so that anything left behind can be blamed on this row
        // alone.
        ScratchDir dir;
        std::vector<std::string> args{r.command, "--module", fake(r.kind)};
        // process takes its input and output as plain arguments and response writes through --csv,
        // while info gets no file at all. Both outputs point into the scratch folder, where a
        // partial file would be noticed.
        if (r.command == "process") {
            args.push_back(smallInput(dir));
            args.push_back(dir / "out.wav");
        } else if (r.command == "response") {
            args.insert(args.end(), {"--csv", dir / "out.csv"});
        }
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        const ToolRun run = runTool(args);
        const std::string want = "zelk-host: module " + fake(r.kind) + ": " + r.error + "\n";
        const std::string where = r.kind + " " + r.command;
        EXPECT_EQ(run.status, 1) << where << ": " << run.err;
        EXPECT_EQ(run.err, want) << where;
        EXPECT_TRUE(run.out.empty()) << where << ": " << run.out;
        std::vector<std::string> left = dir.entries();
        // The input is there only for process; erasing a name that is absent does nothing.
        // Whatever remains was written by the tool, be it an output or a temporary file.
        std::erase(left, "in.wav");
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(left.empty()) << where << " left " << left.front();
    }
}

// Runs one module whose texts hold control characters through three outputs: the info text and the
// process report must show them as visible escapes, while the JSON must give back the original
// characters once parsed.
TEST(ToolHostileModules, ModuleTextIsEscapedForPeopleAndExactInJson) {
    ScratchDir dir;
    const ToolRun info = runTool({"info", "--module", fake("control_text")});
    ASSERT_EQ(info.status, 0) << info.err;
    // Newline is left out of this list because the report's own lines end in it; the label check
    // below covers an embedded one.
    for (const char raw : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(info.out.find(raw), std::string::npos) << static_cast<int>(raw);
    }
    // The doubled backslashes mean the output holds the four visible characters \x1b, not the
    // escape byte. Bytes beyond ASCII are escaped one by one, so the pair c2 9b appears as
    // \xc2\x9b, and a real backslash is itself doubled to keep the text unambiguous.
    for (const char* shown : {"Name:        Evil\\x1b[2J\\x07\n", "label:       hz\\x0d\\x0a\n",
                              "description: line one\\x0aline two \\xc2\\x9b31m \\xff \\\\\n"}) {
        EXPECT_NE(info.out.find(shown), std::string::npos) << shown << " in\n" << info.out;
    }
    const ToolRun json = runTool({"info", "--json", "--module", fake("control_text")});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["name"], "Evil\x1b[2J\x07");
    EXPECT_EQ(parsed["parameters"][0]["label"], "hz\r\n");
    // JSON must be valid UTF-8, so the stray byte ff comes back as U+FFFD (ef bf bd), while the
    // valid pair c2 9b survives. The literal is split after \x9b because the compiler would
    // otherwise read the digits 31 as part of the same hex escape.
    EXPECT_EQ(parsed["parameters"][0]["description"], "line one\nline two \xc2\x9b""31m \xef\xbf\xbd \\");

    const ToolRun process = runTool({"process", "--module", fake("control_text"), smallInput(dir),
                                     dir / "out.wav"});
    ASSERT_EQ(process.status, 0) << process.err;
    EXPECT_EQ(process.out.find('\x1b'), std::string::npos);
    EXPECT_NE(process.out.find("    Cutoff freq:  hz\\x0d\\x0a\n"), std::string::npos) << process.out;
}

// The report names the module's own parameters, or none.
TEST(ToolProcessReport, ListsTheModulesOwnParameters) {
    ScratchDir dir;
    // smallInput writes in.wav while the argument list is being built, so the file exists before
    // the tool starts. The automation gives parameter 1 the value 1 at point 0 and 2 at point 1,
    // and the report must mark that parameter as automated.
    const ToolRun two = runTool({"process", "--module", fake("good"), smallInput(dir), dir / "a.wav",
                                 "--automate", "1=0:1,1:2"});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find("  parameters:\n    Cutoff freq:  hz\n    Cutoff q:  (automated; value at the end)\n"),
              std::string::npos) << two.out;
    // Reads the in.wav that the first run's arguments created, so this run has to stay after it.
    const ToolRun none = runTool({"process", "--module", fake("no_parameters"), dir / "in.wav", dir / "b.wav"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("  parameters: none\n"), std::string::npos) << none.out;
}

TEST(ToolModulePath, ResolvesBareNamesOnTheSearchPathAndPathsAsGiven) {
    const ModulePath path(std::string("/no/such/folder::") + ZELK_FAKE_DIR);
    for (const char* name : {"fake_module_good", "fake_module_good.so"}) {
        const ToolRun run = runTool({"info", "--module", name});
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_NE(run.out.find("Module:      " + fake("good") + "\n"), std::string::npos) << run.out;
    }
    const ToolRun missing = runTool({"info", "--module", "dsp_lowpass_simple64"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "zelk-host: module not found: 'dsp_lowpass_simple64' is not on the module path "
                           "(ZELK_MODULE_PATH is '/no/such/folder::" ZELK_FAKE_DIR "')\n");
    // A path with a slash is used as given; the default module is the tool's own.
    const ToolRun given = runTool({"info", "--module", fake("good")});
    EXPECT_EQ(given.status, 0) << given.err;
    const ToolRun defaulted = runTool({"info"});
    EXPECT_EQ(defaulted.status, 0) << defaulted.err;
    EXPECT_NE(defaulted.out.find("ZELK Lowpass Simple"), std::string::npos);
    // Set but empty counts as unset: the tool's own folders.
    const ModulePath empty("");
    // `empty` now overrides `path` for the rest of the test. The name that was not found above
    // resolves this time, with nothing changed but the variable.
    const ToolRun own = runTool({"info", "--module", "dsp_lowpass_simple64"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.out.find("Module:      " ZELK_TOOL_DIR "/dsp_lowpass_simple64.so\n"), std::string::npos)
        << own.out;
}

TEST(ToolList, PrintsEveryModuleOnThePathAndANoteForEachFileThatIsNot) {
    // The order matters: the missing folder comes first so that its note opens stderr, and the
    // tool's folder comes last so that the real module ends the listing, which the checks on the
    // last line and on parsed.back() rely on.
    const ModulePath path(std::string("/no/such/folder:") + ZELK_FAKE_DIR + ":" + ZELK_TOOL_DIR);
    const ToolRun run = runTool({"list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("zelk-host: note: /no/such/folder on ZELK_MODULE_PATH is not a folder\n"))
        << run.err;
    EXPECT_NE(run.out.find(fake("good") + ": , version 0.0.0, 2 parameters\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(fake("control_text") + ": Evil\\x1b[2J\\x07, version 0.0.0, 2 parameters\n"),
              std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with(std::string(ZELK_TOOL_DIR) +
                                  "/dsp_lowpass_simple64.so: ZELK Lowpass Simple, version 1.1.0, 1 parameter\n"))
        << run.out;
    // Every module file in the folders is either listed or one note.
    std::size_t files = 0;
    for (const char* folder : {ZELK_FAKE_DIR, ZELK_TOOL_DIR}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string file = entry.path().string();
            // Other files in the folders are expected to cause neither a listing nor a note, so
            // they must stay out of the count.
            if (!file.ends_with(".so")) continue;
            ++files;
            const bool listed = run.out.find(file + ": ") != std::string::npos;
            const bool noted = run.err.find("zelk-host: skipped: module " + file) != std::string::npos ||
                               run.err.find("zelk-host: skipped: cannot load module " + file) != std::string::npos;
            // On two bools, "not equal" means exactly one is true: a file that is both listed and
            // noted fails, and so does one that is neither.
            EXPECT_NE(listed, noted) << file;
        }
    }
    // One line per module file plus the note about the missing folder. With 20 module files, for
    // example, stdout and stderr together must hold 21 lines, so a note that spills onto a second
    // line is caught too.
    EXPECT_EQ(lines(run.out) + lines(run.err), files + 1) << run.out << run.err;
    // The sum above would still hold if a faulty module were listed as good, so these kinds are
    // checked by name to be among the skipped.
    for (const char* kind : {"no_export", "small_unit", "huge_unit", "bad_table", "bad_descriptor"}) {
        EXPECT_NE(run.err.find("zelk-host: skipped: module " + fake(kind)), std::string::npos) << kind;
    }

    const ToolRun json = runTool({"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto parsed = nlohmann::json::parse(json.out);
    // Compares with the text listing from the same search path: one array element for each line
    // printed there.
    EXPECT_EQ(parsed.size(), lines(run.out));
    EXPECT_EQ(parsed.back()["name"], "ZELK Lowpass Simple");
    EXPECT_EQ(parsed.back()["version"], "1.1.0");
    EXPECT_EQ(parsed.back()["parameters"], 1);
}

TEST(ToolConventions, VersionAndUsageMistakesInTheUsualWords) {
    const ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zelk-host " ZELK_VERSION "\n");

    // Usage mistakes exit with status 2, while a module that cannot be used gives status 1.
    const ToolRun bare = runTool({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.err.starts_with("zelk-host: no command (usage: zelk-host COMMAND")) << bare.err;
    EXPECT_TRUE(bare.err.ends_with("; try 'zelk-host --help'\n")) << bare.err;
    EXPECT_EQ(lines(bare.err), 1u) << bare.err;

    ScratchDir dir;
    const std::string in = smallInput(dir);
    const std::string out = dir / "out.wav";
    // `error` is only a fragment that the message must contain, so a row can quote just the part
    // that matters to it.
    struct Mistake {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    // The numbers sit just past a limit. 1e40 exceeds the largest float, about 3.4e38, and 1e-50
    // lies under the smallest, about 1.4e-45, so it would turn into 0. As a float 22000.001
    // becomes roughly 22000.00195, yet the message must show it as typed. 4294967296 is 2^32,
    // which would wrap to 0 in 32 bits. "cutoff" and "cut" both name Cutoff freq, so giving both
    // counts as a repeat.
    const Mistake mistakes[] = {
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"process", in, out, "--param", "cutoff=1e40"}, 2,
         "1e40 for 'Cutoff freq' is beyond the range of a 32-bit float"},
        {{"process", in, out, "--param", "cutoff=-1e39"}, 2, "beyond the range of a 32-bit float"},
        {{"process", in, out, "--param", "cutoff=1e-50"}, 2, "1e-50 for 'Cutoff freq' is below the range"},
        {{"process", in, out, "--param", "cutoff=22000.001"}, 2,
         "value 22000.001 for 'Cutoff freq' is outside its range 10 to 22000"},
        {{"process", in, out, "--automate", "cutoff=0:22000.001"}, 2, "value 22000.001 for 'Cutoff freq'"},
        {{"response", "--param", "cutoff=22000.001"}, 2, "value 22000.001 for"},
        {{"process", in, out, "--param", "cutoff=100", "--param", "cut=200"}, 2,
         "parameter 'Cutoff freq' is given more than once"},
        {{"process", in, ""}, 2, "the output file name is empty"},
        {{"process", "", out}, 2, "the input file name is empty"},
        {{"response", "--csv", ""}, 2, "--csv needs a file name, not an empty one"},
        {{"info", "--module", dir.path().string()}, 1, "is a folder, not a module file"},
        {{"process", in, out, "--block", "4294967296"}, 2,
         "--block takes a whole number from 1 to 1048576, not 4294967296"},
        {{"process", in, out, "--block", "0"}, 2, "--block takes a whole number from 1 to 1048576, not 0"},
    };
    for (const Mistake& m : mistakes) {
        const ToolRun run = runTool(m.args);
        const std::string where = m.args.front() + " " + (m.args.size() > 3 ? m.args[4] : "");
        EXPECT_EQ(run.status, m.status) << where << ": " << run.err;
        EXPECT_NE(run.err.find(m.error), std::string::npos) << where << ": " << run.err;
        EXPECT_EQ(lines(run.err), 1u) << where << ": " << run.err;
        // All rows share one folder, so the input must remain its sole entry after each run; an
        // output created before the mistake was noticed would show up here.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"}) << where;
    }
}

// An empty module name is a mistake in every command that takes one, never
// the default module.
TEST(ToolConventions, RefusesAnEmptyModuleName) {
    ScratchDir dir;
    const std::string in = smallInput(dir);
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"validate"}, {"response", "--csv", dir / "r.csv"}, {"process", in, dir / "out.wav"},
        {"bundle", "--lv2", dir / "lv2"}};
    // The loop variable is a copy, because the option is inserted into it.
    for (std::vector<std::string> args : commands) {
        // Placed right after the command name and before any file names: {"process", in, out}
        // becomes {"process", "--module", "", in, out}.
        args.insert(args.begin() + 1, {"--module", ""});
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
        EXPECT_EQ(run.err, "zelk-host: --module: an empty module name (leave --module out for the default); "
                           "try 'zelk-host " + args[0] + " --help'\n")
            << args[0];
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"}) << args[0];
    }
}

// A module built for another machine is named as such, in one line,
// wherever the tool loads it.
TEST(ToolHostileModules, NamesAForeignMachine) {
    ScratchDir dir;
    std::string bytes = slurp(fake("good"));
    // 183 is the ELF machine number for AArch64. It goes to byte 18, after the 16 identification
    // bytes and the 2-byte file type; the rest of the file remains a sound module, so only the
    // machine can be the reason for refusal.
    const std::uint16_t aarch64 = 183;
    std::memcpy(bytes.data() + 18, &aarch64, sizeof aarch64);
    const std::string foreign = dir / "foreign.so";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(foreign, std::ios::binary) << bytes;
    const std::string words = "it is built for AArch64 (64-bit, little-endian), this host is x86-64";
    const ToolRun info = runTool({"info", "--module", foreign});
    EXPECT_EQ(info.status, 1);
    // Finding the text at position 0 means the message starts with it; more may follow on the same
    // line.
    EXPECT_EQ(info.err.find("zelk-host: cannot load module " + foreign + ": " + words), 0u) << info.err;
    EXPECT_EQ(lines(info.err), 1u) << info.err;
    const ModulePath path(dir.path().string());
    const ToolRun list = runTool({"list"});
    // A module that cannot be loaded is fatal to info but only a note to list, which still exits
    // with 0.
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.err.find("zelk-host: skipped: cannot load module " + foreign + ": " + words), std::string::npos)
        << list.err;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". `part` must not be empty, as
// the search moves on by its length.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The first line of `text` that holds `part`, "" when none does.
std::string lineWith(const std::string& text, const std::string& part) {
    const auto at = text.find(part);
    if (at == std::string::npos) return "";
    // Looks back for the newline before the match and forward for the one after it. In "a\nbcd\ne"
    // with part "c", the match is at 3, the line begins at 2 and ends before 5, giving "bcd". If
    // no newline follows, the length becomes huge and substr stops at the end of the text.
    const auto start = text.rfind('\n', at);
    const auto begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// A file that must be refused; `reason` is matched as a fragment of the line.
struct BrokenModule {
    std::string file;
    std::string reason;  // what the one line says after naming it
};

// Module files broken the ways a disk, a copy or a user breaks them, made
// from the good stand-in: cut inside its ELF header, inside its program
// headers and inside its loadable segments; empty; text; a header patched
// to another class or type; a zeroed body and a string table moved away;
// a folder and a dangling link so named; and the two the OS loader itself
// refuses.
std::vector<BrokenModule> brokenModules(const ScratchDir& dir) {
    const std::string good = slurp(fake("good"));
    Elf64_Ehdr header;
    // Copied out instead of cast, since the string's bytes carry no promise of the alignment or
    // type that an Elf64_Ehdr needs.
    std::memcpy(&header, good.data(), sizeof header);
    std::uint64_t loadEnd = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, good.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        // The furthest file byte that a loadable segment needs. It uses the size in the file, not
        // in memory, because zero-filled data takes no room in the file. Segments at 0 with 0x500
        // bytes and at 0x2000 with 0x300 would give 0x2300.
        if (segment.p_type == PT_LOAD) loadEnd = std::max<std::uint64_t>(loadEnd, segment.p_offset + segment.p_filesz);
    }
    const std::string cutShort = "it is cut short or damaged (";
    // Left open at the end: each cut adds the size it kept and the closing bracket.
    const std::string segments = cutShort + "its loadable segments run past the end of the file: they need " +
                                 std::to_string(loadEnd) + " bytes, it holds ";
    std::vector<BrokenModule> broken;
    // Writes the file and records what to expect of it together, so the two stay in step. The
    // stream is closed before the lambda returns, which the later resize of sparse.so depends on.
    const auto write = [&](const std::string& name, const std::string& bytes, const std::string& reason) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        broken.push_back({dir / name, reason});
    };
    // The size is part of the file name, so two cuts of the same size would overwrite each other.
    const auto cut = [&](std::size_t size, const std::string& reason) {
        write("cut-" + std::to_string(size) + ".so", good.substr(0, size), reason);
    };
    cut(3, cutShort + "it ends inside its ELF header)");
    cut(18, cutShort + "it ends inside its ELF header)");
    cut(sizeof header - 1, cutShort + "it ends inside its ELF header)");
    // Keeps one whole program header and 7 bytes of the next, so the table is cut in the middle of
    // a row.
    cut(header.e_phoff + sizeof(Elf64_Phdr) + 7, cutShort + "its program headers run past the end of the file)");
    // Here the header table is complete and nothing follows it, so the complaint has to move on
    // from the headers to the segments.
    const std::size_t afterTable = header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr);
    cut(afterTable, segments + std::to_string(afterTable) + ")");
    cut(loadEnd / 2, segments + std::to_string(loadEnd / 2) + ")");
    // The boundary case, one byte short. Cuts are measured from loadEnd and not from the file's
    // size, because what lies after the last loadable segment is not needed to load it.
    cut(loadEnd - 1, segments + std::to_string(loadEnd - 1) + ")");
    write("empty.so", "", "the file is empty");
    write("text.so", "#!/bin/sh\necho not a module\n", "it is not a shared library (it has no ELF header)");
    std::string bytes = good;
    bytes[EI_CLASS] = ELFCLASS32;
    write("class32.so", bytes, "it is built for x86-64 (32-bit, little-endian), this host is x86-64 (64-bit");
    // Starts again from the good bytes; otherwise the 32-bit class patched in above would be
    // reported instead of the file type.
    bytes = good;
    const std::uint16_t executable = ET_EXEC;
    std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_type), &executable, sizeof executable);
    write("executable.so", bytes, "it is not a shared library (it is an executable)");
    std::filesystem::create_directory(dir / "folder.so");
    broken.push_back({dir / "folder.so", "is a folder, not a module file"});
    // The first argument is the target, which is never created. The link itself ends in .so, so
    // list comes across it.
    std::filesystem::create_symlink(dir / "gone.so", dir / "dangling.so");
    broken.push_back({dir / "dangling.so", "is a symbolic link to " + (dir / "gone.so") + ", which is not there"});
    // The real module's headers over a zeroed body, its full size and as a
    // large sparse file: the loader would walk a dynamic section of zeros.
    const std::string real = slurp(ZELK_TOOL_DIR "/dsp_lowpass_simple64.so");
    const std::string emptyDynamic = cutShort + "its dynamic section is empty or damaged)";
    std::string zeroed = real.substr(0, 4096);
    // Padding back to the full size satisfies the check on segment ends, leaving the zeroed
    // dynamic section as the thing to complain about.
    zeroed.resize(real.size(), '\0');
    write("zeroed.so", zeroed, emptyDynamic);
    write("sparse.so", real.substr(0, 4096), emptyDynamic);
    // Grows the 4096 bytes just written to 1 GiB (2^30); the added range reads as zeros.
    std::filesystem::resize_file(dir / "sparse.so", std::uintmax_t{1} << 30);
    bytes = good;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, good.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_DYNAMIC) continue;
        // Walks the table by file offset, not by load address, because `bytes` is the file's
        // image. Only the string table entry is altered, and the file keeps its size, so the
        // earlier checks still pass.
        for (std::uint64_t at = segment.p_offset; at < segment.p_offset + segment.p_filesz; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag != DT_STRTAB) continue;
            entry.d_un.d_ptr = 0x40000000;  // past every loadable segment
            std::memcpy(bytes.data() + at, &entry, sizeof entry);
        }
    }
    write("strtab-outside.so", bytes, cutShort + "its string table lies outside its loadable segments)");
    // These two are intact files that fail only when their symbols or libraries are resolved. They
    // are copied here so that the list run meets them beside the others.
    for (const char* kind : {"undefined_symbol", "missing_library"}) {
        std::filesystem::copy_file(fake(kind), dir / (std::string(kind) + ".so"));
    }
    broken.push_back({dir / "undefined_symbol.so",
                      "it uses the symbol zelk_fake_absent_function, which neither it nor the libraries it needs define"});
    broken.push_back({dir / "missing_library.so",
                      "it needs the library libzelk_fake_absent.so, which is not on the system's library path"});
    // 18 entries, one for each file made here that list should note. A .so file added to the
    // folder without an entry would upset the count of notes.
    return broken;
}

// A broken module file is one line naming it once, exit status 1 and never
// a signal, wherever it is loaded; list notes it and carries on.
TEST(ToolHostileModules, ABrokenModuleFileIsOneLineAndNeverACrash) {
    // Input and modules live in separate folders: a stray out.wav then stands out in the first,
    // and the second can serve as the module path as it is.
    ScratchDir inputs;
    const std::string in = smallInput(inputs);
    ScratchDir dir;
    const std::vector<BrokenModule> broken = brokenModules(dir);
    for (const BrokenModule& b : broken) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "--module", b.file},
                                                     {"process", "--module", b.file, in, inputs / "out.wav"}}) {
            const ToolRun run = runTool(args);
            EXPECT_EQ(run.status, 1) << args[0] << " " << b.file << ": " << run.err;
            EXPECT_EQ(lines(run.err), 1u) << args[0] << ": " << run.err;
            EXPECT_NE(run.err.find(b.reason), std::string::npos) << args[0] << ": " << run.err;
            // The path may appear just once, so a reason that repeats the file name fails here.
            EXPECT_EQ(occurrences(run.err, b.file), 1u) << args[0] << ": " << run.err;
        }
    }
    EXPECT_EQ(inputs.entries(), std::vector<std::string>{"in.wav"});
    // Added only now, as the one sound module, so the listing must consist of exactly its line
    // while the broken files around it turn into notes.
    std::filesystem::copy_file(fake("good"), dir / "good.so");
    const ModulePath path(dir.path().string());
    const ToolRun list = runTool({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, dir / "good.so" + ": , version 0.0.0, 2 parameters\n");
    EXPECT_EQ(lines(list.err), broken.size()) << list.err;
    for (const BrokenModule& b : broken) {
        const std::string line = lineWith(list.err, b.file);
        EXPECT_TRUE(line.starts_with("zelk-host: skipped: ")) << b.file << ": " << list.err;
        EXPECT_NE(line.find(b.reason), std::string::npos) << line;
    }
}

// A folder on the path that cannot be read is noted with its reason, and
// the folders after it are still listed.
TEST(ToolList, NotesAFolderThatCannotBeRead) {
    UserCopies nobody(65534);
    // Root can read a folder whatever its permissions, so under root the tool has to run as
    // another user; for an ordinary user the locked folder is enough.
    const bool root = geteuid() == 0;
    // The skip applies only to root without a usable copy of the tool for the other user; an
    // ordinary user never needs that copy.
    if (root && !nobody.unusable().empty()) GTEST_SKIP() << nobody.unusable();
    ScratchDir locked, open;
    std::filesystem::permissions(locked.path(), std::filesystem::perms::none);
    // Opened to everyone, like the module inside it, because the run may happen as a user who owns
    // neither.
    std::filesystem::permissions(open.path(), std::filesystem::perms::all);
    const std::string module = open / "good.so";
    std::filesystem::copy_file(fake("good"), module);
    std::filesystem::permissions(module, std::filesystem::perms::all);
    ToolInvocation how;
    how.args = {"list"};
    // The locked folder comes first, so listing good.so shows that the search went on after the
    // failure.
    how.env = {"ZELK_MODULE_PATH=" + locked.path().string() + ":" + open.path().string()};
    if (root) {
        how.tool = nobody.tool();
        how.user = nobody.user();
    }
    const ToolRun run = runToolWith(how);
    // Access is given back straight after the run, before the checks, since even the owner cannot
    // list or empty a folder without permissions.
    std::filesystem::permissions(locked.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "zelk-host: note: " + locked.path().string() +
                           " on ZELK_MODULE_PATH cannot be read (Permission denied); its modules are not listed\n");
    EXPECT_EQ(run.out, module + ": , version 0.0.0, 2 parameters\n");
}

// 17 channels are numbered 0 to 16 and the module filters the first 16, so exactly one is left
// over and the warning must use the singular. It is expected in spite of --quiet, and the run
// still succeeds.
TEST(ToolConventions, OneChannelBeyondTheModuleIsNamedAlone) {
    ScratchDir dir;
    const ToolRun run = runTool({"process", smallInput(dir, 17), dir / "out.wav", "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "zelk-host: warning: channel 16 passes through unchanged (the module filters channels 0 to 15)\n");
}

}  // namespace
}  // namespace zelk::test
