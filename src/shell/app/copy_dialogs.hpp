#pragma once
// The copy progress dialog on GTK: a small window titled as asked, with the
// line, a progress bar and a Cancel button, made and changed on the UI
// thread whichever thread asks.

#include "shell/clipboard/copy_dialog.hpp"

namespace pn::desktop::app {

class GtkCopyDialogs final : public clipboard::DialogFacility {
 public:
  std::unique_ptr<clipboard::ShownDialog> show(std::string_view title, std::string_view line) override;
};

}  // namespace pn::desktop::app
