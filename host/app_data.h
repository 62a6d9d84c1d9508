#pragma once
// The app data folder: where "settings.json", the browser profile "navegador" and the phone server's
// "celular" live. Resolved once at start-up.
#include "platform/environment.h"

#include <filesystem>
#include <string>

namespace vp {

// True for a copy the installer put in place: its "uninstall" marker lies beside the executable. An empty
// exeDir (the executable's folder unknown) counts as a portable copy.
bool installedCopy(const std::filesystem::path& exeDir);

// The name of this machine's folder: COMPUTERNAME, else the machine's own name; "este-pc" when neither is
// usable as one folder name.
std::string machineFolderName(const platform::Environment& env);

// A copy without the installer's "uninstall" marker beside it keeps its data in "dados/<machine>" next to
// the executable when that folder can be written; otherwise the data goes to the per-user root
// "<local app data>/Vandrel Pradnel/<machine>". An empty exeDir means the executable's folder is unknown.
// The folder is created when possible; a failure is left to the writers of its files to report.
std::filesystem::path resolveAppDataFolder(const std::filesystem::path& exeDir,
                                           const platform::Environment& env);

} // namespace vp
