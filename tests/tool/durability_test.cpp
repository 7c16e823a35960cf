// What zelk-host does to make an output survive a power cut, recorded as it
// runs: a preloaded shim (call_log_shim.cpp) logs the opens of temporary
// files, the flushes, links and renames in order, and the tests check that
// the data's own descriptor is flushed before the data gets its name at the
// target and the folder's after, for each way an output is put in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tool/call_log.h"
#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

unsigned long long inodeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

bool isRename(const Call& c) { return c.name == "rename" || c.name == "renameat" || c.name == "renameat2"; }
bool isSync(const Call& c) { return c.name == "fsync" || c.name == "fdatasync"; }
bool isHidden(const std::string& path) { return fs::path(path).filename().string().starts_with(".zelk-"); }

// How an output reaches its name.
enum class Placement {
    LinkedIn,  // unnamed data linked straight in as the target: no other name
    Renamed,   // data under a hidden name, renamed (or exchanged) onto the target
};

// Where in `calls` one output was made, flushed and put in place.
struct Steps {
    std::size_t made = 0;
    std::size_t flushed = 0;
    std::size_t placed = 0;
};

// Checks one output's calls; returns their positions for the checks that
// span several outputs.
Steps expectDurable(const std::vector<Call>& calls, const fs::path& target, bool unnamed, Placement placement) {
    SCOPED_TRACE(target.filename().string());
    Steps steps;
    const unsigned long long data = inodeOf(target);
    const unsigned long long folder = inodeOf(target.parent_path());
    const auto find = [&](std::size_t from, auto&& match) -> std::optional<std::size_t> {
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (match(calls[i])) return i;
        }
        return std::nullopt;
    };
    const auto made = find(0, [&](const Call& c) {
        return c.inode == data && (unnamed ? c.name == "tmpfile" && fs::equivalent(c.args.at(0), target.parent_path())
                                           : c.name == "create" && isHidden(c.args.at(0)));
    });
    if (!made) {
        ADD_FAILURE() << "the output's data was not made as " << (unnamed ? "an unnamed" : "a named")
                      << " temporary file\n" << describe(calls);
        return steps;
    }
    const auto placed = find(*made, [&](const Call& c) {
        if (c.inode != data || c.failed()) return false;
        if (c.name == "linkat") return c.args.at(0) == target.string();
        return isRename(c) && c.args.at(1) == target.string();
    });
    if (!placed) {
        ADD_FAILURE() << "the data never reached the target's name\n" << describe(calls);
        return steps;
    }
    const auto flushed = find(*made, [&](const Call& c) {
        return isSync(c) && c.inode == data && c.args.at(0) == "file" && !c.failed();
    });
    EXPECT_TRUE(flushed && *flushed < *placed) << "the data was not flushed before it replaced the target\n"
                                               << describe(calls);
    // Unnamed data is flushed before it is given any name at all.
    for (std::size_t i = *made; i < calls.size(); ++i) {
        if ((calls[i].name == "linkat" || calls[i].name == "link") && calls[i].inode == data) {
            EXPECT_TRUE(flushed && *flushed < i) << "linked before it was flushed\n" << describe(calls);
        }
    }
    const auto folderFlushed = find(*placed, [&](const Call& c) {
        return isSync(c) && c.inode == folder && c.args.at(0) == "folder" && !c.failed();
    });
    EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the new name\n" << describe(calls);

    const Call& how = calls[*placed];
    if (placement == Placement::LinkedIn) {
        EXPECT_EQ(how.name, "linkat") << describe(calls);
        for (const Call& c : calls) {
            if ((c.name == "linkat" || c.name == "link") && c.inode == data) {
                EXPECT_FALSE(isHidden(c.args.at(0))) << describe(calls);
            }
        }
    } else {
        EXPECT_TRUE(isRename(how)) << describe(calls);
        EXPECT_TRUE(isHidden(how.args.at(0))) << describe(calls);
    }
    steps.made = *made;
    steps.flushed = flushed.value_or(calls.size());
    steps.placed = *placed;
    return steps;
}

struct Output {
    const char* option;  // "" for process's output argument
    const char* name;
    bool exists;
};

TEST(ToolDurability, DataIsFlushedBeforeItsNameAndTheFolderAfter) {
    struct Case {
        const char* what;
        const char* command;
        std::vector<Output> outputs;
        bool named;  // ZELK_HOST_NO_TMPFILE=1
    };
    const Case cases[] = {
        {"process to a new file", "process", {{"", "out.wav", false}}, false},
        {"process over an existing file", "process", {{"", "out.wav", true}}, false},
        {"process to a new file, named temporary", "process", {{"", "out.wav", false}}, true},
        {"process over an existing file, named temporary", "process", {{"", "out.wav", true}}, true},
        {"response with several outputs",
         "response",
         {{"--csv", "r.csv", false}, {"--svg", "r.svg", true}, {"--png", "r.png", false}},
         false},
        {"response with several outputs, named temporaries",
         "response",
         {{"--csv", "r.csv", true}, {"--svg", "r.svg", false}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ScratchDir logDir;
        ToolInvocation how;
        how.args = {c.command};
        if (std::string(c.command) == "process") {
            const std::string in = dir / "in.wav";
            writeAudio(in, noise(48000, 1, 4800));
            how.args.push_back(in);
        }
        for (const Output& o : c.outputs) {
            if (*o.option != '\0') how.args.push_back(o.option);
            how.args.push_back(dir / o.name);
            if (o.exists) std::ofstream(dir / o.name) << "old";
        }
        if (c.named) how.env.push_back("ZELK_HOST_NO_TMPFILE=1");
        const Recorded recorded = runRecorded(how, logDir);
        ASSERT_EQ(recorded.run.status, 0) << recorded.run.err;
        ASSERT_FALSE(recorded.calls.empty()) << "the shim recorded nothing";

        std::vector<Steps> steps;
        for (const Output& o : c.outputs) {
            EXPECT_NE(slurp(dir / o.name), "old");
            const Placement placement = !c.named && !o.exists ? Placement::LinkedIn : Placement::Renamed;
            steps.push_back(expectDurable(recorded.calls, dir.path() / o.name, !c.named, placement));
        }
        // Several outputs are all complete on disk before the first takes its name.
        for (const Steps& a : steps) {
            for (const Steps& b : steps) EXPECT_LT(a.flushed, b.placed) << describe(recorded.calls);
        }
        const auto names = dir.entries();
        EXPECT_TRUE(std::none_of(names.begin(), names.end(), isHidden));
    }
}

// A folder that cannot be flushed once the files are in place: they stay,
// each with a warning that it may not survive a crash, and the run succeeds.
TEST(ToolDurability, AFolderThatCannotBeFlushedIsAWarning) {
    struct Case {
        const char* command;
        std::vector<Output> outputs;
    };
    const Case cases[] = {
        {"process", {{"", "out.wav", false}}},
        {"process", {{"", "out.wav", true}}},
        {"response", {{"--csv", "r.csv", true}, {"--svg", "r.svg", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.outputs[0].name + (c.outputs[0].exists ? " existing" : ""));
        ScratchDir dir;
        ScratchDir logDir;
        ToolInvocation how;
        how.args = {c.command, "--quiet"};
        if (std::string(c.command) == "process") {
            writeAudio(dir / "in.wav", noise(48000, 1, 4800));
            how.args.push_back(dir / "in.wav");
        } else {
            how.args.pop_back();
        }
        for (const Output& o : c.outputs) {
            if (*o.option != '\0') how.args.push_back(o.option);
            how.args.push_back(dir / o.name);
            if (o.exists) std::ofstream(dir / o.name) << "old";
        }
        how.env.push_back("ZELK_CALL_FOLDER_SYNC_FAIL=1");
        const Recorded recorded = runRecorded(how, logDir);
        EXPECT_EQ(recorded.run.status, 0) << recorded.run.err;
        for (const Output& o : c.outputs) {
            EXPECT_TRUE(fs::exists(dir / o.name));
            EXPECT_NE(slurp(dir / o.name), "old");
            EXPECT_NE(recorded.run.err.find("zelk-host: warning: " + std::string(dir / o.name) +
                                            " is written and in place, but its folder could not be flushed to "
                                            "disk (Input/output error): it may not survive a crash\n"),
                      std::string::npos)
                << recorded.run.err;
        }
        const auto names = dir.entries();
        EXPECT_TRUE(std::none_of(names.begin(), names.end(), isHidden));
    }
}

// A read of the input that fails (a bad sector), in its header or past it,
// fails the run and leaves the old output; it is never taken for another
// format or for the end of a short file.
TEST(ToolDurability, AFailedReadOfTheInputFailsTheRun) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(48000, 1, 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(dir / "in.flac", noise(48000, 1, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // Past the first 64 KiB, where reading its pages ahead of libsndfile fails.
    writeAudio(dir / "in.ogg", noise(48000, 1, 480000), SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    struct Case {
        const char* input;
        long offset;
    };
    for (const Case c : {Case{"in.wav", 0}, Case{"in.wav", 40000}, Case{"in.flac", 0}, Case{"in.flac", 20000},
                         Case{"in.ogg", 65536}}) {
        SCOPED_TRACE(std::string(c.input) + " from byte " + std::to_string(c.offset));
        ScratchDir logDir;
        std::ofstream(dir / "out.wav") << "old";
        ToolInvocation how;
        how.args = {"process", dir / c.input, dir / "out.wav"};
        how.env.push_back("ZELK_CALL_READ_FAIL=" + std::string(dir / c.input) + ":" + std::to_string(c.offset));
        const Recorded recorded = runRecorded(how, logDir);
        EXPECT_EQ(recorded.run.status, 1) << recorded.run.err;
        EXPECT_NE(recorded.run.err.find("cannot read " + std::string(dir / c.input) + ": Input/output error"),
                  std::string::npos)
            << recorded.run.err;
        EXPECT_EQ(recorded.run.err.find("truncated"), std::string::npos) << recorded.run.err;
        EXPECT_EQ(slurp(dir / "out.wav"), "old");
    }
}

}  // namespace
}  // namespace zelk::test
