#pragma once

#include <QImage>

#include <cstddef>

// Pixel buffers of the large pictures of a composition pass (display tiles of 2048² are 16 MiB,
// a scaled layer can be hundreds), kept for the next pass instead of being handed back to the
// system. Memory that a process touches for the first time costs a page fault per 4 KiB, and on
// the virtual machines analysts work on that was most of a zoom change: a pass made and dropped
// several hundred MiB of such pictures. The C library's allocator cannot be told to keep blocks
// above 32 MiB, and it unmaps a thread's heap once it is wholly free.
//
// Thread-safe: pictures are made on the work pool's threads and dropped on the GUI thread.
namespace image_pool {

// Below this size a picture comes from the ordinary allocator.
inline constexpr std::size_t MIN_POOLED_BYTES = 4u << 20;

// A picture of w × h in a 32-bit or 8-bit format, its pixels left as they come (like QImage's
// own constructor). Its buffer returns to the pool when the last copy of the picture goes. Null
// when no memory can be had.
QImage make(int w, int h, QImage::Format format);

// How many bytes the pool may hold while no picture uses them. Buffers beyond it are freed, the
// longest unused first. 0 frees every kept buffer now.
void set_limit(std::size_t bytes);
std::size_t limit();
// Bytes kept now, unused (tests, benchmarks).
std::size_t kept_bytes();

}  // namespace image_pool
