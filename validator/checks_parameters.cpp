// Parameters: defaults, set/get round trips, the text buffer and indices
// out of range.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "hostlib/parameters.h"
#include "validator/check.h"

namespace zelk::validate {
namespace {

// Tests the parameter callbacks and the memory tally on freshly created units. The value tests
// walk the descriptor's table by index, set values drawn across each row's range and compare what
// comes back bit for bit. The text and bad-index tests call the descriptor's callbacks directly
// with buffers they have filled themselves, so that a stray write shows up as a changed byte. A
// mismatch leaves through fail, which throws, so the first fault ends the check.
std::vector<float> valuesAcross(Context& context, const DSPParameterDesc& row) {
    std::vector<float> values = {row.minValue, row.maxValue, row.defaultValue,
                                 row.minValue + (row.maxValue - row.minValue) / 2.0f};
    // With the four fixed values above this makes 20 per row. For a range of -60 to 0 the fixed
    // midpoint is -60 + 60 / 2 = -30.
    for (int i = 0; i < 16; ++i) values.push_back(context.uniform(row.minValue, row.maxValue));
    return values;
}

}  // namespace

void checkDefaults(Context& context) {
    auto unit = context.unit();
    const DSPDescriptionEx& d = unit->descriptor();
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const host::ParameterReading r = getParameter(*unit, i);
        // Bits are compared, not values, so a default of 0.0 that reads back as -0.0 fails
        // although the two compare equal as floats.
        if (bitsOf(r.value) != bitsOf(d.parameters[i].defaultValue)) {
            fail("parameter %d (%s) reads %.9g after create, its default is %.9g", i,
                 host::parameterName(d.parameters[i]).c_str(), static_cast<double>(r.value),
                 static_cast<double>(d.parameters[i].defaultValue));
        }
    }
}

void checkRoundTrip(Context& context) {
    auto unit = context.unit();
    const DSPDescriptionEx& d = unit->descriptor();
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        // The unit is shared by all rows, so each parameter is tested while the earlier ones hold
        // the last value they were given.
        for (const float v : valuesAcross(context, d.parameters[i])) {
            setParameter(*unit, i, v);
            const host::ParameterReading r = getParameter(*unit, i);
            if (bitsOf(r.value) != bitsOf(v)) {
                fail("parameter %d (%s) set to %.9g reads back %.9g", i,
                     host::parameterName(d.parameters[i]).c_str(), static_cast<double>(v),
                     static_cast<double>(r.value));
            }
        }
    }
}

void checkParameterText(Context& context) {
    auto unit = context.unit();
    const DSPDescriptionEx& d = unit->descriptor();
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        std::vector<float> values = valuesAcross(context, d.parameters[i]);
        // These lie outside normal ranges and print badly: FLT_MAX in plain decimal has 39 digits
        // before the point, more than the 32 bytes allowed.
        values.insert(values.end(), {std::numeric_limits<float>::quiet_NaN(), -std::nanf(""), inf,
                                     -inf, FLT_MAX, -FLT_MAX, FLT_MIN, -0.0f, 1e30f, -1e30f,
                                     std::numeric_limits<float>::denorm_min()});
        for (const float v : values) {
            // A non-zero result fails the check, so the module has to accept even NaN and infinity
            // for a valid index.
            setParameter(*unit, i, v);
            // The host's 32-byte buffer inside a larger one filled with a pattern.
            unsigned char buffer[3 * kParameterTextCapacity];
            std::memset(buffer, 0xA5, sizeof buffer);
            char* text = reinterpret_cast<char*>(buffer + kParameterTextCapacity);
            float value = 0.0f;
            // Called directly so that the module writes into the middle third of the buffer: bytes
            // 32 to 63 are its own, 0 to 31 and 64 to 95 must keep the pattern.
            if (const std::int32_t r = d.getParameter(unit->state(), i, &value, text); r != kResultOk) {
                fail("get-parameter(%d) at %g returned %d", i, static_cast<double>(v), r);
            }
            for (std::size_t b = 0; b < sizeof buffer; ++b) {
                const bool inside = b >= kParameterTextCapacity && b < 2 * kParameterTextCapacity;
                if (!inside && buffer[b] != 0xA5) {
                    fail("parameter %d at %g: the text is written %s the host's %zu-byte buffer", i,
                         static_cast<double>(v), b < kParameterTextCapacity ? "before" : "past",
                         kParameterTextCapacity);
                }
            }
            // The pattern byte is not zero, so a NUL found here was written by the module.
            if (std::memchr(text, '\0', kParameterTextCapacity) == nullptr) {
                fail("parameter %d at %g: the text has no NUL within the host's %zu bytes", i,
                     static_cast<double>(v), kParameterTextCapacity);
            }
        }
    }
}

void checkIndexOutOfRange(Context& context) {
    auto unit = context.unit();
    const DSPDescriptionEx& d = unit->descriptor();
    // With three parameters the indices tried are -1, 3, 4 and the two int extremes; 3 is the
    // first one past the end.
    const std::int32_t bad[] = {-1, d.parameterCount, d.parameterCount + 1, INT_MIN, INT_MAX};
    // One snapshot serves every index, because no call in the loop is allowed to change the unit.
    const std::vector<std::byte> before(unit->bytes(), unit->bytes() + unit->size());
    for (const std::int32_t index : bad) {
        if (const std::int32_t r = d.setParameter(unit->state(), index, 1234.5f); r != kResultOk) {
            fail("set-parameter(%d, 1234.5) (out of range) returned %d", index, r);
        }
        if (std::memcmp(before.data(), unit->bytes(), before.size()) != 0) {
            fail("setting parameter %d (out of range) changed the unit", index);
        }
        unsigned char text[kParameterTextCapacity];
        std::memset(text, 0xA5, sizeof text);
        // -7.25 is exact in binary, so an untouched value compares equal to it below.
        float value = -7.25f;
        if (const std::int32_t r = d.getParameter(unit->state(), index, &value, reinterpret_cast<char*>(text));
            r != kResultOk) {
            fail("get-parameter(%d) (out of range) returned %d", index, r);
        }
        if (value != -7.25f) fail("getting parameter %d (out of range) wrote a value", index);
        for (unsigned char c : text) {
            if (c != 0xA5) fail("getting parameter %d (out of range) wrote text", index);
        }
        if (std::memcmp(before.data(), unit->bytes(), before.size()) != 0) {
            fail("getting parameter %d (out of range) changed the unit", index);
        }
    }
}

void checkMemoryUsage(Context& context) {
    auto unit = context.unit();
    const DSPDescriptionEx& d = unit->descriptor();
    UsageTally tally{};
    // The tally is not cleared between calls, so the module must add to it. With a unit size of
    // 4096 the counter must hold 4096, then 8192; a module that assigns would still show 4096 and
    // fail on the second call.
    for (int call = 1; call <= 2; ++call) {
        if (const std::int32_t r = unit->getMemoryUsed(&tally); r != kResultOk) {
            fail("memory usage returned %d", r);
        }
        for (std::size_t c = 0; c < CategoryCount; ++c) {
            const std::uint32_t want =
                c == CategoryEffectUnits ? static_cast<std::uint32_t>(d.unitSize * call) : 0u;
            if (tally.counters[c] != want) {
                fail("after %d call(s) counter %zu holds %u, want %u (unit size %d)", call, c,
                     tally.counters[c], want, d.unitSize);
            }
        }
    }
    // A null tally must be accepted and still give the success result.
    if (const std::int32_t r = unit->getMemoryUsed(nullptr); r != kResultOk) {
        fail("memory usage with no tally returned %d", r);
    }
}

}  // namespace zelk::validate
