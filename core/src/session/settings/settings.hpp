#pragma once
// The settings as the other families take them: the presence switch, the
// download directory and the transfer history, each a narrow interface of
// its own.

#include "session/settings/download_dir_setting.hpp"
#include "session/settings/history_records.hpp"
#include "session/settings/presence_setting.hpp"
