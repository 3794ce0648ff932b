#include "image_pool.h"

#include <cstdlib>
#include <deque>
#include <mutex>

namespace image_pool {

namespace {

struct Block {
  void* data;
  std::size_t size;
};

// 256 MiB: a pass at a new zoom level over a window of two display tiles square replaces about
// that much; any more would only raise the process's resident size.
constexpr std::size_t DEFAULT_LIMIT = 256u << 20;

struct Pool {
  std::mutex mu;
  std::deque<Block> free;  // most recently returned last
  std::size_t kept = 0;
  std::size_t limit = DEFAULT_LIMIT;

  // Frees the longest unused blocks until the kept bytes fit `bound`. Called with `mu` held; the
  // blocks are released after it is let go.
  std::deque<Block> over(std::size_t bound) {
    std::deque<Block> out;
    while (kept > bound && !free.empty()) {
      kept -= free.front().size;
      out.push_back(free.front());
      free.pop_front();
    }
    return out;
  }
};

// Never destroyed: pictures may still be dropped while the program ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void release(std::deque<Block> blocks) {
  for (const Block& b : blocks) std::free(b.data);
}

struct Held {
  void* data;
  std::size_t size;
};

void give_back(void* info) {
  auto* h = static_cast<Held*>(info);
  Pool& p = pool();
  std::deque<Block> drop;
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (h->size <= p.limit) {
      p.free.push_back({h->data, h->size});
      p.kept += h->size;
      drop = p.over(p.limit);
    } else {
      drop.push_back({h->data, h->size});
    }
  }
  release(std::move(drop));
  delete h;
}

// A kept block of at least `size` bytes and not much more (a scaled layer of another zoom level
// must not pin a far larger one), the most recently returned first: its pages are the likeliest
// to be resident.
void* take(std::size_t size, std::size_t* got) {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.mu);
  for (auto it = p.free.rbegin(); it != p.free.rend(); ++it)
    if (it->size >= size && it->size - size <= size / 4) {
      void* data = it->data;
      *got = it->size;
      p.kept -= it->size;
      p.free.erase(std::next(it).base());
      return data;
    }
  return nullptr;
}

}  // namespace

QImage make(int w, int h, QImage::Format format) {
  if (w <= 0 || h <= 0) return QImage();
  const int depth = QImage::toPixelFormat(format).bitsPerPixel();
  if (depth != 32 && depth != 8) return QImage(w, h, format);
  // Rows aligned to 32 bits, as QImage's own.
  const qsizetype bpl = (qsizetype(w) * depth / 8 + 3) & ~qsizetype(3);
  const std::size_t size = std::size_t(bpl) * std::size_t(h);
  if (size < MIN_POOLED_BYTES) return QImage(w, h, format);
  std::size_t got = size;
  void* data = take(size, &got);
  if (!data) data = std::malloc(size);
  if (!data) {
    // Kept buffers of other sizes may be what stands in the way.
    std::deque<Block> all;
    {
      std::lock_guard<std::mutex> l(pool().mu);
      all = pool().over(0);
    }
    release(std::move(all));
    data = std::malloc(size);
    if (!data) return QImage();
  }
  auto* held = new Held{data, got};
  QImage img(static_cast<uchar*>(data), w, h, bpl, format, give_back, held);
  if (img.isNull()) give_back(held);
  return img;
}

void set_limit(std::size_t bytes) {
  Pool& p = pool();
  std::deque<Block> drop;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.limit = bytes;
    drop = p.over(bytes);
  }
  release(std::move(drop));
}

std::size_t limit() {
  std::lock_guard<std::mutex> l(pool().mu);
  return pool().limit;
}

std::size_t kept_bytes() {
  std::lock_guard<std::mutex> l(pool().mu);
  return pool().kept;
}

}  // namespace image_pool
