// The list of checks, by area.
#include "validator/check.h"

namespace zelk::validate {

// Gathers the check functions into one ordered table that gives each a public name and a one-line
// summary. The functions are declared here rather than in the shared header, so each signature
// must agree with the CheckFn pointer type stored in its row. A row's function takes a Context,
// returns when the module passes and throws when it does not. Adding a check takes a declaration,
// a definition with external linkage and a row.
void checkExports(Context&);
void checkNoStartupCode(Context&);
void checkDescriptorStable(Context&);
void checkCallbacks(Context&);
void checkLoadCycles(Context&);
void checkDefaults(Context&);
void checkRoundTrip(Context&);
void checkParameterText(Context&);
void checkIndexOutOfRange(Context&);
void checkWrites(Context&);
void checkInputUntouched(Context&);
void checkInPlace(Context&);
void checkNullInput(Context&);
void checkMask(Context&);
void checkZeroLength(Context&);
void checkSplit(Context&);
void checkReset(Context&);
void checkFinite(Context&);
void checkNoBlockingCalls(Context&);
void checkTailCost(Context&);
void checkParametersWhileProcessing(Context&);
void checkManyUnits(Context&);
void checkMemoryUsage(Context&);

// A function declared above but given no row is absent from the list a caller gets, and nothing
// reports the omission.
const std::vector<Check>& allChecks() {
    // Built on the first call, and C++ runs this initialisation once even if several threads
    // arrive together. Names and summaries are string literals, so the pointers in the rows
    // outlive the table.
    static const std::vector<Check> checks = {
        {"load.exports", "only the entry point is exported", checkExports},
        {"load.startup", "no code of the module's own runs at load or unload", checkNoStartupCode},
        {"load.descriptor", "every call returns the same record, byte for byte", checkDescriptorStable},
        {"load.callbacks", "every callback is present and the unit covers the host's part", checkCallbacks},
        {"load.cycles", "repeated load, use and unload", checkLoadCycles},
        {"parameters.defaults", "create applies every row's default", checkDefaults},
        {"parameters.round-trip", "set then get returns the value across each range", checkRoundTrip},
        {"parameters.text", "the text ends within the host's 32 bytes for any value", checkParameterText},
        {"parameters.bad-index", "an index out of range changes and writes nothing", checkIndexOutOfRange},
        {"process.writes", "every output sample written, none outside the block", checkWrites},
        {"process.input", "the input is untouched out of place", checkInputUntouched},
        {"process.in-place", "in place gives the out-of-place result", checkInPlace},
        {"process.null-input", "a null input writes nothing", checkNullInput},
        {"process.mask", "channels outside the mask come through bit for bit", checkMask},
        {"process.zero-length", "empty blocks write nothing and change nothing", checkZeroLength},
        {"process.split", "the output does not depend on how the stream is split", checkSplit},
        {"process.reset", "a reset unit behaves as a fresh one", checkReset},
        {"process.finite", "finite input gives finite output with no subnormals", checkFinite},
        {"realtime.calls", "no allocation, lock, sleep or file call in the block callback", checkNoBlockingCalls},
        {"realtime.tail", "a decaying tail costs about what noise costs", checkTailCost},
        {"threads.parameters", "parameters set from another thread while blocks run", checkParametersWhileProcessing},
        {"threads.units", "many units on many threads at once", checkManyUnits},
        {"memory.usage", "the reported size is the descriptor's unit size", checkMemoryUsage},
    };
    // The vector is const and static, so a caller may keep references to rows until the process
    // exits.
    return checks;
}

}  // namespace zelk::validate
