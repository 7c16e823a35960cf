// Running third-party hosts and zelk-host as processes in a scratch folder,
// and the audio files the bridge tests feed them.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zelk::test {

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A scratch folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-bridge-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct HostRun {
    int status = -1;  // exit status, or -1 if the program did not exit normally
    std::string out;
    std::string err;
    std::string command;  // for failure messages
};

// Runs `argv` (argv[0] looked up in PATH) with stdin from /dev/null and
// LV2_PATH and LADSPA_PATH set (by default to the build's bundles).
inline HostRun run(const std::vector<std::string>& argv, const std::string& lv2Path = ZELK_LV2_DIR,
                   const std::string& ladspaPath = ZELK_LADSPA_DIR) {
    const ScratchDir capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    HostRun result;
    for (std::string& a : args) {
        cargs.push_back(a.data());
        result.command += (result.command.empty() ? "" : " ") + a;
    }
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("LV2_PATH=", 0) != 0 && entry.rfind("LADSPA_PATH=", 0) != 0) env.push_back(entry);
    }
    env.push_back("LV2_PATH=" + lv2Path);
    env.push_back("LADSPA_PATH=" + ladspaPath);
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot start " + argv[0];
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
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
