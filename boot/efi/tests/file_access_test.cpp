// File access: root volume, open and measure, the information retry.
#include "boot/efi/file_access.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

// Owns the firmware as well as the results, so that a test can still look at its pool, console and
// open files after measure returns.
struct length_run {
    efi_status status = 0;
    uint64_t file = 0, size = 0;
    std::unique_ptr<firmware> fw;
};

length_run measure(const config& cfg, const char16_t* name) {
    length_run r;
    r.fw = boot_firmware(cfg);
    firmware& fw = *r.fw;
    with_call_layer(fw, [&] {
        uint64_t image = 0, root = 0;
        efi_call_firmware(fw.record.HandleProtocol, fw.record.ImageHandle, efi_addr(&efi_guids::loaded_image),
                          efi_addr(&image));
        ASSERT_EQ(efi_open_root_volume(image, &root), EFI_SUCCESS);
        // The name on the stub's stack, as the loader builds it.
        uint16_t buffer[64];
        // The copy checks no bound: a name may have at most 63 units, which leaves the last place
        // for the terminator.
        int n = 0;
        for (; name[n]; ++n) buffer[n] = name[n];
        buffer[n] = 0;
        // Both start from telltale values: file stays 0 if nothing was opened, and size stays
        // 0xdead if the call fails before it has a length.
        uint64_t file = 0, size = 0xdead;
        r.status = efi_file_length(root, buffer, &file, &size);
        r.file = file;
        r.size = size;
        // The file is left open even when measuring fails, so closing depends on the handle and
        // not on the status.
        if (file) efi_close_file(file);
    });
    return r;
}

TEST(FileLength, MeasuresInBothWidths) {
    for (bool wide : {true, false}) {
        config cfg;
        cfg.wide = wide;
        cfg.files = {{u"k", std::vector<uint8_t>(123457)}, {u"empty", {}}};
        length_run r = measure(cfg, u"k");
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.size, 123457u);
        // Zero-extended handle: a 32-bit write into a cleared slot.
        EXPECT_LT(r.file, 1ull << 32);
        EXPECT_NE(r.file, 0u);
        // The buffer for the file information is the call's own and must be freed before it
        // returns.
        EXPECT_TRUE(r.fw->pool.empty());
        length_run e = measure(cfg, u"empty");
        EXPECT_EQ(e.status, EFI_SUCCESS);
        EXPECT_EQ(e.size, 0u);
    }
}

// Information that outgrows its buffer is fetched again. Two rounds of growth are absorbed, a
// thousand must end in an error, and the message tells a refused size query from a failed read.
TEST(FileLength, InformationRetries) {
    struct {
        const char* what;
        void (*make)(config&);
        efi_status status;
        std::string console;
    } cases[] = {
        {"growing twice: a larger buffer each time", [](config& c) { c.info_growth = 2; }, EFI_SUCCESS, ""},
        {"growing for ever: bounded", [](config& c) { c.info_growth = 1000; }, EFI_BUFFER_TOO_SMALL,
         "Failed to get initrd info\n"},
        {"size query refused", [](config& c) { c.info_size_fails = true; }, EFI_DEVICE_ERROR,
         "Failed to get file info size\n"},
        {"record too short for FileSize", [](config& c) { c.info_short = true; }, EFI_BAD_BUFFER_SIZE,
         "Failed to get initrd info\n"},
    };
    for (auto& c : cases) {
        config cfg;
        cfg.files = {{u"k", std::vector<uint8_t>(99)}};
        c.make(cfg);
        length_run r = measure(cfg, u"k");
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.fw->console(), c.console);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(r.size, 99u);
        } else {
            EXPECT_EQ(r.size, 0xdeadu);
        }
        // The file stays open for the caller (the test closed it), and every
        // information buffer is gone.
        EXPECT_NE(r.file, 0u);
        EXPECT_TRUE(r.fw->pool.empty());
        EXPECT_EQ(r.fw->open_files(), 0);
        EXPECT_EQ(r.fw->violations, std::vector<std::string>{});
    }
}

TEST(FileLength, MissingNamePrintsTheNameAsGiven) {
    config cfg;
    // The literal holds a backslash and the letter n, not a line feed, and the unit 0xe9. The
    // message must repeat them unchanged, so the 16-bit console text is compared.
    length_run r = measure(cfg, u"dir\\n\xe9.img");
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    EXPECT_EQ(r.file, 0u);
    EXPECT_EQ(r.fw->console16, u"Failed to open file: dir\\n\xe9.img\r\n");
}

}  // namespace
}  // namespace efi_test
