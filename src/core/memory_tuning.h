#pragma once

// How the C library hands memory back to the system. A composition pass allocates and frees
// pictures of tens of megabytes (display tiles of 2048², scaled layers, map pictures); returned to
// the system after every pass, each new one is faulted in page by page, which on a virtual machine
// costs more than composing it. Called once at start-up, before any picture exists.
namespace memory_tuning {

// Keeps freed large blocks in the process for reuse. Returns whether the allocator was tuned
// (false where the C library has no such settings, as on Windows, whose heap keeps them anyway).
bool keep_freed_blocks();

}  // namespace memory_tuning
