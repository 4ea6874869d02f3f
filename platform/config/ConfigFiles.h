// The two configuration files, registry.ini and clients.ini, in the directory
// named by KSSO_CONFIG_DIR (default /etc/ksso).
#pragma once

#include <string>

#include "config/IniFile.h"

namespace ksso {
namespace config {

std::string ConfigDir();  // $KSSO_CONFIG_DIR, or /etc/ksso

// The file, checked whole against its schema. A missing file is empty (every
// key has no value); a broken one throws ConfigError naming the file, the
// line and the problem, so that nothing acts on defaults it would hide.
IniFile LoadRegistry();  // ConfigDir()/registry.ini
IniFile LoadClients();   // ConfigDir()/clients.ini

// For look-ups that can only answer "no value": a broken file reads as empty,
// and why is reported once per call (ReportConfigProblem).
IniFile RegistryOrEmpty();
IniFile ClientsOrEmpty();

}  // namespace config
}  // namespace ksso
