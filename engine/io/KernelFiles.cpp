#include "KernelFiles.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>

#include "FileLayer.h"

namespace tavrel {

namespace {

// File systems whose files the kernel makes up as they are read (configfs
// has no name in the kernel's header).
constexpr decltype(statfs::f_type) kConfigFsMagic = 0x62656570;
constexpr std::array<decltype(statfs::f_type), 11> kKernelFileSystems = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEBUGFS_MAGIC,      TRACEFS_MAGIC,
    SECURITYFS_MAGIC, kConfigFsMagic, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    EFIVARFS_MAGIC,   PSTOREFS_MAGIC, BPF_FS_MAGIC,
};

}  // namespace

bool FileLayer::OnKernelFileSystem(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    return std::find(kKernelFileSystems.begin(), kKernelFileSystems.end(), fs.f_type) !=
           kKernelFileSystems.end();
}

std::string KernelFileText(const std::string& source) {
    return source +
           " is a file of the kernel (under /proc, /sys or the like): its size says nothing of "
           "what a read returns, so it cannot be copied block by block. List copies of a real "
           "file.";
}

}  // namespace tavrel
