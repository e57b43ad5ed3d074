// The video step of the main sequence.
#pragma once

namespace setup {

// Sets the mode that video_request asks for (or that the menu gives) and
// records the screen's state in screen_info (video_select.cpp).
void choose_video_mode();

}  // namespace setup
