/*
 * Turns names of system calls and errors into numbers, and installs a seccomp filter that makes
 * one call fail with a chosen error. The two lookups yield the values that refuse_system_call
 * takes. The filter looks at the architecture first and the call number second, and allows
 * whatever does not match both.
 */
#include "support/syscall_filter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>

namespace qm::test {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NativeArch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_system_call needs the audit architecture of this machine"
#endif

}  // namespace

std::optional<long> system_call_number(std::string_view name) {
    if (name == "pidfd_open")
        return SYS_pidfd_open;
    if (name == "faccessat2")
        return SYS_faccessat2;
    if (name == "getrandom")
        return SYS_getrandom;
    if (name == "renameat2")
        return SYS_renameat2;
    if (name == "copy_file_range")
        return SYS_copy_file_range;
    if (name == "flock")
        return SYS_flock;
    return std::nullopt;
}

std::optional<int> error_number(std::string_view name) {
    if (name == "ENOSYS")
        return ENOSYS;
    if (name == "EPERM")
        return EPERM;
    if (name == "ENOLCK")
        return ENOLCK;
    int value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    // The whole text has to be a number from 1 to SECCOMP_RET_DATA, the low 16 bits in which a
    // filter returns its errno: "38" gives 38, while "38x", "0" and "-1" give nullopt.
    if (ec != std::errc{} || end != name.data() + name.size() || value <= 0 ||
        static_cast<unsigned>(value) > SECCOMP_RET_DATA)
        return std::nullopt;
    return value;
}

bool refuse_system_call(long number, int error) {
    // Jump offsets count instructions to skip. The native architecture skips one, past the early
    // allow; a call number other than `number` skips one, past the error, to the last allow.
    sock_filter program[] = {
        // Calls of another architecture's table keep their numbers' other meaning: let them through.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without it only a privileged process may install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace qm::test
