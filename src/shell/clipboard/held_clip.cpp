#include "shell/clipboard/held_clip.hpp"

namespace pn::desktop::clipboard {

HeldClipSlot& held_clip() {
  static HeldClipSlot slot("clipboard held lock");
  return slot;
}

}  // namespace pn::desktop::clipboard
