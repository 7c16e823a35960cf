// The module's one way in. Callbacks, then the descriptor, then the export.
#include <cstring>

#include "host/contract.h"
#include "lowpass/callbacks.h"
#include "lowpass/unit.h"
#include "plugin/export.h"
#include "plugin/parameters.h"

namespace zelk::plugin {
namespace {

constexpr char kEffectName[] = "ZELK Lowpass Simple";
constexpr std::uint32_t kVersion = 0x00010100;
constexpr std::int32_t kEffectKind = 19;
static_assert(sizeof(kEffectName) <= sizeof(DSPDescriptionEx::name));

// The one module-wide descriptor. Each call builds the record afresh and
// writes the module-wide one only where their bytes differ, so each call
// yields the same address and the same bytes, a record the host wrote
// into is rebuilt, and calls made at once from several threads never
// show one another a record half cleared or half filled.
DSPDescriptionEx gDescription;

static_assert(__atomic_always_lock_free(sizeof(unsigned char), 0));

// Writes `built` over the module-wide record where they differ, byte by
// byte, each byte read and written whole.
void Publish(const DSPDescriptionEx& built) noexcept {
    const auto* from = reinterpret_cast<const unsigned char*>(&built);
    auto* to = reinterpret_cast<unsigned char*>(&gDescription);
    for (std::size_t i = 0; i < sizeof built; ++i) {
        // (The compiler's atomic builtins: the C++ library of the wasm32
        // build has no std::atomic_ref.)
        if (__atomic_load_n(&to[i], __ATOMIC_ACQUIRE) != from[i]) __atomic_store_n(&to[i], from[i], __ATOMIC_RELEASE);
    }
}

DSPDescriptionEx* BuildDescription() noexcept {
    DSPDescriptionEx record;
    std::memset(&record, 0, sizeof record);
    for (std::size_t i = 0; i < sizeof kEffectName; ++i) record.name[i] = kEffectName[i];
    record.version = kVersion;
    record.create = LowpassCreate;
    record.reset = LowpassReset;
    record.read = LowpassRead;
    record.parameterCount = kParameterCount;
    record.parameters = kParameters;
    record.setParameter = LowpassSetParameter;
    record.getParameter = LowpassGetParameter;
    record.effectKind = kEffectKind;
    record.unitSize = static_cast<std::int32_t>(sizeof(lowpass::LowpassSimpleUnit));
    record.field172 = 0;
    record.getMemoryUsed = LowpassGetMemoryUsed;
    Publish(record);
    return &gDescription;
}

}  // namespace
}  // namespace zelk::plugin

ZELK_EXPORT zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    return zelk::plugin::BuildDescription();
}
