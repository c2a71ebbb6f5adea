#pragma once
// The journal layer of a logging stack: every event whose target begins
// with "pn" becomes a journal record, and warnings and errors an error
// journal entry through slot 0, whatever the text output's filter says.

#include "obs/journal/journal.hpp"
#include "obs/log/log.hpp"

namespace pn::obs::journal {

bool journal_layer_admits(std::string_view target);
void journal_layer_on_event(Journals& journals, const pn::log::Event& event);

}  // namespace pn::obs::journal
