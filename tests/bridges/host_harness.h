// Running third-party hosts and zelk-host as processes in a scratch folder,
// and the audio files the bridge tests feed them.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "support/process.h"

namespace zelk::test {

struct HostRun : ProcessRun {
    std::string command;  // for failure messages
};

// Runs `argv` (argv[0] looked up in PATH) with stdin from /dev/null and
// LV2_PATH and LADSPA_PATH set (by default to the build's bundles), and
// any `more` variables ("NAME=VALUE").
inline HostRun run(const std::vector<std::string>& argv, const std::string& lv2Path = ZELK_LV2_DIR,
                   const std::string& ladspaPath = ZELK_LADSPA_DIR, std::vector<std::string> more = {}) {
    more.push_back("LV2_PATH=" + lv2Path);
    more.push_back("LADSPA_PATH=" + ladspaPath);
    HostRun result{runProcess(argv, more), {}};
    for (const std::string& a : argv) result.command += (result.command.empty() ? "" : " ") + a;
    return result;
}

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

inline void writeFloatWav(const std::string& path, const Audio& audio) {
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
}

// A file's samples as T (float, int or short), the way libsndfile reads
// them; `info` gets the file's rate, channels and format.
template <typename T>
std::vector<T> readSamples(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path);
    std::vector<T> samples(static_cast<std::size_t>(info.frames * info.channels));
    if constexpr (std::is_same_v<T, float>) {
        sf_readf_float(file, samples.data(), info.frames);
    } else if constexpr (std::is_same_v<T, int>) {
        sf_readf_int(file, samples.data(), info.frames);
    } else {
        sf_readf_short(file, samples.data(), info.frames);
    }
    sf_close(file);
    return samples;
}

// Independent noise per channel in [-0.5, 0.5], every sample a multiple of
// 2^-23 (so hosts that carry samples as 32-bit integers take it in
// exactly), ending in a stretch of silence where the filter rings out.
inline Audio testSignal(int rate, int channels, std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int32_t> steps(-(1 << 22), 1 << 22);
    Audio audio{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
    const std::size_t silentFrom = frames - frames / 8;
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        const bool silent = i / static_cast<std::size_t>(channels) >= silentFrom;
        audio.samples[i] = silent ? 0.0f : static_cast<float>(steps(random)) * 0x1p-23f;
    }
    return audio;
}

}  // namespace zelk::test
