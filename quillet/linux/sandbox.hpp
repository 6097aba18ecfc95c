// Confinement of the executor before it serves anything: the activated
// listening socket, a private mount namespace, the hardened /data mount, the
// detached system views and the switch to the executor account with its
// three capabilities. All of it runs on the main thread before any other
// thread exists.
#pragma once

#include <cstdint>
#include <optional>

#include "quillet/error.hpp"
#include "quillet/fd.hpp"

namespace quillet {

constexpr int kActivationFd = 3;

// Capability masks (low word first).
constexpr std::uint64_t kKeepCapabilities = 0xb;         // CHOWN, DAC_OVERRIDE, FOWNER
constexpr std::uint64_t kTransitionCapabilities = 0x10b;  // keep set plus SETPCAP

struct CapabilitySnapshot {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
};

// Descriptor 3 as handed over by the service manager, made close-on-exec and
// non-blocking after its checks.
Result<UniqueFd> take_activation_socket();

Status isolate_mount_namespace();

// Opens /data without following a link, checks its identity and bind-remounts
// it nosuid, nodev, noexec (keeping read-only and access-time flags).
Result<UniqueFd> verify_and_remount_data_root(std::uint64_t expected_dev, std::uint64_t expected_ino);

// Removes /proc, /sys and /dev from the namespace.
Status detach_system_views();

Status switch_to_executor_identity(std::uint32_t run_uid, std::uint32_t run_gid);

// The calling thread's capabilities; empty when capget fails.
std::optional<CapabilitySnapshot> read_capabilities();

// Drops every capability in [first, end) that is not kept from the bounding
// set; returns the highest number the kernel knows plus one.
Result<unsigned> restrict_bounding_set(unsigned first, unsigned end);

// Whether the bounding set within [first, end) is exactly the keep set.
bool bounding_set_is_exact(unsigned first, unsigned end);

}  // namespace quillet
