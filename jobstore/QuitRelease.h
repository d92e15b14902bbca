// What a quick quit lets go of before the process ends. A process that ends
// while one of its threads is stuck in a read on a hung network share stays
// behind as a zombie until that read returns, and keeps every descriptor
// open meanwhile: the data folder's lock, the job file, the .tmp, even the
// window's display connection. So the quit paths close these themselves,
// first: the holders register here, and the quit calls ReleaseForQuit just
// before it ends the process.
#pragma once

#include <cstdint>
#include <functional>

namespace tavrel {

// Registers `release` and returns its ticket. Releases run in the reverse
// order of registration, so the data folder's lock, taken first, goes last.
// `release` must not call Register or Unregister.
uint64_t RegisterQuitRelease(std::function<void()> release);
// Forgets a release (its holder let go in the ordinary way); 0 is no ticket.
void UnregisterQuitRelease(uint64_t ticket);

// Runs every registered release once and forgets them, from any thread; a
// caller that comes while another one runs them waits for it.
void ReleaseForQuit();

}  // namespace tavrel
