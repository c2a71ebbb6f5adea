#pragma once
// What the local commands (settings, storage, files, the transfer history,
// the clipboard) and the shell's clipboard watcher reach of the session:
// the services' verbs, not the services.

#include "runtime/core_session/core_session.hpp"
#include "session/clipboard/clipboard_verbs.hpp"
#include "session/settings/settings_verbs.hpp"
