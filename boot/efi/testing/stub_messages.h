// The lines the EFI stub may print, for the checks of the fault sweep and the
// fuzz target: every console line must be one of them.
#pragma once

#include <set>
#include <string>

namespace efi_test {

// What loading the command line's files may print ("Failed to open file: "
// and a name comes on top).
inline const std::set<std::string> file_loading_messages = {
    "Failed to get handle for LOADED_IMAGE_PROTOCOL",
    "Failed to alloc lowmem for boot params",
    "Trying to load files to higher address",
    "EFI stub: ERROR: Failed to alloc mem for file handle list",
    "EFI stub: ERROR: Failed to alloc highmem for files",
    "EFI stub: ERROR: Failed to read file",
    "Failed to handle fs_proto",
    "Failed to open volume",
    "Failed to get file info size",
    "Failed to alloc mem for file info",
    "Failed to get initrd info",
};

// Those and what the rest of a boot may print.
inline std::set<std::string> all_messages() {
    std::set<std::string> all = file_loading_messages;
    all.insert({
        "Failed to alloc mem for pci_handle",
        "Failed to alloc mem for rom",
        "Failed to read rom->vendor",
        "Failed to read rom->devid",
        "Failed to alloc mem for gdt structure",
        "Failed to alloc mem for gdt",
        "EFI stub: ERROR: Failed to allocate usable memory for kernel.",
        "efi_relocate_kernel() failed!",
        "exit_boot() failed!",
        "efi_main() failed!",
    });
    return all;
}

inline bool names_a_file(const std::string& line) { return line.rfind("Failed to open file: ", 0) == 0; }

}  // namespace efi_test
