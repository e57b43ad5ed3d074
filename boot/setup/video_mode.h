// The video step of the main sequence.
#pragma once

namespace setup {

// For now the screen stays as the BIOS left it: only its state is recorded.
void choose_video_mode();

}  // namespace setup
