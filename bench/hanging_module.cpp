// A module that never hands over its descriptor: every check of the
// validator that loads it hangs until its time limit.
#include <unistd.h>

#include "host/contract.h"
#include "plugin/export.h"

ZELK_EXPORT zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    for (;;) pause();
}
