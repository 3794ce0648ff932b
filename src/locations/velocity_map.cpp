#include "velocity_map.h"

#include "location_model.h"
#include "series_analysis.h"
#include "series_model_fit.h"
#include "series_reader.h"
#include "work_pool.h"

#include <QFile>
#include <QFileInfo>

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// The normal equations square the condition of the design: a pivot below this share of its
// diagonal (a column of which less than 1/100 of its length is its own) would cost more digits
// than the maps may lose. Such a pixel (a short span with the seasonal terms, dates bunched by
// gaps) is fitted by the chart's own QR from its values instead, which also decides, as the chart
// does, whether the dates tell the terms apart at all.
constexpr double PIVOT_TOLERANCE = 1e-4;

// Below this share of Σy², Σr² = Σy² − cᵀAᵀy keeps fewer than nine of its digits through rounding.
constexpr double RESIDUAL_SHARE = 1e-7;

// About this many bytes of samples (every date of one tile) are held at once by one task.
constexpr int64_t TILE_BYTES = int64_t(32) << 20;

// Pixels accumulated together: their sums stay in the nearest caches over all dates, and each date
// is read in runs of a few kilobytes.
constexpr int CHUNK = 1024;

constexpr int MAX_TERMS = 6;

SeriesModelSpec spec_of(VelocityModel model) {
  SeriesModelSpec s;
  s.kind = model == VelocityModel::Seasonal ? SeriesModelKind::Seasonal : SeriesModelKind::Linear;
  return s;
}

// The span's design: one row per date, and the products of all of them.
struct Design {
  int dates = 0;                     // D
  int terms = 0;                     // P
  int words = 0;                     // 64-bit words of a date mask
  std::vector<double> rows;          // D × P
  std::vector<double> x_ms;          // D
  std::vector<uint64_t> all_dates;   // every date of the span
  std::vector<uint64_t> references;  // the reference dates among them
  int reference_count = 0;
  std::array<double, MAX_TERMS * MAX_TERMS> full{};  // Σ a·aᵀ over the span, P × P
  std::array<double, MAX_TERMS * MAX_TERMS> full_inverse{};
  bool full_ok = false;
  SeriesModelSpec spec;
};

// G⁻¹ of a symmetric positive matrix by its Cholesky factor; false when a pivot is too small.
bool inverse_of(const double* g, int p, double* inv) {
  double l[MAX_TERMS * MAX_TERMS] = {};
  for (int j = 0; j < p; ++j) {
    double d = g[j * p + j];
    for (int k = 0; k < j; ++k) d -= l[j * p + k] * l[j * p + k];
    if (!(d > PIVOT_TOLERANCE * g[j * p + j])) return false;
    l[j * p + j] = std::sqrt(d);
    for (int i = j + 1; i < p; ++i) {
      double s = g[i * p + j];
      for (int k = 0; k < j; ++k) s -= l[i * p + k] * l[j * p + k];
      l[i * p + j] = s / l[j * p + j];
    }
  }
  // M = L⁻¹ (lower), then G⁻¹ = MᵀM.
  double m[MAX_TERMS * MAX_TERMS] = {};
  for (int j = 0; j < p; ++j) {
    m[j * p + j] = 1.0 / l[j * p + j];
    for (int i = j + 1; i < p; ++i) {
      double s = 0;
      for (int k = j; k < i; ++k) s -= l[i * p + k] * m[k * p + j];
      m[i * p + j] = s / l[i * p + i];
    }
  }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0;
      for (int k = std::max(i, j); k < p; ++k) s += m[k * p + i] * m[k * p + j];
      inv[i * p + j] = s;
    }
  return true;
}

Design make_design(const std::vector<VelocityDate>& dates, const std::vector<int>& span, VelocityModel model) {
  Design d;
  d.dates = int(span.size());
  d.terms = velocity_model_terms(model);
  d.words = (d.dates + 63) / 64;
  d.all_dates.assign(size_t(d.words), 0);
  d.references.assign(size_t(d.words), 0);
  const SeriesModelSpec spec = spec_of(model);
  // Centred on the span: the velocity column on the scale of the dates' spread. The centre does
  // not change the velocity, the amplitudes or their errors, only the offset, which no map shows.
  double t0 = 0;
  for (int i : span) t0 += ms_to_years(dates[size_t(i)].x_ms);
  if (!span.empty()) t0 /= double(span.size());
  std::vector<double> g(size_t(d.terms) * size_t(d.terms), 0);
  for (int k = 0; k < d.dates; ++k) {
    const VelocityDate& date = dates[size_t(span[size_t(k)])];
    const std::vector<double> row = model_design_row(spec, date.x_ms, t0);
    d.rows.insert(d.rows.end(), row.begin(), row.end());
    d.x_ms.push_back(date.x_ms);
    d.all_dates[size_t(k / 64)] |= uint64_t(1) << (k % 64);
    if (date.reference) {
      d.references[size_t(k / 64)] |= uint64_t(1) << (k % 64);
      ++d.reference_count;
    }
    for (int i = 0; i < d.terms; ++i)
      for (int j = 0; j < d.terms; ++j) g[size_t(i * d.terms + j)] += row[size_t(i)] * row[size_t(j)];
  }
  std::copy(g.begin(), g.end(), d.full.begin());
  d.full_ok = d.dates >= d.terms && inverse_of(g.data(), d.terms, d.full_inverse.data());
  d.spec = spec;
  return d;
}

// The sums of one chunk of pixels over the dates read.
template <int P>
struct Sums {
  double y[P][CHUNK];
  double yy[CHUNK];
};

// The pixel's own samples in a tile: date r of the reads at samples[r · stride].
template <typename T>
struct PixelSamples {
  const T* samples;
  size_t stride;
  const std::vector<int>& read_k;
  const std::vector<char>& has_nodata;
  const std::vector<T>& nodata;
};

// The chart's fit of the pixel's series, from its values.
template <typename T>
void fit_from_values(const Design& d, const PixelSamples<T>& px, int count, VelocityMaps& out, size_t at,
                     bool seasonal) {
  SeriesValues values(size_t(d.dates));
  for (int k = 0; k < d.dates; ++k)
    if (count > 0 && (d.references[size_t(k / 64)] >> (k % 64) & 1)) values[size_t(k)] = 0.0;
  for (size_t r = 0; r < px.read_k.size(); ++r) {
    const T v = px.samples[r * px.stride];
    if (std::fabs(v) <= std::numeric_limits<T>::max() && !(px.has_nodata[r] && v == px.nodata[r]))
      values[size_t(px.read_k[r])] = double(v);
  }
  const ModelFit fit = fit_series_model(d.x_ms, values, d.spec);
  if (!fit.ok()) return;
  out.velocity[at] = fit.velocity();
  out.velocity_sigma[at] = fit.velocity_sigma();
  if (seasonal) {
    out.annual_amplitude[at] = fit.annual_amplitude();
    out.annual_amplitude_sigma[at] = fit.annual_amplitude_sigma();
  }
}

// Σr² of the pixel's values around the fit `c` (the reference dates, where the pixel has a value,
// at 0), straight from the samples.
template <typename T, int P>
double residual_sum(const Design& d, const PixelSamples<T>& px, const double* c, bool with_references) {
  const auto model_at = [&](int k) {
    const double* a = d.rows.data() + size_t(k) * P;
    double m = 0;
    for (int i = 0; i < P; ++i) m += a[i] * c[i];
    return m;
  };
  double ssr = 0;
  if (with_references)
    for (int k = 0; k < d.dates; ++k)
      if (d.references[size_t(k / 64)] >> (k % 64) & 1) ssr += model_at(k) * model_at(k);
  for (size_t r = 0; r < px.read_k.size(); ++r) {
    const T v = px.samples[r * px.stride];
    if (!(std::fabs(v) <= std::numeric_limits<T>::max()) || (px.has_nodata[r] && v == px.nodata[r])) continue;
    const double res = double(v) - model_at(px.read_k[r]);
    ssr += res * res;
  }
  return ssr;
}

// One pixel's fit from its sums and its mask of dates with a value.
template <typename T, int P>
void solve_pixel(const Design& d, const Sums<P>& s, int jj, const uint64_t* mask, size_t mask_stride,
                 const PixelSamples<T>& px, VelocityMaps& out, size_t at, bool seasonal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The reference dates' bits are set from the start; they count once the pixel has a value.
  int marked = 0;
  for (int w = 0; w < d.words; ++w) marked += std::popcount(mask[size_t(w) * mask_stride]);
  const int read_valid = marked - d.reference_count;
  const int n = read_valid > 0 ? marked : 0;
  out.points[at] = uint16_t(std::min(n, 65535));
  out.velocity[at] = out.velocity_sigma[at] = nan;
  if (seasonal) out.annual_amplitude[at] = out.annual_amplitude_sigma[at] = nan;
  if (n < P) return;
  double inv_local[P * P];
  const double* inv = nullptr;
  if (n == d.dates) {
    if (!d.full_ok) return fit_from_values(d, px, read_valid, out, at, seasonal);
    inv = d.full_inverse.data();
  } else {
    // The products of the pixel's dates: summed over the dates with a value, or the span's minus
    // those of the missing dates, whichever are fewer.
    double g[P * P] = {};
    const bool sum_valid = 2 * n <= d.dates;
    for (int w = 0; w < d.words; ++w) {
      uint64_t bits = mask[size_t(w) * mask_stride];
      if (!sum_valid) bits = ~bits & d.all_dates[size_t(w)];
      while (bits) {
        const int k = w * 64 + std::countr_zero(bits);
        bits &= bits - 1;
        const double* a = d.rows.data() + size_t(k) * P;
        for (int i = 0; i < P; ++i)
          for (int j = 0; j <= i; ++j) g[i * P + j] += a[i] * a[j];
      }
    }
    if (!sum_valid)
      for (int i = 0; i < P * P; ++i) g[i] = d.full[size_t(i)] - g[i];
    for (int i = 0; i < P; ++i)
      for (int j = i + 1; j < P; ++j) g[i * P + j] = g[j * P + i];
    if (!inverse_of(g, P, inv_local)) return fit_from_values(d, px, read_valid, out, at, seasonal);
    inv = inv_local;
  }
  double c[P];
  double explained = 0;
  for (int i = 0; i < P; ++i) {
    double v = 0;
    for (int j = 0; j < P; ++j) v += inv[i * P + j] * s.y[j][jj];
    c[i] = v;
  }
  for (int i = 0; i < P; ++i) explained += c[i] * s.y[i][jj];
  double ssr = s.yy[jj] - explained;
  // Residuals far below the values (a large offset, little noise) are not the difference of the two
  // sums, whose rounding is then larger than they are: summed from the pixel's values instead.
  if (ssr < RESIDUAL_SHARE * s.yy[jj]) ssr = residual_sum<T, P>(d, px, c, read_valid > 0);
  ssr = std::max(0.0, ssr);
  const double s2 = n > P ? ssr / double(n - P) : std::nan("");
  out.velocity[at] = c[1];
  out.velocity_sigma[at] = std::sqrt(s2 * inv[1 * P + 1]);
  if (seasonal && P >= 4) {
    const double a = c[2], b = c[3], amp = std::hypot(a, b);
    out.annual_amplitude[at] = amp;
    if (amp > 0) {
      const double var =
          s2 * (a * a * inv[2 * P + 2] + b * b * inv[3 * P + 3] + 2 * a * b * inv[2 * P + 3]) / (amp * amp);
      out.annual_amplitude_sigma[at] = std::sqrt(var);
    }
  }
}

// One date's samples into the sums of a chunk: the loop that takes the time, written so that the
// compiler makes it vector code (no aliasing, no branch).
template <typename T, int P>
void accumulate(const T* __restrict x, int n, const double* a_in, bool hn, T nd, int bit, Sums<P>& s,
                uint64_t* __restrict mw) {
  double a[P];
  for (int q = 0; q < P; ++q) a[q] = a_in[q];
  double* __restrict yy = s.yy;
  // No declared value: one that no sample equals.
  const T none = hn ? nd : std::numeric_limits<T>::quiet_NaN();
  for (int jj = 0; jj < n; ++jj) {
    const T v = x[jj];
    // Not finite (NaN fails the comparison too), or the declared no-data value: no value.
    const bool ok = (std::fabs(v) <= std::numeric_limits<T>::max()) & !(v == none);
    const double y = double(ok ? v : T(0));
    for (int q = 0; q < P; ++q) s.y[q][jj] += a[q] * y;
    yy[jj] += y * y;
    mw[jj] |= uint64_t(ok) << bit;
  }
}

// The dates read for a tile: one block of `pixels` samples per date, one after the other.
template <typename T, int P>
void fit_tile(const Design& d, const std::vector<int>& read_k, const std::vector<const RasterBand*>& bands,
              const T* samples, int pixels, int width, const QRect& tile, VelocityMaps& out, bool seasonal) {
  const int reads = int(read_k.size());
  std::vector<T> nodata(static_cast<size_t>(reads));
  std::vector<char> has_nodata(static_cast<size_t>(reads));
  for (int r = 0; r < reads; ++r) {
    has_nodata[size_t(r)] = bands[size_t(r)]->has_nodata();
    nodata[size_t(r)] = T(bands[size_t(r)]->nodata());
  }
  auto sums = std::make_unique<Sums<P>>();
  std::vector<uint64_t> mask(size_t(d.words) * CHUNK);
  const int region_x = out.region.x(), region_y = out.region.y(), region_w = out.region.width();
  for (int j0 = 0; j0 < pixels; j0 += CHUNK) {
    const int n = std::min(CHUNK, pixels - j0);
    Sums<P>& s = *sums;
    for (int q = 0; q < P; ++q) std::fill_n(s.y[q], n, 0.0);
    std::fill_n(s.yy, n, 0.0);
    for (int w = 0; w < d.words; ++w) std::fill_n(mask.data() + size_t(w) * CHUNK, n, d.references[size_t(w)]);
    for (int r = 0; r < reads; ++r) {
      const int k = read_k[size_t(r)];
      const T* x = samples + size_t(r) * size_t(pixels) + size_t(j0);
      const double* a = d.rows.data() + size_t(k) * P;
      const int bit = k % 64;
      uint64_t* mw = mask.data() + size_t(k / 64) * CHUNK;
      const bool hn = has_nodata[size_t(r)];
      const T nd = nodata[size_t(r)];
      accumulate<T, P>(x, n, a, hn, nd, bit, s, mw);
    }
    for (int jj = 0; jj < n; ++jj) {
      const int j = j0 + jj;
      const int row = tile.y() + j / width, col = tile.x() + j % width;
      const size_t at = size_t(row - region_y) * size_t(region_w) + size_t(col - region_x);
      const PixelSamples<T> px{samples + j, size_t(pixels), read_k, has_nodata, nodata};
      solve_pixel<T, P>(d, s, jj, mask.data() + jj, CHUNK, px, out, at, seasonal);
    }
  }
}

template <typename T>
void fit_tile_any(const Design& d, const std::vector<int>& read_k, const std::vector<const RasterBand*>& bands,
                  const T* samples, int pixels, int width, const QRect& tile, VelocityMaps& out, bool seasonal) {
  if (d.terms == 2)
    fit_tile<T, 2>(d, read_k, bands, samples, pixels, width, tile, out, seasonal);
  else
    fit_tile<T, 6>(d, read_k, bands, samples, pixels, width, tile, out, seasonal);
}

// Tiles of the region on the files' block grid, holding about TILE_BYTES of samples of all dates.
std::vector<QRect> plan_tiles(const QRect& region, QSize block, int raster_cols, int reads, size_t sample_bytes) {
  const int bw = std::max(1, block.width()), bh = std::max(1, block.height());
  const int64_t budget = std::max<int64_t>(1, TILE_BYTES / int64_t(sample_bytes) / std::max(1, reads));
  // A file of whole-width strips is read a band of rows at a time; a tiled file a column of blocks.
  const int cols = bw < raster_cols ? bw : region.width();
  int rows = int(std::clamp<int64_t>(budget / std::max(1, cols), 1, std::max(1, region.height())));
  if (rows >= bh) rows = rows / bh * bh;
  std::vector<QRect> tiles;
  const int y_first = region.y() / rows * rows;
  const int x_first = bw < raster_cols ? region.x() / cols * cols : region.x();
  for (int y = y_first; y < region.y() + region.height(); y += rows)
    for (int x = x_first; x < region.x() + region.width(); x += cols) {
      const QRect t = QRect(x, y, cols, rows).intersected(region);
      if (!t.isEmpty()) tiles.push_back(t);
    }
  return tiles;
}

}  // namespace

int velocity_model_terms(VelocityModel model) {
  return model_terms(spec_of(model));
}

std::vector<int> velocity_span_dates(const std::vector<VelocityDate>& dates, const VelocitySpan& span) {
  std::vector<int> out;
  for (size_t i = 0; i < dates.size(); ++i)
    if (span.contains(dates[i].x_ms)) out.push_back(int(i));
  return out;
}

VelocityResult compute_velocity_maps(const std::vector<VelocityDate>& dates, const VelocitySpan& span,
                                     VelocityModel model, const QRect& region, const std::atomic<bool>* stop,
                                     const VelocityProgress& progress, WorkPool* pool) {
  VelocityResult result;
  const std::vector<int> in_span = velocity_span_dates(dates, span);
  const Design design = make_design(dates, in_span, model);
  std::vector<int> read_k;
  std::vector<const RasterBand*> bands;
  for (int k = 0; k < int(in_span.size()); ++k) {
    const VelocityDate& date = dates[size_t(in_span[size_t(k)])];
    if (date.reference) continue;
    if (!date.band) {
      result.error = QStringLiteral("no values for %1").arg(date.path);
      return result;
    }
    read_k.push_back(k);
    bands.push_back(&*date.band);
  }
  const RasterBand* first = nullptr;
  for (const VelocityDate& date : dates)
    if (date.band) {
      first = &*date.band;
      break;
    }
  const QRect area = first ? region.intersected(QRect(0, 0, first->cols(), first->rows())) : QRect();
  for (const RasterBand* b : bands)
    if (b->rows() != first->rows() || b->cols() != first->cols()) {
      result.error = QStringLiteral("the files of the stack differ in size");
      return result;
    }
  VelocityMaps& maps = result.maps;
  maps.region = area;
  maps.dates = design.dates;
  const size_t count = size_t(std::max(0, area.width())) * size_t(std::max(0, area.height()));
  const bool seasonal = model == VelocityModel::Seasonal;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  maps.velocity.assign(count, nan);
  maps.velocity_sigma.assign(count, nan);
  if (seasonal) {
    maps.annual_amplitude.assign(count, nan);
    maps.annual_amplitude_sigma.assign(count, nan);
  }
  maps.points.assign(count, 0);
  result.status = VelocityResult::Status::Ok;
  if (count == 0 || bands.empty()) return result;

  const bool single = std::all_of(bands.begin(), bands.end(),
                                  [](const RasterBand* b) { return b->precision() == RasterBand::Precision::Single; });
  const size_t sample_bytes = single ? sizeof(float) : sizeof(double);
  const std::vector<QRect> tiles =
      plan_tiles(area, bands.front()->block_size(), bands.front()->cols(), int(bands.size()), sample_bytes);
  const int64_t total = int64_t(tiles.size()) * int64_t(bands.size());
  std::atomic<int64_t> done{0};
  std::mutex report_m;
  std::atomic<bool> failed{false};
  QString failure;
  const auto stopped = [&] { return (stop && stop->load(std::memory_order_relaxed)) || failed.load(); };

  // The tiles' sample buffers, taken and given back by the tasks: fresh pages for every tile cost
  // as much as the fits (the system zeroes each page it hands out).
  struct Buffers {
    std::vector<float, UninitAllocator<float>> f;
    std::vector<double, UninitAllocator<double>> g;
  };
  std::mutex buffers_m;
  std::vector<std::unique_ptr<Buffers>> free_buffers;
  const auto run_tile = [&](int t) {
    if (stopped()) return;
    const QRect tile = tiles[size_t(t)];
    const int pixels = tile.width() * tile.height();
    std::unique_ptr<Buffers> buffers;
    {
      std::lock_guard lock(buffers_m);
      if (!free_buffers.empty()) {
        buffers = std::move(free_buffers.back());
        free_buffers.pop_back();
      }
    }
    if (!buffers) buffers = std::make_unique<Buffers>();
    struct GiveBack {
      std::unique_ptr<Buffers>& b;
      std::mutex& m;
      std::vector<std::unique_ptr<Buffers>>& list;
      ~GiveBack() {
        std::lock_guard lock(m);
        list.push_back(std::move(b));
      }
    } give_back{buffers, buffers_m, free_buffers};
    auto& f = buffers->f;
    auto& g = buffers->g;
    if (single)
      f.resize(size_t(pixels) * bands.size());
    else
      g.resize(size_t(pixels) * bands.size());
    for (size_t r = 0; r < bands.size(); ++r) {
      if (stopped()) return;
      const bool ok =
          single ? bands[r]->read_rows(tile.y(), tile.height(), tile.x(), tile.width(), f.data() + r * size_t(pixels))
                 : bands[r]->read_rows(tile.y(), tile.height(), tile.x(), tile.width(), g.data() + r * size_t(pixels));
      if (!ok) {
        std::lock_guard lock(report_m);
        if (!failed.exchange(true))
          failure =
              QStringLiteral("part of the file cannot be read: %1").arg(dates[size_t(in_span[size_t(read_k[r])])].path);
        return;
      }
      const int64_t now = done.fetch_add(1) + 1;
      if (progress) {
        std::lock_guard lock(report_m);
        progress(now, total);
      }
    }
    if (single)
      fit_tile_any<float>(design, read_k, bands, f.data(), pixels, tile.width(), tile, maps, seasonal);
    else
      fit_tile_any<double>(design, read_k, bands, g.data(), pixels, tile.width(), tile, maps, seasonal);
  };
  WorkPool& p = pool ? *pool : WorkPool::shared();
  p.parallel_for(int(tiles.size()), run_tile);
  if (failed) {
    result.status = VelocityResult::Status::Failed;
    result.error = failure;
  } else if (stop && stop->load()) {
    result.status = VelocityResult::Status::Cancelled;
  }
  if (!result.ok()) result.maps = VelocityMaps{};
  return result;
}

std::optional<VelocityStack> open_velocity_stack(const QString& folder, QString* error) {
  const auto fail = [error](const QString& why) -> std::optional<VelocityStack> {
    if (error) *error = why;
    return std::nullopt;
  };
  LocationModel model;
  model.set_data_dir(folder);
  const QMap<QString, QString> real_dates = model.get_real_dates();
  if (real_dates.isEmpty())
    return fail(QStringLiteral("no time-series files (*.ts.cm.data.geo.tif) in %1").arg(folder));
  GDALAllRegister();
  // The dates, and the reference date, exactly as the chart takes them.
  const SeriesReader reader(real_dates, 1);
  VelocityStack stack;
  bool have_grid = false;
  for (const SeriesReader::Date& d : reader.dates()) {
    VelocityDate date;
    date.text = d.text;
    date.x_ms = double(d.x_ms);
    date.reference = d.reference;
    date.path = d.path;
    if (!d.reference) {
      CPLErrorReset();
      GDALDataset* raw = GDALDataset::Open(QFile::encodeName(d.path).constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
      if (!raw)
        return fail(QStringLiteral("cannot be read as a GeoTIFF: %1: %2")
                        .arg(d.path, QString::fromUtf8(CPLGetLastErrorMsg()).simplified()));
      std::shared_ptr<GDALDataset> ds(raw, [](GDALDataset* p) { GDALClose(p); });
      double gt[6] = {0, 1, 0, 0, 0, 1};
      const bool has_gt = ds->GetGeoTransform(gt) == CE_None;
      const GeoTransform aff = has_gt ? GeoTransform::from_gdal(gt) : GeoTransform{};
      const char* wkt = ds->GetProjectionRef();
      const QString crs = wkt ? QString::fromUtf8(wkt) : QString();
      if (!have_grid) {
        stack.rows = ds->GetRasterYSize();
        stack.cols = ds->GetRasterXSize();
        stack.aff = aff;
        stack.crs = crs;
        have_grid = true;
      } else if (ds->GetRasterYSize() != stack.rows || ds->GetRasterXSize() != stack.cols || !(aff == stack.aff) ||
                 crs != stack.crs) {
        return fail(QStringLiteral("the grid of %1 differs from the other dates'").arg(d.path));
      }
      QString why;
      date.band = RasterBand::open_windowed(ds, 1, std::make_shared<std::mutex>(), &why, d.path);
      if (!date.band) return fail(QStringLiteral("cannot be read: %1: %2").arg(d.path, why));
    }
    stack.dates.push_back(std::move(date));
  }
  if (!have_grid) return fail(QStringLiteral("no time-series files (*.ts.cm.data.geo.tif) in %1").arg(folder));
  return stack;
}
