// Open, measure, read and close files through the simple file system of the
// image's own device.
#include "boot/efi/file_access.h"

#include "boot/efi/call_layer.h"

namespace {

// EFI_FILE_PROTOCOL members (64-bit offset, 32-bit offset)
constexpr uint32_t open64 = 0x08, open32 = 0x08;
constexpr uint32_t close64 = 0x10, close32 = 0x0c;
constexpr uint32_t read64 = 0x20, read32 = 0x14;
constexpr uint32_t get_info64 = 0x40, get_info32 = 0x24;
// FileSize in EFI_FILE_INFO, the same for both widths.
constexpr uint64_t file_info_size_offset = 0x08;

uint64_t member(uint64_t file, uint32_t off64, uint32_t off32) { return efi_read_native(file, off64, off32); }

// GetInfo for the file's information: size in/out, optional buffer.
efi_status get_info(uint64_t file, uint64_t* size, uint64_t buffer) {
    return efi_call_firmware(member(file, get_info64, get_info32), file, efi_addr(&efi_guids::file_info),
                             efi_addr(size), buffer);
}

}  // namespace

efi_status efi_open_root_volume(uint64_t loaded_image, uint64_t* root) {
    uint64_t device = efi_read_native(loaded_image, 0x18, 0x0c);
    uint64_t fs = 0;
    efi_status status = efi_call_firmware(efi_current_call_table()->HandleProtocol, device,
                                          efi_addr(&efi_guids::simple_file_system), efi_addr(&fs));
    if (status != EFI_SUCCESS) {
        efi_print("Failed to handle fs_proto\n");
        return status;
    }
    uint64_t open_volume = efi_read_native(fs, 0x08, 0x08);
    uint64_t handle = 0;
    status = efi_call_firmware(open_volume, fs, efi_addr(&handle));
    if (status != EFI_SUCCESS) {
        efi_print("Failed to open volume\n");
        return status;
    }
    *root = handle;
    return EFI_SUCCESS;
}

efi_status efi_file_length(uint64_t directory, const uint16_t* name, uint64_t* file, uint64_t* size) {
    uint64_t handle = 0;
    // 32-bit firmware: the 64-bit open mode as two halves; the attributes,
    // unused for reading, are the sixth slot and not passed.
    efi_status status = efi_call_firmware(member(directory, open64, open32), directory, efi_addr(&handle),
                                          efi_addr(name), 1, 0, 0);
    if (status != EFI_SUCCESS) {
        efi_print("Failed to open file: ");
        efi_print_ucs2(name);
        efi_print("\n");
        return status;
    }
    *file = handle;

    uint64_t info_size = 0;
    status = get_info(handle, &info_size, 0);
    if (status != EFI_BUFFER_TOO_SMALL) {
        efi_print("Failed to get file info size\n");
        return status;
    }
    for (int attempt = 0;; ++attempt) {
        uint64_t info = 0;
        uint64_t allocated = info_size;
        status = efi_allocate_pool(allocated, &info);
        if (status != EFI_SUCCESS) {
            efi_print("Failed to alloc mem for file info\n");
            return status;
        }
        status = get_info(handle, &info_size, info);
        if (status == EFI_BUFFER_TOO_SMALL && attempt + 1 < efi_file_info_attempts) {
            efi_free_pool(info);
            continue;
        }
        // FileSize is read only from a record that holds it.
        bool complete = info_size >= file_info_size_offset + 8 && info_size <= allocated;
        uint64_t length = status == EFI_SUCCESS && complete ? efi_read_u64(info + file_info_size_offset) : 0;
        efi_free_pool(info);
        if (status == EFI_SUCCESS && !complete) status = EFI_BAD_BUFFER_SIZE;
        if (status != EFI_SUCCESS) {
            efi_print("Failed to get initrd info\n");
            return status;
        }
        *size = length;
        return EFI_SUCCESS;
    }
}

efi_status efi_read_file(uint64_t file, uint64_t* size, uint64_t destination) {
    return efi_call_firmware(member(file, read64, read32), file, efi_addr(size), destination);
}

efi_status efi_close_file(uint64_t file) { return efi_call_firmware(member(file, close64, close32), file); }
