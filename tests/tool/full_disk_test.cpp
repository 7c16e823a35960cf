// A full disk, as a small tmpfs in a mount namespace of the run's own:
// the output's folder is named in the tool's words whichever encoder
// meets it, and the old file stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

// The unshare options that give this process a mount namespace, or "".
std::string mountNamespace() {
    for (const std::string options : {"--mount", "--mount --map-root-user"}) {
        const std::string command = "unshare " + options + " true 2>/dev/null";
        if (std::system(command.c_str()) == 0) return options;
    }
    return "";
}

TEST(ToolFullDisk, TheMessageNamesTheFolderAndTheOldFileStays) {
    const std::string unshare = mountNamespace();
    if (unshare.empty()) {
        GTEST_SKIP() << "needs a mount namespace (unshare --mount, as root or through a user namespace)";
    }
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    // Ten seconds of noise: more than the tmpfs holds in any encoding.
    writeAudio(in, noise(48000, 2, 480000));
    const std::string small = dir / "small";
    std::filesystem::create_directory(small);
    std::vector<std::string> names = {"old.wav", "old.flac", "new.ogg", "new.au", "new.opus"};
    SF_INFO mp3{0, 48000, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, 0};
    if (sf_format_check(&mp3) != 0) names.push_back("old.mp3");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // In the namespace: a 64 KiB tmpfs over `small`, the old files on
        // it, the run, then what the folder holds.
        const std::string script =
            "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; for f in old.wav old.flac old.mp3; do "
            "printf old > \"$1/$f\"; done; \"$2\" process \"$3\" \"$1/$4\" --quiet; echo \"status $?\"; "
            "for f in \"$1\"/* \"$1\"/.[!.]*; do [ -e \"$f\" ] && echo \"file ${f##*/} $(head -c 3 \"$f\")\"; done";
        const ToolRun run = runProcess({"unshare", unshare.substr(0, unshare.find(' ')),
                                        unshare.find(' ') == std::string::npos ? "--" : "--map-root-user", "sh",
                                        "-c", script, "sh", small, ZELK_HOST_TOOL, in, name});
        ASSERT_NE(run.out.find("status "), std::string::npos) << run.out << run.err;
        EXPECT_NE(run.out.find("status 1\n"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("zelk-host: cannot write " + small + "/" + name +
                               ": no space left on the device holding " + small + "\n"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.out.find("file old.flac old\nfile old.mp3 old\nfile old.wav old\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
    }
}

}  // namespace
}  // namespace zelk::test
