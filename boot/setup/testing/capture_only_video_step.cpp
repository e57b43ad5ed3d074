// The video step as the main sequence's host tests run it: the screen is
// recorded as the BIOS left it and no mode is chosen, so those tests see the
// BIOS calls of the other steps alone. The selection (video_select.cpp) has
// host tests of its own.
#include "boot/setup/video_mode.h"

#include "boot/setup/video_text_state.h"

namespace setup {

void choose_video_mode() { capture_text_state(); }

}  // namespace setup
