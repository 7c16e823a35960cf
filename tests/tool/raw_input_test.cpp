// Headerless samples in: the layout the user gives (rate, channels,
// encoding, bits, byte order) reads back what --type raw wrote, from a
// file and from standard input; a raw input without its layout, and the
// layout options on an input with a header, are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

// The stand-in module copies its input, so what comes out is what was read.
std::vector<std::string> process(const std::string& in, const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> args{"process", "--module", ZELK_STAND_IN_SLOW, in, out, "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(ToolRawInput, WhatTypeRawWroteReadsBackWithItsLayout) {
    ScratchDir dir;
    const Audio input = noise(44100, 2, 300);
    writeAudio(dir / "in.wav", input);
    ToolInvocation write;
    write.args = process(dir / "in.wav", dir / "out.raw", {});
    ASSERT_EQ(runToolWith(write).status, 0);
    EXPECT_EQ(slurp(dir / "out.raw").size(), 300u * 2 * sizeof(float));

    const std::vector<std::string> layout{"--input-rate", "44100", "--input-channels", "2", "--input-encoding",
                                          "floating-point"};
    ToolInvocation back;
    back.args = process(dir / "out.raw", dir / "back.wav", layout);
    const ToolRun run = runToolWith(back);
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio read = readAudio(dir / "back.wav");
    EXPECT_EQ(read.rate, 44100);
    EXPECT_EQ(read.samples, input.samples);

    // From standard input, where no name says raw.
    const std::string bytes = slurp(dir / "out.raw");
    ToolInvocation piped;
    piped.args = process("-", dir / "piped.wav", layout);
    piped.args.insert(piped.args.end(), {"--input-type", "raw", "--input-bits", "32", "--input-endian", "little"});
    piped.stdinData = &bytes;
    const ToolRun fromPipe = runToolWith(piped);
    ASSERT_EQ(fromPipe.status, 0) << fromPipe.err;
    EXPECT_EQ(readAudio(dir / "piped.wav").samples, input.samples);

    // The byte order is the one asked for: big-endian reads other samples.
    ToolInvocation swapped;
    swapped.args = process(dir / "out.raw", dir / "swapped.wav", layout);
    swapped.args.insert(swapped.args.end(), {"--input-endian", "big"});
    ASSERT_EQ(runToolWith(swapped).status, 0);
    EXPECT_NE(readAudio(dir / "swapped.wav").samples, input.samples);

    // A partial last frame, from a file and from a pipe: the whole frames
    // processed, the bytes left over warned about.
    for (const auto& [tail, said] : {std::pair{"12345", "5 bytes are left over"}, std::pair{"1", "1 byte is left over"}}) {
        const std::string ragged = bytes + tail;
        std::ofstream(dir / "ragged.raw", std::ios::binary) << ragged;
        ToolInvocation fromFile;
        fromFile.args = process(dir / "ragged.raw", dir / "ragged.wav", layout);
        ToolInvocation fromStdin = piped;
        fromStdin.stdinData = &ragged;
        for (const ToolInvocation& how : {fromFile, fromStdin}) {
            const ToolRun ran = runToolWith(how);
            ASSERT_EQ(ran.status, 0) << ran.err;
            EXPECT_NE(ran.err.find("ends in a partial frame: 300 frames could be read, " + std::string(said) +
                                   "; processed those\n"),
                      std::string::npos)
                << ran.err;
            EXPECT_EQ(readAudio(how.args.at(4)).samples, input.samples);
        }
    }
}

TEST(ToolRawInput, ALayoutMissingOrMisplacedIsAUsageMistake) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(48000, 1, 100));
    std::ofstream(dir / "in.raw") << std::string(400, '\0');
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{dir / "in.raw", dir / "a.wav"},
         "a raw input has no header to give its layout: it needs --input-rate, --input-channels, --input-encoding"},
        {{dir / "in.raw", dir / "a.wav", "--input-rate", "8000", "--input-encoding", "signed"}, "it needs --input-channels"},
        {{dir / "in.raw", dir / "a.wav", "--input-rate", "8000", "--input-channels", "1", "--input-encoding", "pcm"},
         "unknown --input-encoding 'pcm'"},
        {{dir / "in.raw", dir / "a.wav", "--input-rate", "8000", "--input-channels", "1", "--input-encoding", "float",
          "--input-bits", "12"},
         "raw samples cannot be float of 12 bits"},
        {{dir / "in.raw", dir / "a.wav", "--input-rate", "0", "--input-channels", "1", "--input-encoding", "float"},
         "--input-rate takes a whole number from 1"},
        {{dir / "in.raw", dir / "a.wav", "--input-rate", "8000", "--input-channels", "1", "--input-encoding", "float",
          "--input-endian", "middle"},
         "unknown --input-endian 'middle' (little or big)"},
        {{dir / "in.wav", dir / "a.wav", "--input-rate", "8000"}, "--input-rate is for a raw input"},
        {{dir / "in.wav", dir / "a.wav", "--input-type", "wav"}, "--input-type takes only raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"process"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "a.wav"));
    }
}

}  // namespace
}  // namespace zelk::test
