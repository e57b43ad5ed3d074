// Fails the k-th firmware call of a successful boot, for every k: every run
// ends in a hand-over or in the stub's own messages and 0, and leaves the
// firmware as the invariants demand.
#include <cstring>
#include <set>
#include <sstream>

#include "boot/efi/testing/stub_messages.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

const std::set<std::string> messages = all_messages();

// Every line is one of the messages; a failed run ends in its last message.
std::string check_console(const std::string& text, bool failed, bool build_failed) {
    // Gathers every complaint in one string, so an empty result means the console is as it should
    // be.
    std::istringstream in(text);
    std::string line, last, bad;
    while (std::getline(in, line)) {
        bool known = messages.count(line) || names_a_file(line);
        if (!known) bad += "unknown line: " + line + "\n";
        last = line;
    }
    // getline gives the same last line with or without its line feed, so a text cut short has to
    // be caught here.
    if (!text.empty() && text.back() != '\n') bad += "text does not end a line\n";
    // A run that failed while building the block is let off here, since the closing line is
    // expected of efi_main alone.
    if (failed && !build_failed && last != "efi_main() failed!") bad += "efi_main failed without saying so\n";
    return bad;
}

struct scenario {
    const char* name;
    config cfg;
    bool pe;
};

std::vector<scenario> scenarios() {
    std::vector<scenario> out;
    config pe;
    pe.load_options = u"console=ttyS0 initrd=/boot/a.img initrd=\\b efi=nochunk";
    pe.files = {{u"boot\\a.img", std::vector<uint8_t>(3 << 20, 0x11)}, {u"b", std::vector<uint8_t>(5000, 0x22)}};
    efi_sim::gop g;
    g.console = true;
    pe.gops = {g, g};
    pe.pci.resize(2);
    pe.pci[0].rom = {1, 2, 3, 4};
    pe.pci[1].rom.assign(3000, 9);
    out.push_back({"pe64", pe, true});

    config pe_chunked = pe;
    pe_chunked.load_options = u"initrd=/boot/a.img initrd=b";
    pe_chunked.extra_memory.clear();
    // One-page descriptors 0x4000 bytes apart: the first ends at 0x300000001000 and the next
    // starts at 0x300000004000, so neighbours never touch and the 130 entries cannot merge into
    // fewer ranges.
    for (int i = 0; i < 130; ++i) pe_chunked.extra_memory.push_back({4, 0x300000000000ull + uint64_t(i) * 0x4000, 1});
    out.push_back({"pe64 with a long map", pe_chunked, true});

    config h32;
    h32.wide = false;
    h32.image_at_preferred = true;
    h32.gops = {g};
    efi_sim::uga u;
    h32.ugas = {u};
    h32.pci.resize(1);
    h32.pci[0].rom = {5, 6, 7};
    out.push_back({"handover32", h32, false});

    config h64 = h32;
    h64.wide = true;
    h64.image_at_preferred = false;
    out.push_back({"handover64 moved", h64, false});
    return out;
}

struct outcome {
    uint64_t result = 0;
    bool build_failed = false;
    std::string problems;
};

// Call names of the last run without a fault. Faulty runs leave it alone, so the sweep can name
// the call it broke: calls count from 1 and the log from 0, hence k - 1.
std::vector<std::string> clean_log;

// Boots new firmware from a copy of the scenario, so the fault set for one run does not reach the
// next. A fail_call of 0 breaks nothing and also renews clean_log; the number of calls made comes
// back through calls.
outcome boot_once(const scenario& s, uint64_t fail_call, uint64_t* calls) {
    config cfg = s.cfg;
    cfg.fail_call = fail_call;
    auto fw = boot_firmware(cfg);
    outcome o;
    boot::boot_params* block;
    if (s.pe) {
        pe_result r = run_pe(*fw);
        o.result = r.booted;
        o.build_failed = r.built == 0;
        block = r.block;
        o.problems = pe_invariants(*fw, r);
    } else {
        block = fw->loader_block();
        o.result = run_main(*fw, block);
        o.problems = invariants(*fw, "main", o.result, block);
    }
    o.problems += check_console(fw->console(), o.result == 0, o.build_failed);
    if (o.result) {
        // A hand-over: firmware left, the table and the descriptor table set.
        if (!fw->exited) o.problems += "success without ExitBootServices\n";
        if (!efi_fake_cpu::interrupts_disabled || efi_fake_cpu::gdt_limit != 0x7ff) o.problems += "no hand-over GDT\n";
        if (block->e820_count == 0) o.problems += "no E820 table\n";
        if (std::memcmp(&block->efi.efi_signature, cfg.wide ? "EL64" : "EL32", 4)) o.problems += "signature\n";
    } else if (fw->exited) {
        // ExitBootServices cannot be undone, so returning 0 after it would leave the loader
        // without the services it needs to go on.
        o.problems += "failure after ExitBootServices\n";
    }
    *calls = fw->calls;
    if (!fail_call) clean_log = fw->call_log;
    return o;
}

TEST(FaultSweep, EveryFailedCallEndsCleanly) {
    for (const scenario& s : scenarios()) {
        uint64_t total = 0;
        outcome clean = boot_once(s, 0, &total);
        ASSERT_NE(clean.result, 0u) << s.name << clean.problems;
        ASSERT_EQ(clean.problems, "") << s.name;
        ASSERT_GT(total, 20u) << s.name;
        int failures = 0;
        // The clean run sets the range, since call k is reached only after the k - 1 calls before
        // it. The count of a broken run may differ and is not used.
        for (uint64_t k = 1; k <= total; ++k) {
            uint64_t calls = 0;
            outcome o = boot_once(s, k, &calls);
            EXPECT_EQ(o.problems, "") << s.name << ": call " << k << " (" << clean_log[k - 1] << ") of " << total
                                      << " failed";
            if (!o.result) ++failures;
        }
        // Most failures end the boot; some (a ROM, the first ExitBootServices,
        // the first initrd attempt) are survived.
        EXPECT_GT(failures, 0) << s.name;
        EXPECT_LT(failures, int(total)) << s.name;
    }
}

}  // namespace
}  // namespace efi_test
