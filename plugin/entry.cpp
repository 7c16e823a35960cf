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

// The one module-wide descriptor, rebuilt from scratch on every call, so
// each call yields the same address and the same bytes.
DSPDescriptionEx gDescription;

DSPDescriptionEx* BuildDescription() noexcept {
    std::memset(&gDescription, 0, sizeof gDescription);
    for (std::size_t i = 0; i < sizeof kEffectName; ++i) gDescription.name[i] = kEffectName[i];
    gDescription.version = kVersion;
    gDescription.create = LowpassCreate;
    gDescription.reset = LowpassReset;
    gDescription.read = LowpassRead;
    gDescription.parameterCount = kParameterCount;
    gDescription.parameters = kParameters;
    gDescription.setParameter = LowpassSetParameter;
    gDescription.getParameter = LowpassGetParameter;
    gDescription.effectKind = kEffectKind;
    gDescription.unitSize = static_cast<std::int32_t>(sizeof(lowpass::LowpassSimpleUnit));
    gDescription.field172 = 0;
    gDescription.getMemoryUsed = LowpassGetMemoryUsed;
    return &gDescription;
}

}  // namespace
}  // namespace zelk::plugin

ZELK_EXPORT zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    return zelk::plugin::BuildDescription();
}
