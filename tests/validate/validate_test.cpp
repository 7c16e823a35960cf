// zelk-host validate as a person runs it: it passes the module, and fails
// each deliberately broken module on exactly the check for its fault.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <regex>
#include <set>
#include <string>

namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun runTool(const std::string& arguments) {
    const std::string command = std::string(ZELK_HOST_TOOL) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Every check but realtime.tail, which times blocks: the tests must not
// depend on timing.
constexpr const char* kUntimed = " --only '^(?!realtime\\.tail$)'";

// Names of the checks a JSON report lists as failed.
std::set<std::string> failedChecks(const std::string& json) {
    std::set<std::string> names;
    const std::regex entry(R"re("name": "([^"]+)", "passed": false)re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry);
         it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

TEST(Validate, PassesTheModule) {
    const ToolRun run = runTool(std::string("validate --seed 7 --module ") + ZELK_MODULE_FILE +
                                kUntimed);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("22 passed, 0 failed"), std::string::npos) << run.output;
}

struct Broken {
    const char* fault;  // the module file is broken_<fault>.so
    const char* check;
};

void PrintTo(const Broken& broken, std::ostream* os) { *os << broken.fault; }

class ValidateBroken : public testing::TestWithParam<Broken> {};

TEST_P(ValidateBroken, FailsExactlyItsCheck) {
    if (ZELK_SANITIZED && std::string(GetParam().fault) == "startup") {
        GTEST_SKIP() << "a sanitizer build gives every module start-up code";
    }
    const ToolRun run = runTool(std::string("validate --json --seed 11 --module ") +
                                ZELK_BROKEN_DIR + "/broken_" + GetParam().fault + ".so" + kUntimed);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(failedChecks(run.output), std::set<std::string>{GetParam().check}) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, ValidateBroken,
                         testing::Values(Broken{"overrun", "process.writes"},
                                         Broken{"allocates", "realtime.calls"},
                                         Broken{"ignores_mask", "process.mask"},
                                         Broken{"zero_crash", "process.zero-length"},
                                         Broken{"in_place", "process.in-place"},
                                         Broken{"startup", "load.startup"}),
                         [](const testing::TestParamInfo<Broken>& param) {
                             return std::string(param.param.fault);
                         });

TEST(Validate, ReportsAndReproducesBySeed) {
    const std::string args = std::string("validate --seed 99 --only 'process\\.(split|mask)' --module ") +
                             ZELK_BROKEN_DIR + "/broken_ignores_mask.so";
    const ToolRun first = runTool(args);
    const ToolRun again = runTool(args);
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.output.find("pass  process.split"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("FAIL  process.mask: channel"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("--seed 99 --only '^process.mask$'"), std::string::npos) << first.output;
    EXPECT_EQ(first.output, again.output);
}

TEST(Validate, FailsACheckThatOutlivesItsTimeLimit) {
    const ToolRun run = runTool("validate --timeout 0.000001 --only load.cycles");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("FAIL  load.cycles: timed out"), std::string::npos) << run.output;
}

TEST(Validate, RefusesBadArguments) {
    EXPECT_EQ(runTool("validate --only 'no-such-check'").status, 2);
    EXPECT_EQ(runTool("validate --only '('").status, 2);
    EXPECT_EQ(runTool("validate --seed x").status, 2);
    EXPECT_EQ(runTool("validate --module /nonexistent.so").status, 1);
}

}  // namespace
