// zelk-host validate as a person runs it: it passes the module, and fails
// each deliberately broken module on exactly the check for its fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

// Every check but realtime.tail, which times blocks: the tests must not
// depend on timing.
const std::vector<std::string> kUntimed = {"--only", "^(?!realtime\\.tail$)"};

// Takes args by value because it puts the subcommand and module in front of them: {"--seed", "7"}
// becomes validate --module <module> --seed 7. The options under test therefore follow the module
// path.
ToolRun validate(const std::string& module, std::vector<std::string> args) {
    args.insert(args.begin(), {"validate", "--module", module});
    return runTool(args);
}

// The fault is the file name's middle part, so "in_place" gives broken_in_place.so under
// ZELK_BROKEN_DIR; a fault listed below needs a module built under that name.
std::string broken(const std::string& fault) {
    return std::string(ZELK_BROKEN_DIR) + "/broken_" + fault + ".so";
}

// Names of the checks a JSON report lists as failed.
std::set<std::string> failedChecks(const std::string& json) {
    std::set<std::string> names;
    // parse throws on anything but one JSON document, so stray text on standard output fails the
    // calling test instead of passing as an empty set.
    const nlohmann::json report = nlohmann::json::parse(json);
    for (const auto& check : report.at("checks")) {
        if (!check.at("passed").get<bool>()) names.insert(check.at("name").get<std::string>());
    }
    return names;
}

TEST(Validate, PassesTheModule) {
    std::vector<std::string> args = {"--seed", "7"};
    args.insert(args.end(), kUntimed.begin(), kUntimed.end());
    const ToolRun run = validate(ZELK_MODULE_FILE, args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The total leaves out realtime.tail, which kUntimed filters away; adding or removing any
    // other check means changing this number.
    EXPECT_NE(run.out.find("22 passed, 0 failed"), std::string::npos) << run.out;
}

struct Broken {
    const char* fault;  // the module file is broken_<fault>.so
    const char* check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Broken's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.fault; }

class ValidateBroken : public testing::TestWithParam<Broken> {};

TEST_P(ValidateBroken, FailsExactlyItsCheck) {
    if (ZELK_SANITIZED && std::string(GetParam().fault) == "startup") {
        GTEST_SKIP() << "a sanitizer build gives every module start-up code";
    }
    std::vector<std::string> args = {"--json", "--seed", "11"};
    args.insert(args.end(), kUntimed.begin(), kUntimed.end());
    const ToolRun run = validate(broken(GetParam().fault), args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Comparing whole sets catches both a fault that goes unnoticed and one that also trips a
    // second check; the exit status is 1 in either of the failing cases.
    EXPECT_EQ(failedChecks(run.out), std::set<std::string>{GetParam().check}) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, ValidateBroken,
                         testing::Values(Broken{"overrun", "process.writes"},
                                         Broken{"allocates", "realtime.calls"},
                                         Broken{"ignores_mask", "process.mask"},
                                         Broken{"zero_crash", "process.zero-length"},
                                         Broken{"in_place", "process.in-place"},
                                         Broken{"startup", "load.startup"}),
                         [](const testing::TestParamInfo<Broken>& param) {
                             // Test names may hold only letters, digits and underscores, so the
                             // fault serves here and the check's name, with its dots and hyphens,
                             // could not.
                             return std::string(param.param.fault);
                         });

TEST(Validate, ReportsAndReproducesBySeed) {
    const std::vector<std::string> args = {"--seed", "99", "--only", "process\\.(split|mask)"};
    const ToolRun first = validate(broken("ignores_mask"), args);
    const ToolRun again = validate(broken("ignores_mask"), args);
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.out.find("pass  process.split"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("FAIL  process.mask: channel"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("--seed 99 --only '^process.mask$'"), std::string::npos) << first.out;
    // The whole text is compared, so the report must hold nothing that varies between runs, such
    // as a duration.
    EXPECT_EQ(first.out, again.out);
}

TEST(Validate, FailsACheckThatOutlivesItsTimeLimit) {
    const ToolRun run = validate(ZELK_MODULE_FILE, {"--timeout", "0.000001", "--only", "load.cycles"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("FAIL  load.cycles: timed out"), std::string::npos) << run.out;
}

TEST(Validate, RefusesBadArguments) {
    // Status 2 marks arguments that are refused, here a pattern matching no check, an unclosed
    // group and a seed that is not a number; a module that cannot be opened gives 1, like a failed
    // check.
    EXPECT_EQ(validate(ZELK_MODULE_FILE, {"--only", "no-such-check"}).status, 2);
    EXPECT_EQ(validate(ZELK_MODULE_FILE, {"--only", "("}).status, 2);
    EXPECT_EQ(validate(ZELK_MODULE_FILE, {"--seed", "x"}).status, 2);
    EXPECT_EQ(validate("/nonexistent.so", {}).status, 1);
}

}  // namespace
}  // namespace zelk::test
