#include "tessil/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <regex>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Makes getrandom fail with `error` in this process from now on, as a seccomp filter of a
// sandbox or an old kernel does. Never undone: only for a forked child.
void refuse_getrandom(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(3);
}

} // namespace

TEST(Random, uuids_are_version_4_in_their_text_form_and_never_repeat) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = tessil::random_uuid();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// A source that keeps failing ends the start in the crash reporter's hands (the panic, which
// nothing catches at start-up) instead of a start that never ends.
TEST(RandomDeathTest, a_failing_entropy_source_panics_instead_of_retrying_for_ever) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        const std::string expected =
            "could not retrieve random bytes for uuid: " + std::string(std::strerror(error));
        EXPECT_DEATH(([error]() noexcept {
                         refuse_getrandom(error);
                         (void)tessil::random_hex(16);
                     }()),
                     expected);
        EXPECT_DEATH(([error]() noexcept {
                         refuse_getrandom(error);
                         (void)tessil::random_uuid();
                     }()),
                     expected);
    }
}
