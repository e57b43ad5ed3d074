// Load options to UTF-8, the "efi=" words, and the initrd loader.
#include <cstring>

#include "boot/efi/memory.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

using efi_sim::file;

// The text is a copy, because the firmware that owns the buffer is destroyed when convert()
// returns; after that, address is only a number to check.
struct line_result {
    uint64_t address = 0;
    uint64_t size = 0;
    std::string text;
};

line_result convert(const config& c) {
    auto fw = boot_firmware(c);
    line_result r;
    with_call_layer(*fw, [&] {
        // This preset is overwritten on success; NoMemoryGivesZeroAndLeavesTheSize relies on the
        // opposite case.
        uint64_t size = 0x77;
        uint64_t image = 0;
        efi_call_firmware(fw->record.HandleProtocol, fw->record.ImageHandle, efi_addr(&efi_guids::loaded_image),
                          efi_addr(&image));
        r.address = efi_load_options_to_utf8(image, &size);
        r.size = size;
    });
    // The copy stops at the first NUL, so it depends on the converter having terminated its
    // output.
    if (r.address) r.text.assign(reinterpret_cast<const char*>(uintptr_t(r.address)));
    EXPECT_EQ(r.address % 4096, 0u);
    if (r.address) {
        EXPECT_EQ(fw->pages.count(r.address), 1u);
        // The reported size must lead to the same page count as the allocation, because a caller
        // has nothing else from which to work out how much to release.
        EXPECT_EQ(fw->pages.at(r.address), efi_size_to_pages(r.size));
        // The size is an upper bound and need not be exact: a surrogate pair is counted as 6 bytes
        // but written as 4, so the text with its NUL takes 5 bytes of a reported 7.
        EXPECT_LE(r.text.size() + 1, r.size);
    }
    return r;
}

TEST(LoadOptions, ConvertToUtf8) {
    struct {
        const char* what;
        bool present;
        std::u16string text;
        // This counts bytes, not UTF-16 units. A value of 2 keeps only the first half of a
        // surrogate pair, which then becomes one three-byte replacement character.
        int64_t size_bytes;  // -1: whole text
        std::string want;
        // The terminating NUL is included: "quiet" gives 5 + 1 = 6, and an empty result still
        // gives 1.
        uint64_t size;
    } cases[] = {
        {"absent", false, u"", -1, "", 1},
        {"size 0", true, u"quiet", 0, "", 1},
        {"size 1", true, u"quiet", 1, "", 1},
        {"starts with a newline", true, u"\nquiet", -1, "", 1},
        {"stops at a newline", true, u"quiet\nroot=/dev/sda", -1, "quiet", 6},
        {"stops at a NUL", true, std::u16string(u"ab\0cd", 5), -1, "ab", 3},
        {"unterminated with an odd size: the odd byte is dropped", true, u"abcdef", 7, "abc", 4},
        {"euro sign", true, u"\x20ac", -1, "\xe2\x82\xac", 4},
        {"two-byte form", true, u"\xe9", -1, "\xc3\xa9", 3},
        {"surrogate pair: 4 bytes written, 6 counted", true, u"\xd83d\xde00", -1, "\xf0\x9f\x98\x80", 7},
        {"lone low surrogate", true, u"a\xdc00z", -1, "a\xef\xbf\xbdz", 6},
        {"high surrogate last", true, u"a\xd800", -1, "a\xef\xbf\xbd", 5},
        {"high surrogate before a normal unit", true, u"\xd800x", -1, "\xef\xbf\xbdx", 5},
        {"pair cut by the size", true, u"\xd83d\xde00", 2, "\xef\xbf\xbd", 4},
    };
    for (auto& c : cases) {
        config cfg;
        cfg.has_load_options = c.present;
        cfg.load_options = c.text;
        cfg.load_options_size = c.size_bytes;
        line_result r = convert(cfg);
        // Absent or empty options also yield a buffer, holding just the NUL; zero is kept for
        // failed allocation.
        ASSERT_NE(r.address, 0u) << c.what;
        EXPECT_EQ(r.text, c.want) << c.what;
        EXPECT_EQ(r.size, c.size) << c.what;
    }
}

TEST(LoadOptions, NoMemoryGivesZeroAndLeavesTheSize) {
    config cfg;
    cfg.load_options = u"quiet";
    // The only memory is of type 4, boot services data. With no conventional memory (type 7) in
    // the map, the converter finds nothing to allocate from.
    cfg.memory = {{4, 0x100000, 0x100}};
    auto fw = boot_firmware(cfg);
    // Both start with values that the checks reject, so the test cannot pass unless the lambda
    // ran.
    uint64_t result = 1, size = 0;
    with_call_layer(*fw, [&] {
        uint64_t place = 0x77, image = 0;
        efi_call_firmware(fw->record.HandleProtocol, fw->record.ImageHandle, efi_addr(&efi_guids::loaded_image),
                          efi_addr(&image));
        result = efi_load_options_to_utf8(image, &place);
        size = place;
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(size, 0x77u);
    EXPECT_EQ(fw->console(), "");
}

TEST(EfiOption, NochunkLiftsTheReadLimit) {
    // The search is for plain text, not whole words: "xefi=" matches and "nochunked" counts as
    // "nochunk". Empty words between commas are skipped, but a space ends the list, so the word in
    // "efi=debug nochunk" is not seen.
    struct {
        const char* line;
        bool lifted;
    } cases[] = {
        {"efi=nochunk", true},
        {"quiet efi=debug,nochunk root=x", true},
        {"efi=nochunked", true},
        {"efi=debug nochunk", false},
        {"xefi=nochunk", true},
        {"efi=,,nochunk", true},
        {"efi=nochun", false},
        {"nochunk", false},
        {"efi=", false},
        {"", false},
    };
    for (auto& c : cases) {
        // The limit is a global that a lifted case leaves at its maximum, so each case has to
        // start from the default again.
        efi_read_chunk_limit = efi_default_read_chunk;
        EXPECT_EQ(efi_apply_efi_option(c.line), EFI_SUCCESS);
        EXPECT_EQ(efi_read_chunk_limit, c.lifted ? ~0ull : efi_default_read_chunk) << c.line;
    }
    // Later tests in the same process expect 1 MiB requests, so the last case must not leave its
    // own setting behind.
    efi_read_chunk_limit = efi_default_read_chunk;
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Without the shifted term the content would repeat every 256 bytes. With it, byte 512 is seed
    // + 1 where byte 0 is seed, so data copied from a nearby wrong offset shows up. The seed tells
    // one file from another.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 9));
    return v;
}

struct initrd_run {
    efi_status status = 0;
    // Neither starts at zero, so the zero results that the tests expect must have been stored by
    // load().
    uint64_t address = 1, size = 1;
    // The loaded area lies in this firmware's memory, so the firmware has to outlive load() for
    // the tests to compare the contents.
    std::unique_ptr<firmware> fw;
};

initrd_run load(config cfg, const std::string& line, uint64_t maximum = 0x7fffffff, bool nochunk = false) {
    initrd_run r;
    r.fw = boot_firmware(cfg);
    if (nochunk) efi_read_chunk_limit = ~0ull;
    firmware& fw = *r.fw;
    with_call_layer(fw, [&] {
        uint64_t image = 0;
        efi_call_firmware(fw.record.HandleProtocol, fw.record.ImageHandle, efi_addr(&efi_guids::loaded_image),
                          efi_addr(&image));
        // The line lies in firmware memory, as the converted load options do.
        uint64_t text = 0;
        efi_alloc_first_fit(line.size() + 1, 0, &text);
        std::memcpy(reinterpret_cast<void*>(uintptr_t(text)), line.c_str(), line.size() + 1);
        // Two distinct nonzero presets show that the loader writes both outputs, on failure as
        // well as on success.
        uint64_t address = 0x1111, size = 0x2222;
        r.status = efi_load_initrd_files(image, reinterpret_cast<const char*>(uintptr_t(text)), "initrd=", maximum,
                                         &address, &size);
        r.address = address;
        r.size = size;
        // The line's pages go back with the same size they were allocated with. Otherwise
        // expect_clean() would count them beside the initrd area.
        efi_release(line.size() + 1, text);
    });
    return r;
}

// What every call leaves: files closed, the list given back, the area kept
// only on success.
void expect_clean(const initrd_run& r) {
    EXPECT_EQ(r.fw->open_files(), 0);
    EXPECT_TRUE(r.fw->pool.empty());
    // Success with size 0, from a line without the option or from an empty file, must leave no
    // pages allocated.
    if (r.status == EFI_SUCCESS && r.size) {
        EXPECT_EQ(r.fw->pages.size(), 1u);
        EXPECT_EQ(r.fw->pages.count(r.address), 1u);
    } else {
        EXPECT_TRUE(r.fw->pages.empty());
    }
    // Comparing with an empty list, and not merely testing for emptiness, makes a failure print
    // the violations themselves.
    EXPECT_EQ(r.fw->violations, std::vector<std::string>{});
}

TEST(Initrd, TwoFilesBackToBackWithSlashesTurnedAround) {
    config cfg;
    // 5000 is not a multiple of the page size, so the second file must start at an unaligned
    // offset, directly after the first and without padding.
    auto a = bytes(5000, 1), b = bytes(3 << 20, 2);
    cfg.files = {{u"boot\\a.img", a}, {u"b.img", b}};
    initrd_run r = load(cfg, "root=/dev/sda initrd=/boot/a.img quiet initrd=\\b.img");
    ASSERT_EQ(r.status, EFI_SUCCESS) << r.fw->console();
    // The leading separator is dropped and the remaining slashes become backslashes: "/boot/a.img"
    // is opened as "boot\a.img".
    EXPECT_EQ(r.fw->opened, (std::vector<std::u16string>{u"boot\\a.img", u"b.img"}));
    EXPECT_EQ(r.size, a.size() + b.size());
    // The default maximum 0x7fffffff is the last usable byte, so the end of the area may be at
    // most 0x80000000.
    EXPECT_LE(r.address + r.size, 0x80000000u);
    EXPECT_EQ(r.address % 4096, 0u);
    auto* area = reinterpret_cast<const uint8_t*>(uintptr_t(r.address));
    EXPECT_EQ(std::memcmp(area, a.data(), a.size()), 0);
    EXPECT_EQ(std::memcmp(area + a.size(), b.data(), b.size()), 0);
    // 1 MiB requests by default.
    EXPECT_EQ(r.fw->read_requests, (std::vector<uint64_t>{5000, 1 << 20, 1 << 20, 1 << 20}));
    EXPECT_EQ(r.fw->console(), "");
    expect_clean(r);
}

TEST(Initrd, NochunkReadsEachFileInOneRequest) {
    config cfg;
    cfg.files = {{u"b.img", bytes(3 << 20, 2)}};
    // With the limit at its maximum, the 3 MiB file is no longer split into three requests.
    initrd_run r = load(cfg, "initrd=b.img", 0x7fffffff, true);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.fw->read_requests, (std::vector<uint64_t>{3 << 20}));
    expect_clean(r);
}

TEST(Initrd, ShortReadsAreContinued) {
    config cfg;
    auto a = bytes(10000, 3);
    cfg.files = {{u"a", a}};
    // At no more than 999 bytes a read, 10000 bytes take at least 11 reads: ten full ones give
    // 9990, and the last brings 10. Each must continue where the one before stopped.
    cfg.max_read = 999;
    initrd_run r = load(cfg, "initrd=a");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(r.address)), a.data(), a.size()), 0);
    expect_clean(r);
}

TEST(Initrd, NamesAndOutcomes) {
    // 255 characters is the longest name the loader keeps, so the file for the 300-character case
    // carries the cut name.
    std::u16string long_name(255, u'n');
    struct {
        const char* what;
        // Each byte is widened with its sign: 0xe9 is -23 as a signed char and becomes the unit
        // 0xffe9, which is why the simulated file needs that odd name.
        std::string line;
        std::vector<file> files;
        efi_status status;
        // Only files that really opened are listed. When b is missing from a, b, c, the list holds
        // a alone: the loader stops there, never tries c, and gives up what it had already found.
        std::vector<std::u16string> opened;
        std::string console;
        uint64_t size;
    } cases[] = {
        {"no option", "quiet", {}, EFI_SUCCESS, {}, "", 0},
        {"empty line", "", {}, EFI_SUCCESS, {}, "", 0},
        {"empty file", "initrd=e", {{u"e", {}}}, EFI_SUCCESS, {u"e"}, "", 0},
        {"missing file", "initrd=x.img", {}, EFI_NOT_FOUND, {}, "Failed to open file: x.img\n", 0},
        {"empty name", "initrd= quiet", {}, EFI_NOT_FOUND, {}, "Failed to open file: \n", 0},
        {"inside a longer word", "myinitrd=a", {{u"a", {1, 2}}}, EFI_SUCCESS, {u"a"}, "", 2},
        {"name ends at a newline", "initrd=a\nb", {{u"a", {1}}}, EFI_SUCCESS, {u"a"}, "", 1},
        {"300 characters: the first 255", "initrd=" + std::string(300, 'n'), {{long_name, {5}}}, EFI_SUCCESS,
         {long_name}, "", 1},
        {"high byte widened as signed", "initrd=caf\xe9", {{u"caf\xffe9", {7}}}, EFI_SUCCESS, {u"caf\xffe9"}, "", 1},
        {"second of three missing", "initrd=a initrd=b initrd=c", {{u"a", {1}}, {u"c", {2}}}, EFI_NOT_FOUND, {u"a"},
         "Failed to open file: b\n", 0},
    };
    for (auto& c : cases) {
        config cfg;
        cfg.files = c.files;
        initrd_run r = load(cfg, c.line);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.fw->opened, c.opened);
        EXPECT_EQ(r.fw->console(), c.console);
        EXPECT_EQ(r.size, c.size);
        // A zero size goes with a zero address in the successful cases too, so a caller can test
        // either one.
        if (c.size == 0) EXPECT_EQ(r.address, 0u);
        expect_clean(r);
    }
}

TEST(Initrd, NameOver255CharactersContinuesTheSearchAfterTheCut) {
    // Two options counted; the second search starts at the 256th character
    // of the first name, where another option word stands.
    config cfg;
    std::u16string first(255, u'a');
    cfg.files = {{first, {1}}, {u"b", {2}}, {u"c", {3}}};
    // The first name takes 255 characters, and the next search finds "initrd=b" right behind them.
    // That uses up the count of two, so c is never opened and the size is 1 + 1 = 2.
    initrd_run r = load(cfg, "initrd=" + std::string(255, 'a') + "initrd=b initrd=c");
    ASSERT_EQ(r.status, EFI_SUCCESS) << r.fw->console();
    EXPECT_EQ(r.fw->opened, (std::vector<std::u16string>{first, u"b"}));
    EXPECT_EQ(r.size, 2u);
    expect_clean(r);
}

TEST(Initrd, Failures) {
    struct {
        const char* what;
        // Each entry changes one setting of a configuration that already holds the three files, so
        // everything else stays the same between cases.
        void (*make)(config&);
        uint64_t maximum;
        std::string console;
    } cases[] = {
        {"no room below the maximum", [](config&) {}, 0x1000,
         "EFI stub: ERROR: Failed to alloc highmem for files\n"},
        {"read delivers nothing", [](config& c) { c.reads = efi_sim::read_mode::zero_bytes; }, 0x7fffffff,
         "EFI stub: ERROR: Failed to read file\n"},
        {"read claims more than asked", [](config& c) { c.reads = efi_sim::read_mode::more_than_asked; }, 0x7fffffff,
         "EFI stub: ERROR: Failed to read file\n"},
        {"no file system", [](config& c) { c.no_file_system = true; }, 0x7fffffff, "Failed to handle fs_proto\n"},
        {"volume does not open", [](config& c) { c.open_volume_fails = true; }, 0x7fffffff, "Failed to open volume\n"},
    };
    for (auto& c : cases) {
        config cfg;
        // The files add up to 100 + 5000 + 3 = 5103 bytes, which needs two pages and so cannot fit
        // below the 0x1000 maximum of the first case.
        cfg.files = {{u"a", bytes(100, 1)}, {u"b", bytes(5000, 2)}, {u"c", bytes(3, 3)}};
        c.make(cfg);
        initrd_run r = load(cfg, "initrd=a initrd=b initrd=c", c.maximum);
        SCOPED_TRACE(c.what);
        EXPECT_NE(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.address, 0u);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.fw->console(), c.console);
        // Files already open when the failure happens must still be closed, and any area already
        // allocated must be given back.
        expect_clean(r);
    }
}

TEST(Initrd, AbsentOutputPlaces) {
    auto fw = boot_firmware(config{});
    // Zero is EFI_SUCCESS, so a call that never happened would fail the check below.
    efi_status s = 0;
    with_call_layer(*fw, [&] {
        uint64_t a = 0;
        // Only the place for the address is missing. The image handle is 0 as well, so the
        // parameter check has to come before any firmware call.
        s = efi_load_initrd_files(0, "initrd=a", "initrd=", ~0ull, nullptr, &a);
    });
    EXPECT_EQ(s, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw->calls, 0u);
}

}  // namespace
}  // namespace efi_test
