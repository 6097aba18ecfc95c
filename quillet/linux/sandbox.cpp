/*
 * Confines the running process in steps: a private mount namespace, a /data mount with nosuid,
 * nodev and noexec, no /proc, /sys or /dev, and last the given account with a small fixed
 * capability set. Mount calls need a privilege that the identity switch gives up, so the switch
 * has to come after them. A step stops at its first failure and rolls nothing back, so a caller
 * must treat an error as final. The identity switch reads its result back from the kernel instead
 * of relying on the return values of its calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "quillet/linux/sandbox.hpp"

namespace quillet {
namespace {

constexpr std::array<std::string_view, 3> kSystemViews = {"/proc", "/sys", "/dev"};
// Per path: 32 successful detaches are accepted, the 33rd ends in an error, so the loop below
// cannot run without end.
constexpr int kStackedMountLimit = 32;

bool in_keep_set(unsigned capability) {
  // The range test comes first because shifting a 64-bit value by 64 or more is undefined. With
  // the mask 0xb (binary 1011), 0, 1 and 3 are kept and 2 is not.
  return capability < 64 && ((kKeepCapabilities >> capability) & 1) != 0;
}

// effective = permitted = mask, inheritable empty.
Status set_capabilities(std::uint64_t mask) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  // Version 3 of the interface splits each 64-bit set over two 32-bit elements, low word first, so
  // 0x10b fits wholly in data[0]. The inheritable words stay zero from this initialisation.
  std::array<__user_cap_data_struct, 2> data{};
  data[0].effective = data[0].permitted = static_cast<std::uint32_t>(mask);
  data[1].effective = data[1].permitted = static_cast<std::uint32_t>(mask >> 32);
  if (::syscall(SYS_capset, &header, data.data()) != 0) return fail_errno();
  return {};
}

Status prctl_checked(int option, unsigned long a2) {
  if (::prctl(option, a2, 0UL, 0UL, 0UL) < 0) return fail_errno();
  return {};
}

// Whether a directory holds anything besides "." and "..".
Result<bool> directory_has_entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return fail_errno();
  bool found = false;
  // readdir returns null at the end and on an error alike; only errno tells them apart. It is
  // therefore cleared here and saved before closedir can change it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  int read_error = errno;
  ::closedir(dir);
  if (!found && read_error != 0) return fail_os(read_error);
  return found;
}

Status detach_one_view(std::string_view view) {
  std::string path(view);
  int detached = 0;
  // Mounts can be stacked on one path, so each detach may uncover another and the path is
  // inspected afresh. An absent path counts as success.
  for (;;) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return fail_errno();
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(ErrorKind::PermissionDenied, "executor system view is not a real directory");
    }
    if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
      if (++detached > kStackedMountLimit) {
        return fail(ErrorKind::PermissionDenied, "too many stacked executor system mounts");
      }
      continue;
    }
    // EINVAL is the answer for a directory that is not a mount point. What remains must be empty,
    // since files in the bare directory would still be visible.
    if (errno != EINVAL) return fail_errno();
    auto entries = directory_has_entries(path.c_str());
    if (!entries) return std::unexpected(entries.error());
    if (*entries) {
      return fail(ErrorKind::PermissionDenied,
                  fmt::format("executor system view {} is not empty after detach", path));
    }
    return {};
  }
}

std::string describe_snapshot(const std::optional<CapabilitySnapshot>& snapshot) {
  if (!snapshot) return "None";
  return fmt::format("Some(({:x}, {:x}))", snapshot->effective, snapshot->permitted);
}

}  // namespace

Status isolate_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    Error cause = Error::last_os();
    return fail(cause.kind(), fmt::format("cannot isolate executor mount namespace: {}", cause.message()));
  }
  // A new namespace copies the propagation type of its mounts. Left shared, the later remounts and
  // detaches could spread to the namespace it came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Error cause = Error::last_os();
    return fail(cause.kind(), fmt::format("cannot make executor mounts private: {}", cause.message()));
  }
  return {};
}

Result<UniqueFd> verify_and_remount_data_root(std::uint64_t expected_dev, std::uint64_t expected_ino) {
  UniqueFd fd(::open("/data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (static_cast<std::uint64_t>(st.st_dev) != expected_dev ||
      static_cast<std::uint64_t>(st.st_ino) != expected_ino) {
    return fail(ErrorKind::InvalidData, "file identity or revision changed");
  }
  struct statvfs vfs{};
  if (::fstatvfs(fd.get(), &vfs) != 0) return fail_errno();
  // A bind remount sets the per-mount flags afresh: a read-only /data remounted without MS_RDONLY
  // would become writable.
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (vfs.f_flag & ST_RDONLY) flags |= MS_RDONLY;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (::mount(nullptr, "/data", nullptr, flags, nullptr) != 0) return fail_errno();
  // Read through the descriptor opened before the remount, which proves that the flags reached the
  // mount whose identity was checked.
  if (::fstatvfs(fd.get(), &vfs) != 0) return fail_errno();
  constexpr unsigned long kRequired = ST_NOSUID | ST_NODEV | ST_NOEXEC;
  if ((vfs.f_flag & kRequired) != kRequired) {
    return fail(ErrorKind::PermissionDenied, "unsafe data mount flags");
  }
  return fd;
}

Status detach_system_views() {
  for (auto view : kSystemViews) {
    if (auto status = detach_one_view(view); !status) return status;
  }
  return {};
}

std::optional<CapabilitySnapshot> read_capabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  std::array<__user_cap_data_struct, 2> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return std::nullopt;
  CapabilitySnapshot snapshot;
  snapshot.effective = data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
  snapshot.permitted = data[0].permitted | (static_cast<std::uint64_t>(data[1].permitted) << 32);
  return snapshot;
}

Result<unsigned> restrict_bounding_set(unsigned first, unsigned end) {
  unsigned known = 0;
  for (unsigned c = first; c < end; ++c) {
    // The call gives 1 for present, 0 for dropped and EINVAL for a number the kernel does not
    // know. If the kernel's last capability is 40, the range 0 to 64 returns 41.
    int present = ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(c), 0UL, 0UL, 0UL);
    if (present == 1) {
      if (!in_keep_set(c) && ::prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(c), 0UL, 0UL, 0UL) != 0) {
        return fail_errno();
      }
      known = c + 1;
    } else if (present == 0) {
      known = c + 1;
    } else if (errno != EINVAL) {
      return fail_errno();
    }
  }
  return known;
}

bool bounding_set_is_exact(unsigned first, unsigned end) {
  for (unsigned c = first; c < end; ++c) {
    int present = ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(c), 0UL, 0UL, 0UL);
    // An unknown number reads as -1 and fails the comparison, so `end` must not exceed the count
    // returned by restrict_bounding_set.
    if (present != (in_keep_set(c) ? 1 : 0)) return false;
  }
  return true;
}

Status switch_to_executor_identity(std::uint32_t run_uid, std::uint32_t run_gid) {
  if (auto s = prctl_checked(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL); !s) return s;
  if (auto s = prctl_checked(PR_SET_NO_NEW_PRIVS, 1); !s) return s;
  // Without this flag, leaving UID 0 would also clear the permitted set, and nothing could be
  // raised again afterwards.
  if (auto s = prctl_checked(PR_SET_KEEPCAPS, 1); !s) return s;
  // Raw system calls: they act on this thread only, which is the whole
  // process at this point.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return fail_errno();
  // Groups change before the user, because the effective capabilities this needs are lost on
  // leaving UID 0.
  if (::syscall(SYS_setresgid, run_gid, run_gid, run_gid) != 0) return fail_errno();
  auto before = read_capabilities();
  if (::syscall(SYS_setresuid, run_uid, run_uid, run_uid) != 0) {
    Error cause = Error::last_os();
    return fail(cause.kind(),
                fmt::format("setresuid({}) failed (euid={}, egid={}, capabilities before UID transition={}): {}",
                            run_uid, ::geteuid(), ::getegid(), describe_snapshot(before), cause.message()));
  }
  auto after = read_capabilities();
  if (!after || (after->permitted & kTransitionCapabilities) != kTransitionCapabilities) {
    return fail(ErrorKind::PermissionDenied,
                "executor lacks permitted capabilities needed for final capability restriction");
  }
  // Makes SETPCAP effective, which dropping from the bounding set requires. It is given up again
  // once the bounding set is done.
  if (auto s = set_capabilities(kTransitionCapabilities); !s) return s;
  auto known = restrict_bounding_set(0, 64);
  if (!known) return std::unexpected(known.error());
  if (auto s = set_capabilities(kKeepCapabilities); !s) return s;
  if (auto s = prctl_checked(PR_SET_KEEPCAPS, 0); !s) return s;
  // Set after the ID changes, since those can reset the dumpable attribute.
  if (auto s = prctl_checked(PR_SET_DUMPABLE, 0); !s) return s;

  const char* const kFinalMismatch = "executor final capability verification failed";
  // The highest kept capability is 3, so fewer than 4 known numbers could not cover the keep set.
  if (*known < 4 || !bounding_set_is_exact(0, *known)) return fail(ErrorKind::PermissionDenied, kFinalMismatch);
  auto final_caps = read_capabilities();
  if (!final_caps || final_caps->effective != kKeepCapabilities || final_caps->permitted != kKeepCapabilities) {
    return fail(ErrorKind::PermissionDenied, kFinalMismatch);
  }
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0UL, 0UL, 0UL, 0UL) != 1) return fail(ErrorKind::PermissionDenied, kFinalMismatch);

  if (::geteuid() != run_uid || ::getegid() != run_gid || ::getgroups(0, nullptr) != 0) {
    return fail(ErrorKind::PermissionDenied, "executor identity verification failed");
  }
  return {};
}

}  // namespace quillet
