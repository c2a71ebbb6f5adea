#include "obs/journal/journal_layer.hpp"

namespace pn::obs::journal {

bool journal_layer_admits(std::string_view target) { return target.size() >= 2 && target.starts_with("pn"); }

void journal_layer_on_event(Journals& journals, const pn::log::Event& event) {
  if (!journal_layer_admits(event.target)) return;
  journals.record_event(pn::log::level_text(event.level), event.target, event.message,
                        pn::log::render_fields(event.fields));
}

}  // namespace pn::obs::journal
