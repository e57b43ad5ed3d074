// The BIOS card: plain BIOS mode numbers, kept when they come up as text
// modes.
#include "boot/setup/video_bios_probe.h"

#include "boot/setup/heap.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_hw.h"

namespace setup {

namespace {
constexpr uint16_t attr_port = 0x3c0, attr_read_port = 0x3c1;
constexpr uint16_t graphics_port = 0x3ce;
constexpr uint8_t attr_palette_source = 0x20;  // clear: the screen is blanked
}  // namespace

// Reading input status 1 puts the controller's flip-flop on the index.
uint8_t read_attribute_register(uint16_t crt_port, uint8_t index) {
    // The status port lies 6 above the CRT index port: 0x3d4 gives 0x3da, and 0x3b4 gives 0x3ba.
    uint16_t status_port = uint16_t(crt_port + 6);
    video_hw::inb(status_port);
    uint8_t saved_index = video_hw::inb(attr_port);
    video_hw::outb(attr_port, uint8_t(index | attr_palette_source));
    uint8_t value = video_hw::inb(attr_read_port);
    // Index and data share one port, so the flip-flop is reset before the saved index goes back;
    // otherwise that write could land as data. The write itself toggles the flip-flop, hence one
    // more status read after it.
    video_hw::inb(status_port);
    video_hw::outb(attr_port, saved_index);
    video_hw::inb(status_port);
    return value;
}

bool text_mode_shown(uint16_t crt_port) {
    if (read_attribute_register(crt_port, 0x10) & 0x01) return false;
    if (crt_read(graphics_port, 0x06) & 0x01) return false;
    return crt_read(crt_port, 0x0f) == 0;
}

int bios_card_probe() {
    uint8_t remembered = boot_params.screen.video_mode;
    if (adapter_kind != adapter_ega && adapter_kind != adapter_vga) return 0;
    video_card& card = video_card_table[card_bios];
    card.modes = begin_heap_mode_list();
    int count = 0;
    for (uint8_t n = 0x14; n <= 0x7f; ++n) {
        if (!setup_heap_room(sizeof(video_mode_entry))) break;
        if (mode_id_listed(uint16_t(0x0100 + n))) continue;
        if (bios_set_text_mode(n)) continue;
        // Each mode set may move the CRT controller (mono 0x3B4, colour 0x3D4).
        if (!text_mode_shown(crt_port_base())) continue;
        append_heap_mode(uint16_t(0x0100 + n), hw::far_read16(0, bda::columns),
                         uint16_t(hw::far_read8(0, bda::rows_minus_1) + 1));
        ++count;
    }
    bios_set_text_mode(remembered);
    return count;
}

int bios_card_set(const video_mode_entry& mode) { return bios_set_text_mode(uint8_t(mode.id)); }

int bios_set_text_mode(uint8_t mode) {
    video_bios(mode);
    // Bit 7 of the reported mode is the BIOS's flag for a set without clearing, so it is masked
    // off before the comparison.
    uint8_t now = result_ax(video_bios(0x0f00)) & 0x7f;
    screen_restore_needed = 1;
    if (now == mode) return 0;
    // Goes back only if the display has left the remembered mode; the result is a failure either
    // way.
    if (now != boot_params.screen.video_mode) video_bios(boot_params.screen.video_mode);
    return -1;
}

}  // namespace setup
