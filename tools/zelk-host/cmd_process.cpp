// zelk-host process: an audio file through one unit, block by block.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

constexpr int kModuleChannels = 16;
constexpr std::uint64_t kMaxBlock = 1u << 20;

struct ProcessOptions {
    std::string module;
    std::string input;
    std::string output;
    std::vector<std::string> params;
    std::string mask = "0xffff";
    std::string block = "1024";
};

float peakOf(const std::vector<float>& samples, std::size_t count, float peak) {
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

std::string decibels(float peak) {
    if (peak <= 0.0f) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
    return text;
}

int runProcess(const ProcessOptions& options) {
    const auto module = loadModule(options.module);
    std::vector<ParameterValue> params;
    for (const std::string& text : options.params) params.push_back(parseAssignment(*module, text));
    const auto mask = static_cast<std::uint16_t>(parseUnsigned(options.mask, "--mask", 0xFFFF));
    const auto block = static_cast<std::uint32_t>(parseUnsigned(options.block, "--block", kMaxBlock));
    if (block == 0) throw UsageError("--block must be at least 1 frame");

    InputFile input(options.input);
    refuseSameFile(options.input, options.output);
    const SF_INFO& info = input.info();
    const int format = chooseOutputFormat(options.output, info.format, info.channels);
    if (info.channels > kModuleChannels) {
        std::fprintf(stderr,
                     "zelk-host: warning: channels %d to %d pass through unchanged (the module "
                     "filters at most %d)\n",
                     kModuleChannels + 1, info.channels, kModuleChannels);
    }

    auto unit = host::makeUnit(module, {info.samplerate, mask});
    for (const ParameterValue& p : params) unit->setParameter(p.index, p.value);

    OutputFile output(options.output, format, info.channels, info.samplerate);
    const std::size_t channels = static_cast<std::size_t>(info.channels);
    std::vector<float> in(block * channels);
    std::vector<float> out(block * channels);
    float peakIn = 0.0f;
    float peakOut = 0.0f;
    std::int64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::int64_t got = input.read(in.data(), block);
        if (got <= 0) break;
        const auto length = static_cast<std::uint32_t>(got);
        unit->read(in.data(), out.data(), length, info.channels);
        const std::size_t count = static_cast<std::size_t>(got) * channels;
        peakIn = peakOf(in, count, peakIn);
        peakOut = peakOf(out, count, peakOut);
        output.write(out.data(), got);
        frames += got;
    }
    output.commit();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const host::ParameterReading cutoff = unit->getParameter(0);
    std::printf("Processed %s -> %s\n", options.input.c_str(), options.output.c_str());
    std::printf("  frames:    %lld (%.3f s)\n", static_cast<long long>(frames),
                static_cast<double>(frames) / info.samplerate);
    std::printf("  channels:  %d (mask 0x%04x)\n", info.channels, mask);
    std::printf("  rate:      %d Hz\n", info.samplerate);
    std::printf("  cutoff:    %s hz\n", cutoff.text.c_str());
    std::printf("  peak in:   %.6f (%s)\n", static_cast<double>(peakIn), decibels(peakIn).c_str());
    std::printf("  peak out:  %.6f (%s)\n", static_cast<double>(peakOut), decibels(peakOut).c_str());
    std::printf("  time:      %.3f s (%.0fx real time)\n", seconds,
                seconds > 0 ? static_cast<double>(frames) / info.samplerate / seconds : 0.0);
    return 0;
}

}  // namespace

Command registerProcess(CLI::App& app) {
    auto options = std::make_shared<ProcessOptions>();
    CLI::App* cmd = app.add_subcommand("process", "Filter an audio file through a module");
    cmd->add_option("--module", options->module, "Module file (default: the one beside the tool)");
    cmd->add_option("input", options->input, "Input audio file")->required();
    cmd->add_option("output", options->output, "Output audio file")->required();
    cmd->add_option("--param", options->params, "Parameter NAME=VALUE (name prefix or index)");
    cmd->add_option("--mask", options->mask, "Channel mask of filtered channels (default 0xffff)");
    cmd->add_option("--block", options->block, "Block size in frames (default 1024)");
    return {cmd, [options] { return runProcess(*options); }};
}

}  // namespace zelk::tool
