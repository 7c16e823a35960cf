// The Turtle files of an LV2 bundle for a module: manifest.ttl names the
// plugins and the bridge binary, M.ttl describes each plugin's ports.
#pragma once

#include <string>
#include <vector>

#include "bridges/common/naming.h"
#include "host/contract.h"

namespace zelk::bridge {

// manifest.ttl for the module file stem `stem` (the bridge is stem_lv2.so,
// the description stem.ttl), naming the plugins of `layouts`.
std::string manifestTurtle(const std::string& stem, const std::vector<const Layout*>& layouts);

// stem.ttl: the plugin of each of `layouts` with its port groups, audio
// ports, one control port per parameter and the latency port. Every
// string is valid Turtle whatever bytes the module or its file name hold.
// Throws std::invalid_argument when a parameter cannot be offered.
std::string pluginTurtle(const DSPDescriptionEx& descriptor, const std::string& stem,
                         const std::vector<const Layout*>& layouts);

}  // namespace zelk::bridge
