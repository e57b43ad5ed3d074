/*
 * Sets no mode: the video step here just records the current text state.
 */
#include "boot/setup/video_mode.h"

#include "boot/setup/video_text_state.h"

namespace setup {

void choose_video_mode() { capture_text_state(); }

}  // namespace setup
