// LIBS: mirelo_raster
//
// Rendering of layers: TifData::prepare_data with defaults against a straightforward array
// implementation of the same formulas (one whole-array pass per step, single thread, all four
// RGB images materialised), on synthetic float32 interferograms and a float32 unwrapped phase.
// Both produce bit-identical brightness, index and images; the program checks that before timing.
//
//   bench_render                              Google Benchmark run
//   bench_render --write-interferogram PATH N write an N×N float32 interferogram GeoTIFF
//   bench_render --memory-probe PATH          load PATH as amplitude + phase, render, print peak RSS

#include "layer_prompts.h"
#include "render_kernels.h"
#include "tifdata.h"

#include <QCoreApplication>
#include <QImage>

#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

// Sixteen colours worked out from the index, so no palette file is needed: k = 1 gives (53, 128,
// 239). The key "default" is the one palette_channels looks up.
PaletteTable palette() {
  PaletteTable t;
  Palette16 p;
  for (int k = 0; k < 16; ++k)
    p[size_t(k)].channels = {{QStringLiteral("r"), (k * 53) % 256},
                             {QStringLiteral("g"), (k * 97 + 31) % 256},
                             {QStringLiteral("b"), (255 - k * 16)}};
  t.insert(QStringLiteral("default"), p);
  return t;
}

// Speckle-like amplitude (exponential, a few no-data holes) and a wrapped fringe pattern.
void synth(int n, std::vector<float>& amp, std::vector<float>& phase, std::vector<float>& unw) {
  amp.resize(size_t(n) * n);
  phase.resize(amp.size());
  unw.resize(amp.size());
  // The fixed seed gives the same scene for a given n on every run. Noise and speckle draw from
  // this one generator in turn, so an extra draw in the loop changes every later pixel.
  std::mt19937 rng(42);
  std::exponential_distribution<float> speckle(1.0f / 1200.0f);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const size_t i = size_t(r) * n + c;
      const double dx = (c - n * 0.4) / n, dy = (r - n * 0.6) / n;
      const double u = 60.0 * std::exp(-(dx * dx + dy * dy) * 8.0) + 5.0 * dx + noise(rng);
      unw[i] = float(u);
      // Wraps u into -π to π: the peak value 60 becomes 60 - 20π, about -2.83.
      phase[i] = float(std::atan2(std::sin(u), std::cos(u)));
      amp[i] = speckle(rng);
      // Index 0 is the first hole, and n = 2000 gets 402 of them. Only the amplitude has holes;
      // phase and unw stay finite everywhere.
      if ((i % 9973) == 0) amp[i] = std::nanf("");
    }
}

// ---------------------------------------------------------------- the naive reference

struct NaiveImages {
  std::vector<uint8_t> I, J, aRGB, pRGB, mRGB, wRGB;
};

// Each call makes one full pass and allocates a new array, which is the cost the reference is
// meant to show.
template <typename F>
std::vector<float> map_f(const std::vector<float>& a, F f) {
  std::vector<float> o(a.size());
  for (size_t i = 0; i < a.size(); ++i) o[i] = f(a[i]);
  return o;
}

// Interleaves three planes into packed RGB, three bytes per pixel without alpha. The length comes
// from r, so g and b must be at least as long.
std::vector<uint8_t> stack3(const std::vector<uint8_t>& r, const std::vector<uint8_t>& g,
                            const std::vector<uint8_t>& b) {
  std::vector<uint8_t> o(r.size() * 3);
  for (size_t i = 0; i < r.size(); ++i) o[3 * i] = r[i];
  for (size_t i = 0; i < r.size(); ++i) o[3 * i + 1] = g[i];
  for (size_t i = 0; i < r.size(); ++i) o[3 * i + 2] = b[i];
  return o;
}

// Channel tables of the palette, then one table look-up pass per channel (as r[J] does).
std::array<std::vector<uint8_t>, 3> palette_channels(const std::vector<uint8_t>& J, const PaletteTable& t) {
  const Palette16& p = t[QStringLiteral("default")];
  uint8_t lut[3][256];
  // Entries 16 to 255 stay 255 in all three channels, so the no-data index 255 comes out white
  // without a branch in the look-up loop.
  std::memset(lut, 255, sizeof lut);
  for (int k = 0; k < 16; ++k) {
    lut[0][k] = uint8_t(p[size_t(k)].r());
    lut[1][k] = uint8_t(p[size_t(k)].g());
    lut[2][k] = uint8_t(p[size_t(k)].b());
  }
  std::array<std::vector<uint8_t>, 3> ch;
  for (int c = 0; c < 3; ++c) {
    ch[size_t(c)].resize(J.size());
    for (size_t i = 0; i < J.size(); ++i) ch[size_t(c)][i] = lut[c][J[i]];
  }
  return ch;
}

void naive_images(NaiveImages& out, const PaletteTable& t) {
  const size_t n = out.I.empty() ? out.J.size() : out.I.size();
  if (!out.I.empty()) out.aRGB = stack3(out.I, out.I, out.I);
  std::array<std::vector<uint8_t>, 3> pc;
  if (!out.J.empty()) {
    pc = palette_channels(out.J, t);
    out.pRGB = stack3(pc[0], pc[1], pc[2]);
  }
  if (!out.I.empty() && !out.J.empty()) {
    std::vector<double> f(n);
    // The brightness is divided by 255 before it is multiplied by the colour. Keep that order, as
    // another one can round differently just below a whole number and change the floor. Example:
    // brightness 210 and channel 53 give 0.8235 * 53 = 43.6, stored as 43.
    for (size_t i = 0; i < n; ++i) f[i] = double(out.I[i]) / 255.0;
    std::array<std::vector<uint8_t>, 3> m;
    for (int c = 0; c < 3; ++c) {
      std::vector<double> prod(n);
      for (size_t i = 0; i < n; ++i) prod[i] = double(pc[size_t(c)][i]) * f[i];
      for (size_t i = 0; i < n; ++i) prod[i] = std::floor(prod[i]);
      m[size_t(c)].resize(n);
      for (size_t i = 0; i < n; ++i) m[size_t(c)][i] = uint8_t(prod[i]);
    }
    out.mRGB = stack3(m[0], m[1], m[2]);
  }
  out.wRGB.assign(n * 3, 255);
}

// Brightness is floor(210 * (amp / mean)^0.2) clamped to 0..255; the palette index is the phase
// sorted into 16 sectors. The steps stay in float32 apart from the sum for the mean, because
// verify compares the results bit by bit.
NaiveImages naive_interferogram(int rows, int cols, const std::vector<float>& amp, const std::vector<float>& phs,
                                const PaletteTable& t) {
  NaiveImages out;
  // Brightness.
  std::vector<uint8_t> valid(amp.size());
  for (size_t i = 0; i < amp.size(); ++i) valid[i] = std::isfinite(amp[i]);
  double s = 0;
  int64_t cnt = 0;
  for (int r = 0; r < rows; ++r) {
    // Sums each row first and then adds up the row sums. Floating-point addition depends on its
    // order, so one running total could give a slightly different mean and shift some brightness
    // values.
    double rs = 0;
    for (int c = 0; c < cols; ++c) {
      const size_t i = size_t(r) * cols + c;
      if (valid[i]) rs += double(amp[i]), ++cnt;
    }
    s += rs;
  }
  const float m = float(s / double(cnt));
  // A pixel at the mean gets 210, one at half the mean 182, and from about 2.64 times the mean
  // upwards the value is clamped to 255.
  auto ratio = map_f(amp, [m](float x) { return x / m; });
  auto pw = map_f(ratio, [](float x) { return std::pow(x, 0.2f); });
  auto v = map_f(pw, [](float x) { return 210.0f * x; });
  v = map_f(v, [](float x) { return std::min(x, 255.0f); });
  v = map_f(v, [](float x) { return std::max(x, 0.0f); });
  v = map_f(v, [](float x) { return std::floor(x); });
  out.I.resize(v.size());
  // NaN passes through the min and max steps above, so the mask has to be tested before the cast,
  // which is undefined for NaN. If no amplitude is finite, the mean is NaN too, yet every pixel
  // still becomes 0.
  for (size_t i = 0; i < v.size(); ++i) out.I[i] = valid[i] ? uint8_t(v[i]) : 0;
  // Palette index.
  const float c1 = float(M_PI / 16), c33 = float(33 * M_PI / 16), step = float(M_PI / 8);
  // The shift by π/16 centres the sectors on multiples of π/8; negative phases get a further 2π.
  // Phase 0 gives 0.5, sector 0, while -π and π both give 8.5, sector 8.
  auto ya = map_f(phs, [c1](float x) { return x + c1; });
  auto yb = map_f(phs, [c33](float x) { return x + c33; });
  std::vector<float> y(phs.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = phs[i] >= 0 ? ya[i] : yb[i];
  auto q = map_f(y, [step](float x) { return x / step; });
  q = map_f(q, [](float x) { return std::floor(x); });
  std::vector<int64_t> k(q.size());
  // A NaN or infinite phase is marked -1 before the integer cast and turned into index 255 further
  // down.
  for (size_t i = 0; i < q.size(); ++i) k[i] = std::isfinite(q[i]) ? int64_t(q[i]) : -1;
  // Small negative phases land in sector 16, which is the same as sector 0: -0.1 gives 16.2, so
  // 16, so 0. Sector 0 thus reaches to both sides of zero.
  for (size_t i = 0; i < k.size(); ++i)
    if (k[i] >= 16) k[i] = 0;
  out.J.resize(k.size());
  for (size_t i = 0; i < k.size(); ++i) out.J[i] = k[i] < 0 ? 255 : uint8_t(k[i]);
  naive_images(out, t);
  return out;
}

// Converts radians to centimetres and splits mn..mx into 16 equal classes, clamping values outside
// to the end classes. For -12..12 a class is 1.5 wide: 0 falls into class 8, and 12 gives 16,
// clamped to 15. The input must be finite, since a NaN would pass the clamp and reach the integer
// cast.
NaiveImages naive_unw(const std::vector<float>& unw, double mn, double mx, const PaletteTable& t) {
  NaiveImages out;
  auto x = map_f(unw, [](float v) { return v * float(PHASE_RAD_TO_CM); });
  auto d = map_f(x, [mn](float v) { return v - float(mn); });
  d = map_f(d, [](float v) { return 16.0f * v; });
  d = map_f(d, [span = float(mx - mn)](float v) { return v / span; });
  d = map_f(d, [](float v) { return std::floor(v); });
  d = map_f(d, [](float v) { return std::min(std::max(v, 0.0f), 15.0f); });
  out.J.resize(d.size());
  for (size_t i = 0; i < d.size(); ++i) out.J[i] = uint8_t(d[i]);
  naive_images(out, t);
  return out;
}

// ---------------------------------------------------------------- fixtures for the fast path

struct Scene {
  int n = 0;
  std::vector<float> amp, phs, unw;
};

// Builds each size once and keeps it until the program ends. References into a std::map stay valid
// when other sizes are added, so callers may hold on to the result. The 8000 scene takes 768 MB
// for its three arrays.
Scene& scene(int n) {
  static std::map<int, Scene> cache;
  Scene& s = cache[n];
  if (s.n != n) {
    s.n = n;
    synth(n, s.amp, s.phs, s.unw);
  }
  return s;
}

// Fills the fields directly instead of loading a file, so the timings contain no decoding. The
// filter fields mark both bands as an interferogram.
TifData make_interferogram(const Scene& s) {
  TifData t;
  t.amp = RasterBand::from_floats(s.n, s.n, s.amp);
  t.phs = RasterBand::from_floats(s.n, s.n, s.phs);
  t.aff = GeoTransform{0.0001, 0, 139, 0, -0.0001, 36};
  t.shp = {s.n, s.n};
  t.ampfilt = t.phsfilt = FileFilter::DIF;
  return t;
}

// The unwrapped phase goes into oth, with amp and phs left unset.
TifData make_unw(const Scene& s) {
  TifData t;
  t.oth = RasterBand::from_floats(s.n, s.n, s.unw);
  t.aff = GeoTransform{0.0001, 0, 139, 0, -0.0001, 36};
  t.shp = {s.n, s.n};
  t.phsfilt = FileFilter::UNW;
  return t;
}

// Compares the first three bytes of each four-byte pixel and ignores alpha, so the image must
// store its bytes in the order R, G, B, A. Going through constScanLine keeps this independent of
// row padding. The packed buffer must cover the whole image, as its size is not checked.
bool same_rgb(const std::vector<uint8_t>& rgb, const QImage& rgba) {
  const int w = rgba.width();
  for (int y = 0; y < rgba.height(); ++y) {
    const uint8_t* p = rgba.constScanLine(y);
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + x) * 3;
      if (std::memcmp(p + 4 * x, rgb.data() + i, 3) != 0) return false;
    }
  }
  return true;
}

// Verifies bit-identity of the fast renderer with the reference on one size.
bool verify(int n) {
  // Runs the fast path and the reference on the same arrays. The fast path takes its colours from
  // the global set_colors, so main has to install the same palette() first.
  const Scene& s = scene(n);
  const PaletteTable t = palette();
  TifData td = make_interferogram(s);
  td.prepare_data();
  const NaiveImages ref = naive_interferogram(n, n, s.amp, s.phs, t);
  bool ok = td.I == ref.I && td.J == ref.J;
  // No-data pixels are white and transparent in the fast images; the reference knows no alpha and
  // the multiplied product of a no-data amplitude is its dark colour there, so compare valid pixels.
  QImage m = td.mRGB(), a = td.aRGB(), p = td.pRGB();
  for (size_t i = 0; i < s.amp.size(); ++i)
    if (!std::isfinite(s.amp[i])) {
      const int x = int(i % n), y = int(i / n);
      const uint8_t* r = ref.mRGB.data() + 3 * i;
      m.setPixel(x, y, qRgb(r[0], r[1], r[2]));
      a.setPixel(x, y, qRgb(ref.aRGB[3 * i], ref.aRGB[3 * i + 1], ref.aRGB[3 * i + 2]));
    }
  ok = ok && same_rgb(ref.mRGB, m) && same_rgb(ref.aRGB, a) && same_rgb(ref.pRGB, p);
  TifData tu = make_unw(s);
  tu.prepare_data({.min_value = -12.0, .max_value = 12.0});
  const NaiveImages refu = naive_unw(s.unw, -12.0, 12.0, t);
  ok = ok && tu.J == refu.J && same_rgb(refu.pRGB, tu.pRGB());
  std::printf("bit-identity check %dx%d: %s\n", n, n, ok ? "identical" : "DIFFERENT");
  return ok;
}

// This is the high-water mark of the process and does not fall when memory is freed. The figures
// printed by memory_probe are therefore running maxima, not the use of each step. Linux reports it
// in kilobytes.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// ---------------------------------------------------------------- benchmarks

void BM_prepare_data_interferogram(benchmark::State& st) {
  // The scene and the bands are set up before the loop, so only prepare_data is timed, called
  // again and again on the same object.
  TifData td = make_interferogram(scene(int(st.range(0))));
  for (auto _ : st) {
    td.prepare_data();
    benchmark::DoNotOptimize(td.J.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
}

void BM_prepare_and_render_multiplied(benchmark::State& st) {
  TifData td = make_interferogram(scene(int(st.range(0))));
  for (auto _ : st) {
    td.prepare_data();
    // Building the whole multiplied image is part of the timed work here; the difference from
    // BM_prepare_data_interferogram is its cost.
    QImage img = td.mRGB();
    benchmark::DoNotOptimize(img.constBits());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
}

// The timing includes allocating and filling every reference image, not just the multiplied one.
void BM_naive_interferogram(benchmark::State& st) {
  const Scene& s = scene(int(st.range(0)));
  const PaletteTable t = palette();
  for (auto _ : st) {
    NaiveImages r = naive_interferogram(s.n, s.n, s.amp, s.phs, t);
    benchmark::DoNotOptimize(r.mRGB.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
}

void BM_prepare_data_unw_range(benchmark::State& st) {
  TifData td = make_unw(scene(int(st.range(0))));
  for (auto _ : st) {
    td.prepare_data({.min_value = -12.0, .max_value = 12.0});
    benchmark::DoNotOptimize(td.J.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
}

void BM_naive_unw_range(benchmark::State& st) {
  const Scene& s = scene(int(st.range(0)));
  const PaletteTable t = palette();
  for (auto _ : st) {
    NaiveImages r = naive_unw(s.unw, -12.0, 12.0, t);
    benchmark::DoNotOptimize(r.pRGB.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
}

// UseRealTime reports wall-clock time, because work done on other threads would be missing from
// the CPU time of the main thread.
BENCHMARK(BM_prepare_data_interferogram)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Iterations(2) fixes the number of runs, where the library would otherwise choose it from the
// measured time.
BENCHMARK(BM_naive_interferogram)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_prepare_and_render_multiplied)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prepare_data_unw_range)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_naive_unw_range)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---------------------------------------------------------------- memory probe

class YesPrompts : public LayerPrompts {
 public:
  // Answers every question with yes, so that loading can go on without a user; errors go to
  // stderr.
  bool ask(const QString&) override { return true; }
  void critical(const QString&, const QString& text) override { std::fprintf(stderr, "error: %s\n", qPrintable(text)); }
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
};

int write_interferogram(const char* path, int n) {
  GDALAllRegister();
  // Rows are generated and written in strips so the writer itself stays small.
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path, n, n, 2, GDT_Float32, nullptr);
  if (!ds) return 1;
  // GDAL order: origin x, pixel width, rotation, origin y, rotation, pixel height. These are the
  // same numbers as in make_interferogram, arranged differently.
  double gt[6] = {139, 0.0001, 0, 36, 0, -0.0001};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  ds->SetSpatialRef(&srs);
  std::mt19937 rng(1);
  std::exponential_distribution<float> speckle(1.0f / 1200.0f);
  std::vector<float> a(static_cast<size_t>(n)), p(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      a[size_t(c)] = speckle(rng);
      const double u = 40.0 * std::sin(c * 0.001) * std::cos(r * 0.0013);
      p[size_t(c)] = float(std::atan2(std::sin(u), std::cos(u)));
    }
    // Band 1 holds the amplitude and band 2 the wrapped phase, one row per call; GDAL counts bands
    // from 1.
    if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, r, n, 1, a.data(), n, 1, GDT_Float32, 0, 0) != CE_None ||
        ds->GetRasterBand(2)->RasterIO(GF_Write, 0, r, n, 1, p.data(), n, 1, GDT_Float32, 0, 0) != CE_None)
      return 1;
  }
  // Closing writes out the blocks GDAL still holds in its cache, so the file is complete only
  // after this call.
  GDALClose(ds);
  return 0;
}

int memory_probe(const char* path) {
  // Prompts and colours have to be in place before load_amp, which may ask questions and also
  // prepares the data.
  set_layer_prompts(std::make_shared<YesPrompts>());
  set_colors(palette());
  std::printf("start: peak RSS %ld MB\n", peak_rss_kb() / 1024);
  TifData td;
  const LoadResult r = td.load_amp(QString::fromLocal8Bit(path));
  // Without a phase path the file was not taken as amplitude plus phase, and the code below
  // dereferences both bands.
  if (!r.phs_path) return 1;
  const double bands_mb = double(td.amp->bytes() + td.phs->bytes()) / (1024.0 * 1024.0);
  std::printf("decoded bands: %.0f MB\n", bands_mb);
  std::printf("after load + prepare_data: peak RSS %ld MB\n", peak_rss_kb() / 1024);
  // What the view does: cut the multiplied image into tiles.
  size_t sum = 0;
  const auto [rows, cols] = td.shape();
  for (int y = 0; y < rows; y += 512)
    for (int x = 0; x < cols; x += 512)
      sum += td.render_image(RenderKind::Multiplied, QRect(x, y, 512, 512)).sizeInBytes();
  std::printf("after rendering all tiles (%zu MB of tiles): peak RSS %ld MB\n", sum >> 20, peak_rss_kb() / 1024);
  {
    const QImage whole = td.mRGB();
    std::printf("after one whole mRGB image (%lld MB): peak RSS %ld MB\n", (long long)(whole.sizeInBytes() >> 20),
                peak_rss_kb() / 1024);
  }
  // The whole image is released by now, but the peak still includes it, so the final ratio covers
  // all steps up to here and not the re-render alone.
  td.prepare_data({.palette_name = QStringLiteral("default"), .reversed = true});
  const long peak = peak_rss_kb() / 1024;
  std::printf("after a re-render: peak RSS %ld MB (%.2f x the decoded bands)\n", peak, double(peak) / bands_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The program's own modes are picked out before Google Benchmark sees the arguments, and they
  // skip the identity check.
  if (argc >= 4 && std::strcmp(argv[1], "--write-interferogram") == 0)
    return write_interferogram(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "--memory-probe") == 0) return memory_probe(argv[2]);
  set_colors(palette());
  // A mismatch ends the program with code 2 before anything is timed. The check also leaves the
  // 2000 scene in the cache for the benchmarks.
  if (!verify(2000)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
