// The trial of a module before it is bundled.
#include <cmath>
#include <cstring>
#include <random>

#include "bridges/bundle/bundle.h"
#include "bridges/common/record.h"

namespace zelk::bundle {
namespace {

constexpr std::uint32_t kTrialFrames = 512;
constexpr std::int32_t kTrialRate = 48000;

// The descriptor's own fields, the parameter table's address left out: a
// module may build its table anew on every call.
bool sameFields(const DSPDescriptionEx& a, const DSPDescriptionEx& b) {
    DSPDescriptionEx x = a, y = b;
    x.parameters = nullptr;
    y.parameters = nullptr;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Noise without zeros, so the output does not depend on state that the
// module shares between units.
std::vector<float> noise(std::size_t samples) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> size(0.01f, 0.5f);
    std::bernoulli_distribution sign;
    std::vector<float> out(samples);
    for (float& s : out) s = sign(random) ? size(random) : -size(random);
    return out;
}

std::unique_ptr<host::Unit> trialUnit(const std::shared_ptr<const host::Module>& module) {
    host::UnitOptions options;
    options.outputRate = kTrialRate;
    options.channelMask = 0xFFFF;
    auto unit = host::makeUnit(module, options);
    const DSPDescriptionEx& d = module->descriptor();
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const std::int32_t result = unit->setParameter(i, d.parameters[i].defaultValue);
        if (result != kResultOk) {
            throw host::HostError("set parameter " + std::to_string(i) + " returned " + std::to_string(result));
        }
    }
    return unit;
}

}  // namespace

Trial tryModule(const std::shared_ptr<const host::Module>& module) {
    const std::string where = "module " + module->path().string();
    {
        // The rows are read before the second call, which may rewrite them.
        const std::uint64_t before = bridge::descriptorPrint(module->descriptor());
        const auto again = host::Module::load(module->path());
        if (!sameFields(module->descriptor(), again->descriptor()) ||
            bridge::descriptorPrint(again->descriptor()) != before) {
            throw BundleError(where + ": a second call of its entry point gave another descriptor");
        }
    }
    Trial trial;
    std::string reasons;
    for (const bridge::Layout& layout : bridge::layouts()) {
        try {
            bridge::derivePorts(module->descriptor(), layout);
        } catch (const std::invalid_argument& e) {
            throw BundleError(where + ": " + e.what());
        }
        const std::size_t samples = static_cast<std::size_t>(kTrialFrames) * static_cast<std::size_t>(layout.channels);
        const std::vector<float> input = noise(samples);
        std::vector<float> apart(samples, 0.0f), inPlace = input;
        std::string problem;
        try {
            const auto first = trialUnit(module);
            std::int32_t result = first->read(input.data(), apart.data(), kTrialFrames, layout.channels);
            if (result != kResultOk) {
                problem = "a block on " + std::to_string(layout.channels) + " channels returned " +
                          std::to_string(result);
            } else {
                for (const float s : apart) {
                    if (!std::isfinite(s)) {
                        problem = "its output on " + std::to_string(layout.channels) + " channels is not finite";
                        break;
                    }
                }
            }
            // Hosts activate a plugin, which resets its unit.
            if (problem.empty() && (result = first->reset()) != kResultOk) {
                problem = "reset returned " + std::to_string(result);
            }
            if (problem.empty()) {
                const auto second = trialUnit(module);
                result = second->read(inPlace.data(), inPlace.data(), kTrialFrames, layout.channels);
                if (result != kResultOk ||
                    std::memcmp(inPlace.data(), apart.data(), samples * sizeof(float)) != 0) {
                    trial.inPlaceSafe = false;
                }
            }
        } catch (const host::HostError& e) {
            problem = e.what();
            if (problem.rfind(where + ": ", 0) == 0) problem.erase(0, where.size() + 2);
        }
        if (problem.empty()) {
            trial.layouts.push_back(&layout);
        } else {
            trial.notes.push_back(std::string(layout.title) + " left out: " + problem);
            reasons += std::string(reasons.empty() ? "" : "; ") + layout.title + ": " + problem;
            reasons = reasons.size() > 300 ? reasons.substr(0, 300) + "..." : reasons;
        }
    }
    if (trial.layouts.empty()) throw BundleError(where + ": no channel layout works (" + reasons + ")");
    return trial;
}

}  // namespace zelk::bundle
