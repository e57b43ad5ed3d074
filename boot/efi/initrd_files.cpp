// The files named by "initrd=" words, read back to back into one area below
// a maximum address. Every failure gives back what it took and closes every
// file, so the caller can simply try again with a higher maximum.
#include "boot/decompressor/string_routines.h"
#include "boot/efi/call_layer.h"
#include "boot/efi/command_line.h"
#include "boot/efi/file_access.h"
#include "boot/efi/memory.h"

uint64_t efi_read_chunk_limit = efi_default_read_chunk;

namespace {

struct initrd_file_entry {
    uint64_t file;
    uint64_t size;
};

bool ends_name(char c) { return c == 0 || c == ' ' || c == '\n'; }

// The next occurrence of the option word from *cursor: the name's first
// character (after leading slashes) in *name; *cursor moves to the
// character that ended the name. False when there is none.
bool next_name(const char** cursor, const char* option, size_t option_length, const char** name) {
    const char* hit = bootlib::strstr(*cursor, option);
    if (!hit) return false;
    const char* p = hit + option_length;
    while (*p == '/' || *p == '\\') ++p;
    *name = p;
    while (!ends_name(*p)) ++p;
    *cursor = p;
    return true;
}

// The UCS-2 name, slashes turned into backslashes, at most 255 units; the
// next search goes on from the first character that was not taken.
void build_name(const char* name, uint16_t* out, const char** cursor) {
    int n = 0;
    const char* p = name;
    for (; !ends_name(*p) && n < efi_initrd_name_units - 1; ++p, ++n)
        out[n] = *p == '/' ? uint16_t('\\') : uint16_t(int16_t(int8_t(*p)));
    out[n] = 0;
    *cursor = p;
}

void close_entries(initrd_file_entry* files, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        if (files[i].file) efi_close_file(files[i].file);
}

}  // namespace

efi_status efi_load_initrd_files(uint64_t loaded_image, const char* cmdline, const char* option,
                                 uint64_t maximum, uint64_t* address, uint64_t* size) {
    if (!address || !size) return EFI_INVALID_PARAMETER;
    *address = 0;
    *size = 0;
    if (!cmdline || !*cmdline) return EFI_SUCCESS;

    size_t option_length = bootlib::strlen(option);
    uint64_t count = 0;
    const char* cursor = cmdline;
    const char* name;
    while (next_name(&cursor, option, option_length, &name)) ++count;
    if (count == 0) return EFI_SUCCESS;

    uint64_t list = 0;
    efi_status status = count > ~0ull / sizeof(initrd_file_entry)
                            ? EFI_OUT_OF_RESOURCES
                            : efi_allocate_pool(count * sizeof(initrd_file_entry), &list);
    if (status != EFI_SUCCESS) {
        efi_print("EFI stub: ERROR: Failed to alloc mem for file handle list\n");
        return status;
    }
    auto* files = reinterpret_cast<initrd_file_entry*>(uintptr_t(list));
    // The clean-up tells opened files by a handle other than 0.
    bootlib::memset(files, 0, count * sizeof(initrd_file_entry));

    uint64_t root = 0, total = 0;
    uint16_t filename[efi_initrd_name_units];
    cursor = cmdline;
    for (uint64_t i = 0; i < count; ++i) {
        next_name(&cursor, option, option_length, &name);
        build_name(name, filename, &cursor);
        if (i == 0) {
            status = efi_open_root_volume(loaded_image, &root);
            if (status != EFI_SUCCESS) {
                efi_free_pool(list);
                return status;
            }
        }
        status = efi_file_length(root, filename, &files[i].file, &files[i].size);
        if (status == EFI_SUCCESS && files[i].size > ~0ull - total) {
            // The sizes together do not fit any area.
            efi_print("EFI stub: ERROR: Failed to alloc highmem for files\n");
            status = EFI_OUT_OF_RESOURCES;
        }
        if (status != EFI_SUCCESS) {
            close_entries(files, 0, i + 1);
            efi_free_pool(list);
            return status;
        }
        total += files[i].size;
    }

    if (total == 0) {
        close_entries(files, 0, count);
        efi_free_pool(list);
        return EFI_SUCCESS;
    }

    uint64_t area = 0;
    status = efi_alloc_below(total, efi_page_size, &area, maximum);
    if (status != EFI_SUCCESS) {
        efi_print("EFI stub: ERROR: Failed to alloc highmem for files\n");
        close_entries(files, 0, count);
        efi_free_pool(list);
        return status;
    }

    uint64_t destination = area;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t remaining = files[i].size;
        while (remaining) {
            uint64_t request = remaining < efi_read_chunk_limit ? remaining : efi_read_chunk_limit;
            uint64_t delivered = request;
            status = efi_read_file(files[i].file, &delivered, destination);
            // No progress, or more than was asked for (already past the area
            // when the file is longer than measured), is a failed read.
            if (status == EFI_SUCCESS && (delivered == 0 || delivered > request)) status = EFI_DEVICE_ERROR;
            if (status != EFI_SUCCESS) {
                efi_print("EFI stub: ERROR: Failed to read file\n");
                efi_release(total, area);
                close_entries(files, i, count);
                efi_free_pool(list);
                return status;
            }
            destination += delivered;
            remaining -= delivered;
        }
        efi_close_file(files[i].file);
        files[i].file = 0;
    }

    efi_free_pool(list);
    *address = area;
    *size = total;
    return EFI_SUCCESS;
}
