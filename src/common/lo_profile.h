// The LibreOffice user profile of a worker: registrymodifications.xcu with the settings
// every worker runs under (macros off, embedded objects such as charts shown, links not
// updated, no trusted locations, no lock files, no recovery, no update check) and the font
// substitutions of FontAliases. Called by the conversion jobs before every worker.
#pragma once

#include "common/dsc.h"

constexpr u32 LO_PROFILE_MAX = 65535; // the whole file
// The substitution items beyond this are dropped: the file's fixed part (declaration,
// start tag, the settings, end tag) is 2600 bytes.
constexpr u32 LO_PROFILE_SUBSTITUTIONS_MAX = 62935;

// Writes profile/user/registrymodifications.xcu (creating profile and profile/user),
// replacing a file that exists. aliases is the FontAliases text (may be empty).
bool lo_profile_write(const dsc *profile, const dsc *aliases);
// The file's text into the dynamic out (what lo_profile_write writes).
bool lo_profile_text(dsc *out, const dsc *aliases);
