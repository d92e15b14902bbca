// Which failures to write the .tmp are retried after the pause, and which
// stop the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "TargetErrors.h"

namespace tavrel {
namespace {

// A network folder adds EIO, ESTALE and ECONNRESET to the errors that are retried, as a lost
// connection can come back. ENOTCONN stops the run on both kinds, and so do a full disk, a missing
// path and denied access.
TEST(TargetErrors, OnlyFailuresThatCanPassAreRetried) {
    const struct {
        int err;
        bool local, network;
    } cases[] = {
        {EINTR, true, true},    {EAGAIN, true, true},      {ETIMEDOUT, true, true},
        {ENOMEM, true, true},   {EMFILE, true, true},      {EIO, false, true},
        {ESTALE, false, true},  {ECONNRESET, false, true}, {ENOTCONN, false, false},
        {ENOSPC, false, false}, {EDQUOT, false, false},    {EROFS, false, false},
        {EACCES, false, false}, {EPERM, false, false},     {ELOOP, false, false},
        {EISDIR, false, false}, {ENOENT, false, false},    {EFBIG, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        EXPECT_EQ(TargetErrorPasses(c.err, false), c.local);
        EXPECT_EQ(TargetErrorPasses(c.err, true), c.network);
    }
    // A folder that does not exist counts as local, so the shorter list of retried errors applies
    // to it.
    EXPECT_FALSE(IsNetworkFolder("/proc"));
    EXPECT_FALSE(IsNetworkFolder("/no/such/folder"));
}

}  // namespace
}  // namespace tavrel
