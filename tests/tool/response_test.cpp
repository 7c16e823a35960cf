// zelk-host response against the analytic response of the filter: two
// identical one-pole stages y[n] = g*x[n] + f*y[n-1] in series, so
// H(e^jw) = (g / (1 - f e^-jw))^2, with g and f the 32-bit values the
// module stores for a cutoff.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace {

using zelk::test::runTool;
using zelk::test::ScratchDir;

// The coefficient rule, written out again here: the one-pole law up to the
// knee at rate/pi, then a linear blend of the gain from 2/3 to 1 at 22 kHz.
float stageGain(float cutoff, int rate) {
    const float r = static_cast<float>(rate);
    const float knee = r / 3.1415927f;
    if (cutoff >= 22000.0f) return 1.0f;
    if (cutoff <= knee) {
        const float inv = 1.0f / r;
        return inv / (1.0f / (cutoff * 6.2831855f) + inv);
    }
    return (cutoff - knee) / ((22000.0f - knee) * 3.0f) + 0.6666667f;
}

std::complex<double> analytic(float cutoff, int rate, double hz) {
    const float g = stageGain(cutoff, rate);
    const float f = 1.0f - g;
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const std::complex<double> stage = double(g) / (1.0 - double(f) * std::polar(1.0, -w));
    return stage * stage;
}

double analyticDb(float cutoff, int rate, double hz) {
    return 20.0 * std::log10(std::abs(analytic(cutoff, rate, hz)));
}

struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
};

Csv readCsv(const std::string& text) {
    Csv csv;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string cell;
        std::vector<double> row;
        while (std::getline(cells, cell, ',')) {
            if (first) {
                csv.header.push_back(cell);
            } else {
                row.push_back(std::stod(cell));
            }
        }
        if (!first) csv.rows.push_back(row);
        first = false;
    }
    return csv;
}

std::string joined(const std::vector<float>& values) {
    std::string text;
    for (const float v : values) {
        std::ostringstream s;
        s << v;
        text += (text.empty() ? "" : ",") + s.str();
    }
    return text;
}

struct Family {
    int rate;
    std::vector<float> cutoffs;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.rate << " Hz: " << joined(f.cutoffs); }

class ResponseFamily : public ::testing::TestWithParam<Family> {};

// Every CSV point agrees with the analytic response: gain to a thousandth
// of a dB and phase to a hundredth of a degree wherever the gain is above
// -60 dB (far below that, the float rounding of the module's own
// arithmetic starts to show). The 44.1, 22.05 and 8 kHz families reach into the blend region
// above the knee; 22000 Hz is the pass-through.
TEST_P(ResponseFamily, MatchesTwoOnePoleStagesInSeries) {
    const Family& family = GetParam();
    const ScratchDir dir;
    const std::string csvPath = dir / "response.csv";
    const auto run = runTool({"response", "--rate", std::to_string(family.rate), "--param",
                              "cutoff=" + joined(family.cutoffs), "--csv", csvPath});
    ASSERT_EQ(run.status, 0) << run.err;
    const Csv csv = readCsv(zelk::test::slurp(csvPath));

    ASSERT_EQ(csv.header.size(), 1 + 2 * family.cutoffs.size());
    ASSERT_GE(csv.rows.size(), 200u);
    for (std::size_t c = 0; c < family.cutoffs.size(); ++c) {
        std::ostringstream label;
        label << family.cutoffs[c];
        EXPECT_EQ(csv.header[1 + 2 * c], label.str() + "_gain_db");
        EXPECT_EQ(csv.header[2 + 2 * c], label.str() + "_phase_deg");
    }
    for (const auto& row : csv.rows) {
        const double hz = row[0];
        for (std::size_t c = 0; c < family.cutoffs.size(); ++c) {
            const float cutoff = family.cutoffs[c];
            const double db = analyticDb(cutoff, family.rate, hz);
            if (db < -60.0) continue;
            const double deg = std::arg(analytic(cutoff, family.rate, hz)) * 180.0 / std::numbers::pi;
            EXPECT_NEAR(row[1 + 2 * c], db, 1e-3) << cutoff << " Hz cutoff at " << hz << " Hz";
            EXPECT_NEAR(row[2 + 2 * c], deg, 1e-2) << cutoff << " Hz cutoff at " << hz << " Hz";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResponseFamily,
                         ::testing::Values(Family{48000, {10, 100, 1000, 5000, 15000, 22000}},
                                           Family{44100, {3000, 14000, 16000, 20000}},
                                           Family{22050, {500, 9000, 21000}},
                                           Family{8000, {1000, 3000}}),
                         [](const auto& p) { return std::to_string(p.param.rate); });

// Frequencies run from 10 Hz to just below half the rate, evenly in log
// frequency.
TEST(Response, CsvFrequenciesAreLogSpacedUpToNyquist) {
    const ScratchDir dir;
    const auto run = runTool({"response", "--rate", "44100", "--csv", dir / "r.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Csv csv = readCsv(zelk::test::slurp(dir / "r.csv"));
    ASSERT_EQ(csv.header, (std::vector<std::string>{"frequency_hz", "5000_gain_db", "5000_phase_deg"}));
    EXPECT_NEAR(csv.rows.front()[0], 10.0, 1e-6);
    EXPECT_LT(csv.rows.back()[0], 22050.0);
    EXPECT_GT(csv.rows.back()[0], 22000.0);
    const double ratio = csv.rows[1][0] / csv.rows[0][0];
    for (std::size_t i = 1; i < csv.rows.size(); ++i) {
        EXPECT_NEAR(csv.rows[i][0] / csv.rows[i - 1][0], ratio, 1e-6);
    }
}

// The -3 dB point the module's response is solved for directly.
double analyticDrop(float cutoff, int rate, double drop) {
    double low = 0.0;
    double high = rate / 2.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (low + high) / 2.0;
        (analyticDb(cutoff, rate, mid) > -drop ? low : high) = mid;
    }
    return low;
}

// The summary's corner frequencies and slopes agree with the analytic
// curve; a curve that never falls 3 dB (pass-through, or the blend region
// close to 22 kHz) has nulls there.
TEST(Response, JsonSummaryMatchesTheAnalyticCurve) {
    const auto run = runTool({"response", "--json", "--param", "cutoff=1000,22000"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["rate"], 48000);
    EXPECT_EQ(json["parameter"], "Cutoff freq");
    ASSERT_EQ(json["curves"].size(), 2u);

    const auto& c = json["curves"][0];
    EXPECT_EQ(c["label"], "1000");
    EXPECT_EQ(c["parameters"]["Cutoff freq"], 1000.0);
    EXPECT_NEAR(c["dc_gain_db"].get<double>(), 0.0, 1e-3);
    const double f3 = analyticDrop(1000.0f, 48000, 3.0);
    EXPECT_NEAR(c["minus_3db_hz"].get<double>(), f3, 0.01);
    EXPECT_NEAR(c["minus_6db_hz"].get<double>(), analyticDrop(1000.0f, 48000, 6.0), 0.01);
    const auto slope = [](double hz) {
        const double up = std::exp2(0.05);
        return (analyticDb(1000.0f, 48000, hz * up) - analyticDb(1000.0f, 48000, hz / up)) / 0.1;
    };
    EXPECT_NEAR(c["slope_1_octave_db_per_octave"].get<double>(), slope(2 * f3), 1e-3);
    EXPECT_NEAR(c["slope_2_octaves_db_per_octave"].get<double>(), slope(4 * f3), 1e-3);

    const auto& flat = json["curves"][1];
    EXPECT_NEAR(flat["dc_gain_db"].get<double>(), 0.0, 1e-9);
    EXPECT_TRUE(flat["minus_3db_hz"].is_null());
    EXPECT_TRUE(flat["slope_1_octave_db_per_octave"].is_null());
}

bool gnuplotInstalled() { return std::system("command -v gnuplot > /dev/null 2>&1") == 0; }

TEST(ResponsePlot, DrawsPngAndSvg) {
    if (!gnuplotInstalled()) GTEST_SKIP() << "gnuplot is not installed";
    const ScratchDir dir;
    const auto run = runTool({"response", "--param", "cutoff=100,5000", "--png", dir / "r.png",
                              "--svg", dir / "r.svg"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string png = zelk::test::slurp(dir / "r.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const std::string svg = zelk::test::slurp(dir / "r.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("Cutoff freq 100 hz"), std::string::npos);
    EXPECT_NE(svg.find("Cutoff freq 5000 hz"), std::string::npos);
    EXPECT_NE(svg.find("ZELK Lowpass Simple"), std::string::npos);
}

// Without gnuplot the plot is refused with one clear line, and the CSV
// asked for in the same run is not written either.
TEST(ResponsePlot, MissingGnuplotIsAClearErrorAndWritesNothing) {
    const ScratchDir dir;
    const std::string emptyPath = (dir.path() / "no-programs").string();
    std::filesystem::create_directory(emptyPath);
    const auto run = runTool({"response", "--csv", dir / "r.csv", "--png", dir / "r.png"}, &emptyPath);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("gnuplot is not installed"), std::string::npos) << run.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"no-programs"});
}

// gnuplot as the tool starts it, through stand-ins on PATH: in a process
// group of its own (a SIGINT to the tool's group, which the tool may
// ignore, never reaches it), and a failure always with its reason.
TEST(ResponsePlot, GnuplotRunsInItsOwnGroupAndItsFailuresSayWhy) {
    const ScratchDir dir;
    struct Case {
        const char* what;
        const char* script;  // the stand-in gnuplot's body
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"its own process group",
         "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" != \"$(cut -d' ' -f5 /proc/$PPID/stat)\" ] || exit 1\n"
         "printf '\\211PNG\\r\\n\\032\\n'\n",
         0, ""},
        {"fails silently", "exit 3\n", 1, "zelk-host: gnuplot failed (status 3) without saying why\n"},
        {"killed", "kill -9 $$\n", 1, "zelk-host: gnuplot was stopped by signal 9 (Killed)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bin = dir / "bin";
        std::filesystem::remove_all(bin);
        std::filesystem::create_directory(bin);
        std::ofstream(bin + "/gnuplot") << "#!/bin/sh\ncat > /dev/null\n" << c.script;
        std::filesystem::permissions(bin + "/gnuplot", std::filesystem::perms::owner_all);
        const std::string path = bin + ":/usr/bin:/bin";
        const auto run = runTool({"response", "--png", dir / "r.png"}, &path);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(zelk::test::slurp(dir / "r.png").substr(0, 4), "\x89PNG");
        } else {
            EXPECT_EQ(run.err, c.message);
        }
    }
}

struct BadResponse {
    std::vector<std::string> args;
    int status;
    std::string message;
};

void PrintTo(const BadResponse& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << ' ';
}

class ResponseRefuses : public ::testing::TestWithParam<BadResponse> {};

TEST_P(ResponseRefuses, WithOneLineAndNoFiles) {
    const ScratchDir dir;
    std::vector<std::string> args{"response", "--csv", dir / "r.csv"};
    for (const std::string& a : GetParam().args) {
        args.push_back(a == "@dir" ? dir.path().string() : a == "@csv" ? dir / "r.csv" : a);
    }
    const auto run = runTool(args);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(dir.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, ResponseRefuses,
    ::testing::Values(
        BadResponse{{"--rate", "10"}, 2, "--rate takes a whole number from 1000 to 384000, not 10"},
        BadResponse{{"--rate", "48k"}, 2, "--rate takes a whole number from 1000 to 384000, not '48k'"},
        BadResponse{{"--rate", "400000"}, 2, "--rate takes a whole number from 1000 to 384000, not 400000"},
        BadResponse{{"--param", "cutoff=5"}, 2, "outside its range"},
        BadResponse{{"--param", "cutoff=100,"}, 2, "malformed number ''"},
        BadResponse{{"--param", "cutoff=100,100"}, 2, "given more than once"},
        BadResponse{{"--param", "cutoff=100", "--param", "cut=200"}, 2, "given more than once"},
        BadResponse{{"--param", "resonance=1"}, 2, "resonance"},
        BadResponse{{"--param", "cutoff"}, 2, "is not NAME=VALUE"},
        BadResponse{{"--png", "@csv"}, 2, "named more than once"},
        BadResponse{{"--svg", "@dir"}, 1, "cannot write"},
        BadResponse{{"--module", "/nonexistent/module.so"}, 1, "/nonexistent/module.so"}));

}  // namespace
